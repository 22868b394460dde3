#pragma once
// Test support: the lines the process logger writes while the object lives
// (its previous output comes back afterwards). Thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv::logging {
class Writer;
}

namespace cv::dbtest {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // The lines that contain text.
  std::vector<std::string> Matching(std::string_view text) const;

  // The capturing writer, for a logger a test makes itself.
  std::shared_ptr<logging::Writer> writer() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<logging::Writer> previous_;
};

}  // namespace cv::dbtest
