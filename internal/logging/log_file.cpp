/*
 * Chooses the log file's path from a setting and switches the process's log outputs between
 * console only and console plus file. Attaching and detaching swap the shared writer under the
 * lock, then re-point the outputs, then close the old file. The free-text writer for standard
 * error reads the same shared pointer on each write, so it follows these switches without being
 * re-pointed.
 */
#include "internal/logging/log_file.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/logging/redact.h"
#include "internal/logging/rotating_writer.h"
#include "internal/paths/paths.h"

namespace cv::logging {

namespace {

std::mutex file_mu;
std::shared_ptr<RotatingWriter> attached;
std::string attached_path;

// Redaction comes before the fan-out, so the console and the file get the same
// bytes and each line reaches the file in one write.
void PointOutputs(const std::shared_ptr<RotatingWriter>& file) {
  if (file) {
    // L() comes first: its first use runs Init, which wraps the standard output in redaction, and
    // a writer set before that would be redacted twice.
    L().SetOutput(RedactingWriter(TeeWriter({FdWriter(STDOUT_FILENO), file})));
    SetStdOutput(RedactingWriter(TeeWriter({FdWriter(STDERR_FILENO), file})));
  } else {
    L().SetOutput(RedactingWriter(FdWriter(STDOUT_FILENO)));
    SetStdOutput(RedactingWriter(FdWriter(STDERR_FILENO)));
  }
}

}  // namespace

LogFileChoice ResolveFile(std::string_view value, std::string_view data_dir, std::string_view platform,
                          std::string_view default_name) {
  std::string def = paths::Join({data_dir, "logs", default_name});
  std::string_view trimmed = TrimUnicodeSpace(value);
  // The lower-case copy serves only to match the keywords; a path is taken from trimmed, so "
  // Logs/My.LOG " keeps its capitals.
  std::string v = ToLowerASCII(trimmed);
  if (v.empty()) {
    if (platform == "android" || platform == "ios") return {};
    return {def, true};
  }
  if (v == "0" || v == "no" || v == "off" || v == "false") return {};
  if (v == "1" || v == "on" || v == "yes" || v == "true") return {def, true};
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(trimmed), ec);
  if (ec) return {def, true};
  return {paths::Join({abs.string()}), true};
}

Status AttachFile(const std::string& path) {
  // Opened before the lock is taken, so a failure returns with the old file still attached.
  auto w = NewRotatingWriter(path, kLogFileMaxBytes, kLogFileMaxFiles);
  if (!w) return Fail(w.error());
  std::shared_ptr<RotatingWriter> previous;
  {
    std::lock_guard lock(file_mu);
    previous = std::exchange(attached, *w);
    attached_path = path;
  }
  PointOutputs(*w);
  if (previous)
    previous->Close().Ignore("the logger cannot report on its own old file; every line now goes to the new one");
  return Ok();
}

void DetachFile() {
  std::shared_ptr<RotatingWriter> previous;
  {
    std::lock_guard lock(file_mu);
    previous = std::exchange(attached, nullptr);
    attached_path.clear();
  }
  if (!previous) return;
  // The outputs leave the file before it is closed, because a line written to a closed rotating
  // writer opens the file again.
  PointOutputs(nullptr);
  previous->Close().Ignore("the logger cannot report on its own old file; nothing is written to it any more");
}

std::string FilePath() {
  std::lock_guard lock(file_mu);
  return attached_path;
}

namespace {

class timestampWriter final : public Writer {
 public:
  void Write(std::string_view bytes) override {
    std::string text = Redact(bytes);
    std::shared_ptr<RotatingWriter> file;
    {
      std::lock_guard lock(file_mu);
      // The copy keeps the writer alive once the lock is released, so the writes below run without
      // it.
      file = attached;
    }
    FdWriter(STDERR_FILENO)->Write(text);
    if (file) file->Write(FormatRFC3339Local(ToTime(std::chrono::system_clock::now())) + " " + text);
  }
};

}  // namespace

std::shared_ptr<Writer> Stderr() {
  static const auto writer = std::make_shared<timestampWriter>();
  return writer;
}

}  // namespace cv::logging
