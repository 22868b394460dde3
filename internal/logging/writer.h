#pragma once
// Destinations of log lines. A Writer takes whole lines (one call per line) and
// must be safe to call from several threads.

#include <memory>
#include <string_view>
#include <vector>

namespace cv::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the bytes with one write; errors are swallowed (a lost line is not reported).
  virtual void Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own (standard output, standard error).
std::shared_ptr<Writer> FdWriter(int fd);
// Passes every write through Redact before handing it on.
std::shared_ptr<Writer> RedactingWriter(std::shared_ptr<Writer> next);
// Writes to each of the writers in turn.
std::shared_ptr<Writer> TeeWriter(std::vector<std::shared_ptr<Writer>> writers);

}  // namespace cv::logging
