#pragma once
// What the parse tests share: the fixtures folder, the default symbologies and
// a reader that hands its bytes over a few at a time.

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "catimport/upload/upload.h"
#include "tests/support/files.h"

namespace cv::importparse::testing {

inline std::string Fixture(const std::string& name) {
  const char* root = std::getenv("CV_SOURCE_DIR");
  return std::string(root ? root : ".") + "/catimport/importparse/testdata/" + name;
}

inline std::string FixtureBytes(const std::string& name) { return testsupport::ReadFile(Fixture(name)); }

inline const std::vector<std::string>& Enabled() {
  static const std::vector<std::string> ids = {"EAN13",   "EAN8",   "UPCA",         "UPCE",
                                               "GTIN14",  "CODE128", "CODE39",      "INTERNAL_PLU"};
  return ids;
}

// Never more than three bytes a read: buffer edges land everywhere.
class TrickleReader final : public upload::Reader {
 public:
  explicit TrickleReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), bytes_.size() - pos_, size_t{3}});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

}  // namespace cv::importparse::testing
