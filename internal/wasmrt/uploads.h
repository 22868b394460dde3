#pragma once
// Files the operator uploaded on a plug-in's screen, staged for that plug-in
// under a one-time token that the screen passes in the event. The plug-in
// opens the file by its token and reads it (upload_open, upload_read,
// upload_close); the first close uses the token up. The screen then releases
// its tokens (the files are deleted) or, for a kept upload, takes the file
// back. Thread-safe; one registry per process.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::wasmrt {

inline constexpr size_t kMaxStagedUploads = 8;  // staged plus closed kept, per plug-in
inline constexpr size_t kMaxUploadHandles = 8;  // open at once, per plug-in
inline constexpr uint32_t kMaxUploadRead = 262144;

// "plugin already holds the maximum number of staged uploads"
extern const Error ErrTooManyUploads;

class UploadRegistry {
 public:
  // A file opened by one handle; closed when the last user lets go.
  struct File {
    explicit File(int fd) : fd(fd) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd;
  };

  // The token: 32 lower-case hexadecimal digits.
  Result<std::string> Stage(std::string_view plugin, std::string path, bool kept);
  // A handle, or -4 (not a token), -1 (not staged for the plug-in), -6 (8
  // open), -3 (the file does not open; logged).
  int32_t Open(std::string_view plugin, std::string_view token);
  std::shared_ptr<File> Get(std::string_view plugin, int32_t handle) const;
  void CloseHandle(std::string_view plugin, int32_t handle);
  void Release(std::string_view plugin, const std::vector<std::string>& tokens);
  // The path, now the caller's; empty when the token is neither staged nor
  // a closed kept upload.
  std::string Take(std::string_view plugin, std::string_view token);
  // Deletes every file of the plug-in; handle numbers go on where they were.
  void CloseAll(std::string_view plugin);

 private:
  struct Handle {
    std::shared_ptr<File> f;
    std::string token;
  };
  struct PerPlugin {
    std::map<std::string, std::string> staged;       // token → path
    std::map<int32_t, Handle> handles;
    int32_t next = 0;
    std::set<std::string> kept;
    std::map<std::string, std::string> closedKept;   // token → path
  };
  // Removes the token's open handles into gone.
  static void dropHandles(PerPlugin& p, std::string_view token, std::vector<std::shared_ptr<File>>& gone);

  mutable std::mutex mu_;
  std::map<std::string, PerPlugin, std::less<>> plugins_;
};

UploadRegistry& Uploads();

// The screens' side: ordinary and kept uploads, their release and take-back.
Result<std::string> StageUpload(std::string_view plugin, std::string path);
Result<std::string> StageUploadKept(std::string_view plugin, std::string path);
void ReleaseUploads(std::string_view plugin, const std::vector<std::string>& tokens);
std::string TakeUpload(std::string_view plugin, std::string_view token);

}  // namespace cv::wasmrt
