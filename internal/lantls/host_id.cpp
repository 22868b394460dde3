#include "internal/lantls/host_id.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/base/hex.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"

namespace cv::lantls {

namespace {
constexpr std::string_view kLabel = "corvane lan tls host tag v1 ....";
static_assert(kLabel.size() == 32);
}  // namespace

std::string_view HostTagLabel() { return kLabel; }

std::string cleanHostID(std::string_view raw) {
  while (!raw.empty() && raw.front() == '\0') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string_view v = TrimSpace(raw);
  if (v.empty() || v == "uninitialized" || v.find_first_not_of("0-") == std::string_view::npos) return {};
  return std::string(v);
}

std::pair<std::string, std::string> ReadHostID() {
  auto raw = ReadFile("/etc/machine-id");
  if (!raw) return {};
  std::string id = cleanHostID(*raw);
  if (id.empty()) return {};
  return {"machine-id", id};
}

std::string HostTag(std::string_view label, std::string_view source, std::string_view id) {
  if (source.empty() || id.empty()) return {};
  std::string msg(source);
  msg.push_back('\0');
  msg.append(id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), label.data(), static_cast<int>(label.size()), reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), mac, &len)) {
    return {};
  }
  std::string out(source);
  out.push_back(':');
  out += HexEncode(std::span<const unsigned char>(mac, len));
  return out;
}

}  // namespace cv::lantls
