#include "internal/paths/paths.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "internal/base/oserror.h"

namespace cv::paths {

namespace {

std::atomic<std::shared_ptr<const std::string>> data_dir;

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) return ".";
  return out;
}

}  // namespace

void SetDataDir(std::string dir) { data_dir.store(std::make_shared<const std::string>(std::move(dir))); }

std::string DataDir() {
  auto d = data_dir.load();
  if (!d || d->empty()) return "./data";
  return *d;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Data(std::initializer_list<std::string_view> parts) {
  std::string base = DataDir();
  std::string joined = base;
  for (auto p : parts) {
    if (p.empty()) continue;
    joined.push_back('/');
    joined.append(p);
  }
  return Clean(joined);
}

std::string Plugins(std::initializer_list<std::string_view> parts) {
  std::string joined = DataDir() + "/plugins";
  for (auto p : parts) {
    if (p.empty()) continue;
    joined.push_back('/');
    joined.append(p);
  }
  return Clean(joined);
}

std::string defaultFor(std::string_view platform, const std::function<std::string(std::string_view)>& lookup,
                       const std::function<std::string()>& home) {
  if (platform == "windows") {
    std::string v = lookup("LOCALAPPDATA");
    if (v.empty()) return "./data";
    return Join({v, "Corvane"});
  }
  if (platform == "darwin") {
    std::string h = home();
    if (h.empty()) return "./data";
    return Join({h, "Library", "Application Support", "Corvane"});
  }
  std::string xdg = lookup("XDG_DATA_HOME");
  if (!xdg.empty()) return Join({xdg, "corvane"});
  std::string h = home();
  if (h.empty()) return "./data";
  return Join({h, ".local", "share", "corvane"});
}

Status MkdirAll(std::string_view dir, mode_t mode) {
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OSError("mkdir", path, ENOTDIR));
  }
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto st_parent = MkdirAll(std::string_view(path).substr(0, slash), mode); !st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(OSError("mkdir", path, err));
  }
  return Ok();
}

}  // namespace cv::paths
