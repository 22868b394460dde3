// The multipart reader. The first line of an input is the Content-Type (its
// boundary parameter included), the rest is the body: read part by part, and
// again as a whole form with a small memory budget so that files also go to
// temporary files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/multipart.h"
#include "platform/http/request.h"

namespace {

// Hands the body out in small reads, so that boundaries fall across them.
class ChoppyReader final : public cv::http::Reader {
 public:
  explicit ChoppyReader(std::string_view data) : data_(data) {}
  cv::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), data_.size(), size_t{7} + data_.size() % 61});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view content_type = input.substr(0, nl);
  std::string_view body = input.substr(nl + 1);

  {
    ChoppyReader in(body);
    auto reader = cv::http::NewMultipartReader(content_type, in);
    if (!reader) return 0;
    char buf[512];
    for (;;) {
      auto part = (*reader)->NextPart();
      if (!part || !*part) break;
      // Only a crash or a sanitizer report counts, not the answer.
      (void)(*part)->FormName();
      for (;;) {
        auto n = (*part)->Read(buf);
        if (!n || *n == 0) break;
      }
    }
  }
  ChoppyReader in(body);
  auto reader = cv::http::NewMultipartReader(content_type, in);
  if (!reader) return 0;
  if (auto form = (*reader)->ReadForm(256)) {
    for (const auto& [name, files] : form->file) {
      for (const auto& f : files) {
        auto r = f.Open();
        if (!r) continue;
        auto all = cv::http::ReadAll(**r);
        if (!all || static_cast<int64_t>(all->size()) != f.size) __builtin_trap();
      }
    }
  }
  return 0;
}
