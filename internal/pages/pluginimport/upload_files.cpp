#include "internal/pages/pluginimport/upload_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/stagedupload/stagedupload.h"

namespace cv::pages::pluginimport {

Result<std::pair<int, std::string>> createImportUploadFile() {
  std::string path = (std::filesystem::path(stagedupload::TempDir()) / "cv-import-XXXXXX.upload").string();
  int fd = ::mkstemps(path.data(), 7);
  if (fd < 0) return Fail(Errorf("create staged upload: {}", std::strerror(errno)));
  return std::pair{fd, path};
}

Status writeAllTo(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write: {}", std::strerror(errno)));
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return Ok();
}

}  // namespace cv::pages::pluginimport
