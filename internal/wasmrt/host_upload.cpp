// The upload registry and upload_open, upload_read, upload_close.
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "internal/logging/logger.h"
#include "internal/wasmrt/host_call.h"
#include "internal/wasmrt/uploads.h"

namespace cv::wasmrt {

// A named error object lets callers recognise this refusal with Is() instead of comparing text.
const Error ErrTooManyUploads("plugin already holds the maximum number of staged uploads");

namespace {

// Only caps how much is copied out of guest memory. The exact form, 32 lower-case hex digits, is
// checked later by validUploadToken, so a token of 40 bytes passes here and is still a bad
// argument.
constexpr size_t kMaxTokenLen = 64;

// Matches what Stage produces: 16 random bytes written as 32 digits. An upper-case digit is
// rejected rather than folded, so a token has one spelling.
bool validUploadToken(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An empty path means there is nothing to delete; CloseHandle and Release rely on that when a
// token was unknown or its file is being kept.
void removePath(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // already gone is as good
}

// When staging is refused the file is left on disk, as neither this nor Stage deletes it.
Result<std::string> stageUpload(std::string_view plugin, std::string path, bool kept) {
  auto token = Uploads().Stage(plugin, std::move(path), kept);
  if (!token) logging::L().Infof("[wasm:{}] upload staging refused: {}", plugin, token.error());
  return token;
}

void uploadOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  const uint32_t len = host::u32(a, 1);
  if (len == 0 || len > kMaxTokenLen) return host::answer(r, kBadArgument);
  auto token = host::readGuest(hc, host::u32(a, 0), len);
  if (!token) return host::answer(r, kBadArgument);
  host::answer(r, Uploads().Open(st->pluginID, *token));
}

// Reads straight into guest memory, with no host buffer between, so the range is checked before
// the read moves the file position. f shares ownership of the file and keeps the descriptor open
// until this call ends, even if the handle is closed meanwhile. An answer of 0 is the end of the
// file.
void uploadRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  const int32_t handle = host::s32(a, 0);
  auto f = Uploads().Get(st->pluginID, handle);
  if (!f) return host::answer(r, kNotFound);
  const uint32_t cap = host::u32(a, 2);
  if (cap == 0) return host::answer(r, kBadArgument);
  const uint32_t chunk = std::min(cap, kMaxUploadRead);
  uint8_t* out = hc.memory().Span(host::u32(a, 1), chunk);
  if (!out) return host::answer(r, kBadArgument);
  for (;;) {
    ssize_t n = ::read(f->fd, out, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logging::L().Infof("[wasm:{}] upload read handle {} failed: {}", st->pluginID, handle, OSError("read", "", errno));
      return host::answer(r, kHostFailure);
    }
    return host::answer(r, static_cast<int32_t>(n));
  }
}

void uploadClose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  Uploads().CloseHandle(st->pluginID, host::s32(a, 0));
  host::answer(r, 0);
}

}  // namespace

// Runs when the last owner lets go, which may be a read still in progress rather than the call
// that closed the handle.
UploadRegistry::File::~File() {
  if (fd >= 0) ::close(fd);
}

// Call with mu_ held. The files are moved into gone rather than closed here, so the caller decides
// when the descriptors are closed.
void UploadRegistry::dropHandles(PerPlugin& p, std::string_view token, std::vector<std::shared_ptr<File>>& gone) {
  for (auto it = p.handles.begin(); it != p.handles.end();) {
    if (it->second.token == token) {
      gone.push_back(std::move(it->second.f));
      it = p.handles.erase(it);
    } else {
      ++it;
    }
  }
}

// The random bytes are drawn before the lock is taken. Kept uploads that were closed but not yet
// taken count towards the limit along with the staged ones, so files waiting to be collected
// cannot pile up.
Result<std::string> UploadRegistry::Stage(std::string_view plugin, std::string path, bool kept) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error("upload token: random source failed"));
  std::string token = HexEncode(std::span<const unsigned char>(raw));
  std::lock_guard lk(mu_);
  auto& p = plugins_[std::string(plugin)];
  if (p.staged.size() + p.closedKept.size() >= kMaxStagedUploads) return Fail(ErrTooManyUploads);
  p.staged[token] = std::move(path);
  if (kept) p.kept.insert(token);
  return token;
}

// A handle exists only as long as its token is in staged; the methods that remove a token from
// there drop its handles in the same locked section. Opening a token twice gives two descriptors,
// each with its own read position.
int32_t UploadRegistry::Open(std::string_view plugin, std::string_view token) {
  if (!validUploadToken(token)) return kBadArgument;
  std::lock_guard lk(mu_);
  auto pit = plugins_.find(plugin);
  if (pit == plugins_.end()) return kNotFound;
  PerPlugin& p = pit->second;
  auto staged = p.staged.find(std::string(token));
  if (staged == p.staged.end()) return kNotFound;
  if (p.handles.size() >= kMaxUploadHandles) return kNoFreeHandle;
  // Opened under the lock, so a concurrent close or release cannot delete the file between the
  // lookup and this line. If it fails, the token stays staged and no handle number is spent.
  int fd = ::open(staged->second.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logging::L().Infof("[wasm:{}] upload open failed: {}", plugin, OSError("open", staged->second, errno));
    return kHostFailure;
  }
  int32_t h = p.next++;
  p.handles.emplace(h, Handle{std::make_shared<File>(fd), std::string(token)});
  return h;
}

std::shared_ptr<UploadRegistry::File> UploadRegistry::Get(std::string_view plugin, int32_t handle) const {
  std::lock_guard lk(mu_);
  auto pit = plugins_.find(plugin);
  if (pit == plugins_.end()) return nullptr;
  auto it = pit->second.handles.find(handle);
  return it == pit->second.handles.end() ? nullptr : it->second.f;
}

// Closing any one handle ends the token: the others on it go too and the file is deleted, or its
// path set aside for Take if the upload is kept. An unknown handle does nothing, which makes a
// second close harmless.
void UploadRegistry::CloseHandle(std::string_view plugin, int32_t handle) {
  std::vector<std::shared_ptr<File>> gone;
  std::string remove;
  {
    std::lock_guard lk(mu_);
    auto pit = plugins_.find(plugin);
    if (pit == plugins_.end()) return;
    PerPlugin& p = pit->second;
    auto it = p.handles.find(handle);
    if (it == p.handles.end()) return;
    // Copied because the entry that holds the token is erased two lines below.
    std::string token = it->second.token;
    gone.push_back(std::move(it->second.f));
    p.handles.erase(it);
    // The first close uses the token up, with every other handle on it.
    if (auto s = p.staged.find(token); s != p.staged.end()) {
      std::string path = std::move(s->second);
      p.staged.erase(s);
      dropHandles(p, token, gone);
      if (p.kept.contains(token)) {
        p.closedKept[token] = std::move(path);
      } else {
        remove = std::move(path);
      }
    }
  }
  // Descriptors are let go before the file is deleted, and both happen outside the lock, so slow
  // disk work does not hold up other plug-ins.
  gone.clear();
  removePath(remove);
}

// The lock is taken anew for each token so that deletion runs without it. A token may still be
// staged, with open handles, or closed and kept; one that is neither is passed over.
void UploadRegistry::Release(std::string_view plugin, const std::vector<std::string>& tokens) {
  for (const auto& token : tokens) {
    std::vector<std::shared_ptr<File>> gone;
    std::string path;
    {
      std::lock_guard lk(mu_);
      auto pit = plugins_.find(plugin);
      if (pit == plugins_.end()) return;
      PerPlugin& p = pit->second;
      if (auto s = p.staged.find(token); s != p.staged.end()) {
        path = std::move(s->second);
        p.staged.erase(s);
      } else if (auto k = p.closedKept.find(token); k != p.closedKept.end()) {
        path = std::move(k->second);
        p.closedKept.erase(k);
      }
      dropHandles(p, token, gone);
      p.kept.erase(token);
    }
    gone.clear();
    removePath(path);
  }
}

// Hands the file over: the registry forgets the path without deleting the file, and removing it is
// then up to the caller. An empty string means the token is unknown, already taken, or was closed
// without being kept.
std::string UploadRegistry::Take(std::string_view plugin, std::string_view token) {
  std::vector<std::shared_ptr<File>> gone;
  std::string path;
  std::lock_guard lk(mu_);
  auto pit = plugins_.find(plugin);
  if (pit == plugins_.end()) return "";
  PerPlugin& p = pit->second;
  const std::string t(token);
  if (auto s = p.staged.find(t); s != p.staged.end()) {
    path = std::move(s->second);
    p.staged.erase(s);
    dropHandles(p, t, gone);
  } else if (auto k = p.closedKept.find(t); k != p.closedKept.end()) {
    path = std::move(k->second);
    p.closedKept.erase(k);
  }
  p.kept.erase(t);
  return path;  // the lock is let go before gone closes the files
}

// Everything is moved out under the lock and deleted after it, closed kept files included. Only
// the handle counter is put back.
void UploadRegistry::CloseAll(std::string_view plugin) {
  PerPlugin taken;
  {
    std::lock_guard lk(mu_);
    auto pit = plugins_.find(plugin);
    if (pit == plugins_.end()) return;
    taken.staged = std::move(pit->second.staged);
    taken.closedKept = std::move(pit->second.closedKept);
    taken.handles = std::move(pit->second.handles);
    const int32_t next = pit->second.next;
    pit->second = PerPlugin{};
    pit->second.next = next;  // numbers are never reused in the process
  }
  taken.handles.clear();
  for (const auto& [t, path] : taken.staged) removePath(path);
  for (const auto& [t, path] : taken.closedKept) removePath(path);
}

UploadRegistry& Uploads() {
  static UploadRegistry r;
  return r;
}

// A file staged this way is deleted at the first close of a handle on it; the kept variant below
// holds it until it is taken or released.
Result<std::string> StageUpload(std::string_view plugin, std::string path) {
  return stageUpload(plugin, std::move(path), false);
}
Result<std::string> StageUploadKept(std::string_view plugin, std::string path) {
  return stageUpload(plugin, std::move(path), true);
}
void ReleaseUploads(std::string_view plugin, const std::vector<std::string>& tokens) {
  Uploads().Release(plugin, tokens);
}
std::string TakeUpload(std::string_view plugin, std::string_view token) { return Uploads().Take(plugin, token); }

namespace host {
void UploadOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { uploadOpen(hc, a, r); }
void UploadRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { uploadRead(hc, a, r); }
void UploadClose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { uploadClose(hc, a, r); }
}  // namespace host

}  // namespace cv::wasmrt
