#pragma once
// Files for tests: a temporary folder removed with everything in it when the
// object goes, a writer of fixture files and small readers of what a test left
// on disk.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cv::testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view label = "test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("cv-" + std::string(label) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Points this program's temporary folder (TMPDIR) at a fresh folder of its
// own, removed with everything in it at exit, for cases that look at what is
// left in the temporary folder: another program's files there are not theirs.
// Called for a constant at namespace scope, so it runs before main, while no
// thread reads the environment.
inline bool OwnTemporaryFolder(std::string_view label) {
  static std::string own;
  own = (std::filesystem::temp_directory_path() / ("cv-" + std::string(label) + "-XXXXXX")).string();
  if (!mkdtemp(own.data())) return false;
  ::setenv("TMPDIR", own.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(own, ec);
  });
  return true;
}

// Writes text as the whole file, making its folders first.
inline void WriteTextFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits of a path; 07777 when it cannot be examined.
inline mode_t FileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

}  // namespace cv::testsupport
