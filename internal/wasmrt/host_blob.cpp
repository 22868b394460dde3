// The blob store of plug-ins holding "blob:own": a private folder of named
// files under "<data>/plugin-data/<id>/blobs", written through a temporary
// "~put-*" file that is renamed into place on commit, read, deleted and
// listed, all within the storage quota of the plug-in's manifest.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/oserror.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/paths/paths.h"
#include "internal/plugins/manifest/blob_names.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/blob_image.h"
#include "internal/wasmrt/host_call.h"

namespace cv::wasmrt {

namespace {

namespace fs = std::filesystem;

// Puts and gets count together; the ninth open of a call is answered with kNoFreeHandle.
constexpr size_t kMaxBlobHandles = 8;
constexpr uint32_t kMaxBlobRead = 262144;
// Past this age scanBlobs takes a temporary file for a leftover of a put whose destructor never
// ran, for example after the process was killed. Younger ones may belong to a put still running in
// another call.
constexpr auto kStaleTemp = std::chrono::hours(1);

}  // namespace

using plugins::manifest::ValidBlobName;

namespace {

struct BlobEntry {
  std::string name;
  int64_t size = 0;
};

// The accounting of one plug-in's folder, shared by all its calls.
struct BlobStore {
  // Not recursive, and ~BlobHandle takes it, so a put handle must never be released while this
  // lock is held.
  std::mutex mu;
  // Bytes of finished blobs as last counted; opening a put and committing one both recount it from
  // the folder.
  int64_t committed = 0;
  int64_t inflight = 0;
};

// Entries are never erased and each store has its own allocation, so the reference returned, and
// the raw pointer kept in BlobHandle::st, stay valid while the map grows. The static lock covers
// the lookup only.
BlobStore& storeFor(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<BlobStore>> stores;
  std::lock_guard lk(mu);
  auto& s = stores[dir];
  if (!s) s = std::make_unique<BlobStore>();
  return *s;
}

// A folder that does not exist yet is an empty store, not an error, because blobPutOpen creates it
// only when needed. The result is sorted since readdir promises no order.
Result<std::vector<BlobEntry>> scanBlobs(const std::string& dir) {
  std::vector<BlobEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return Fail(OSError("open folder", dir, errno));
  }
  const auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat sb{};
    // Judges the entry itself, not a link's target. Links, folders and entries gone since readdir
    // are skipped and count for nothing.
    if (::fstatat(::dirfd(d), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) continue;
    // Never listed or counted, whatever their age: the bytes of running puts are tracked through
    // inflight instead.
    if (name.starts_with("~put-")) {
      auto mtime = std::chrono::system_clock::from_time_t(sb.st_mtim.tv_sec);
      if (now - mtime > kStaleTemp) ::unlinkat(::dirfd(d), name.c_str(), 0);
      continue;
    }
    if (ValidBlobName(name)) out.push_back({name, static_cast<int64_t>(sb.st_size)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const BlobEntry& a, const BlobEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

// One open blob handle of a call; releasing it closes its file, deletes an
// uncommitted temporary file and takes its bytes off the store's inflight.
struct BlobHandle {
  int fd = -1;
  bool put = false;
  // tmp is non-empty only while a temporary file still has to be deleted.
  std::string name, tmp;
  // Stays null on a get handle, which reserves no bytes.
  BlobStore* st = nullptr;
  // old is the size the blob of this name had when the put was opened, n the bytes this put has
  // reserved so far.
  int64_t old = 0, n = 0;
  ~BlobHandle() {
    if (fd >= 0) ::close(fd);
    if (!tmp.empty()) ::unlink(tmp.c_str());
    if (st) {
      std::lock_guard lk(st->mu);
      st->inflight -= n;
    }
  }
};

struct BlobHandles {
  // Only goes up, so the number of a closed handle leads to kNotFound and never to a later blob.
  int32_t next = 0;
  std::map<int32_t, std::unique_ptr<BlobHandle>> open;
};

namespace {

std::string blobDir(const HostState& st) { return paths::Data({"plugin-data", st.pluginID, "blobs"}); }

// The blob's path, or "" when the name breaks the rule or the path would
// leave the folder.
std::string blobPath(const std::string& dir, std::string_view name) {
  if (!ValidBlobName(name)) return "";
  // Normalizing works on the text alone: "<dir>/../x" becomes a path whose parent is the folder's
  // parent, so it is refused even if the name rule were to let it through.
  fs::path p = (fs::path(dir) / std::string(name)).lexically_normal();
  if (p.parent_path() != fs::path(dir).lexically_normal()) return "";
  return p.string();
}

// Asked at every host call, not just at open, so holding a handle does not replace holding the
// permission.
int32_t blobCall(HostState* st) {
  if (int32_t g = host::guard(st)) return g;
  if (!plugins::CheckPermission(st->ctx, *st->db, st->pluginID, "blob:own")) return kRefused;
  return 0;
}

BlobHandles& handlesOf(HostState& st) {
  if (!st.blobs) st.blobs = std::make_shared<BlobHandles>();
  return *st.blobs;
}

// Looked up once and kept in the call's state, where zero or less means not known yet. Without a
// readable manifest the limits of a default Manifest apply. A StorageMB of 1 gives 1048576 bytes.
int64_t blobQuota(HostState& st) {
  if (st.blobQuotaBytes > 0) return st.blobQuotaBytes;
  plugins::manifest::Manifest m;
  auto got = plugins::manifest::InstalledManifest(st.ctx, *st.db, st.pluginID);
  if (!got) {
    logging::L().Warnf("[wasm:{}] manifest unreadable, blob:own uses the default storage quota: {}", st.pluginID,
                       got.error());
  } else if (*got) {
    m = **got;
  }
  st.blobQuotaBytes = m.EffectiveLimits(logging::BuildOS()).StorageMB * 1048576;
  return st.blobQuotaBytes;
}

// When the table is full, h is destroyed along with the parameter, which closes its file and
// deletes a put's temporary file, so callers have nothing to undo.
std::optional<int32_t> addHandle(HostState& st, std::unique_ptr<BlobHandle> h) {
  BlobHandles& t = handlesOf(st);
  if (t.open.size() >= kMaxBlobHandles) return std::nullopt;
  int32_t n = t.next++;
  t.open.emplace(n, std::move(h));
  return n;
}

// Returns a borrowed pointer that dies with closeHandle. A handle of the wrong kind is reported
// like a missing one, so a get cannot be written to nor a put read.
BlobHandle* getHandle(HostState& st, int32_t n, bool put) {
  BlobHandles& t = handlesOf(st);
  auto it = t.open.find(n);
  if (it == t.open.end() || it->second->put != put) return nullptr;
  return it->second.get();
}

void closeHandle(HostState& st, int32_t n) { handlesOf(st).open.erase(n); }

std::optional<std::string> readName(wasm::HostCall& hc, const uint64_t* a) {
  auto v = host::readGuest(hc, host::u32(a, 0), host::u32(a, 1));
  if (!v || !ValidBlobName(*v)) return std::nullopt;
  return std::string(*v);
}

// Checks the name before touching the disk, so a bad name creates no folder. Then it recounts the
// store, creates the temporary file and hands it to a new handle; the blob itself stays unchanged
// until blobCommit.
void blobPutOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = blobCall(st)) return host::answer(r, g);
  auto name = readName(hc, a);
  const std::string dir = blobDir(*st);
  if (!name || blobPath(dir, *name).empty()) return host::answer(r, kBadArgument);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) {
    logging::L().Warnf("[wasm:{}] blob dir: {}", st->pluginID, ec ? ec.message() : std::strerror(errno));
    return host::answer(r, kHostFailure);
  }
  BlobStore& store = storeFor(dir);
  auto h = std::make_unique<BlobHandle>();
  {
    std::lock_guard lk(store.mu);
    auto entries = scanBlobs(dir);
    if (!entries) {
      logging::L().Warnf("[wasm:{}] blob scan: {}", st->pluginID, entries.error());
      return host::answer(r, kHostFailure);
    }
    store.committed = 0;
    for (const auto& e : *entries) {
      store.committed += e.size;
      if (e.name == *name) h->old = e.size;
    }
  }
  // Lies in the blob folder itself so that the later rename stays within one file system. mkstemp
  // fills in the name in place, hence the writable string, and tmpl then holds the real path.
  std::string tmpl = dir + "/~put-XXXXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    logging::L().Warnf("[wasm:{}] blob temp file: {}", st->pluginID, OSError("create", "", errno));
    return host::answer(r, kHostFailure);
  }
  h->fd = fd;
  h->put = true;
  h->name = *name;
  h->tmp = tmpl;
  h->st = &store;
  auto n = addHandle(*st, std::move(h));
  host::answer(r, n ? *n : kNoFreeHandle);
}

// Reserves the bytes in inflight before writing them, so that parallel puts of one plug-in cannot
// each pass the quota check on the same free space.
void blobWrite(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = blobCall(st)) return host::answer(r, g);
  const int32_t n = host::s32(a, 0);
  BlobHandle* h = getHandle(*st, n, true);
  if (!h) return host::answer(r, kNotFound);
  auto data = host::readGuest(hc, host::u32(a, 1), host::u32(a, 2));
  if (!data) return host::answer(r, kBadArgument);
  const int64_t len = static_cast<int64_t>(data->size());
  const int64_t quota = blobQuota(*st);
  bool over = false;
  {
    std::lock_guard lk(h->st->mu);
    // The blob being replaced is taken out, as its space comes free on commit. With 700000
    // committed, old 700000 and nothing in flight, a write of 1000000 counts as 1000000 and fits
    // into 1048576.
    over = h->st->committed - h->old + h->st->inflight + len > quota;
    if (!over) {
      h->st->inflight += len;
      h->n += len;
    }
  }
  // Handled after the lock is released, because closeHandle runs ~BlobHandle, which locks the same
  // mutex.
  if (over) {
    closeHandle(*st, n);  // the put is abandoned: its file goes, its bytes leave inflight
    return host::answer(r, kOverLimit);
  }
  // write may take only part of the data, so the loop goes on from done until all of it is stored.
  // On failure the whole put is dropped, since the file would have a gap.
  for (size_t done = 0; done < data->size();) {
    ssize_t w = ::write(h->fd, data->data() + done, data->size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      logging::L().Warnf("[wasm:{}] blob write: {}", st->pluginID, OSError("write", "", errno));
      closeHandle(*st, n);
      return host::answer(r, kHostFailure);
    }
    done += static_cast<size_t>(w);
  }
  host::answer(r, static_cast<int32_t>(len));
}

// Moves the handle out of the table first, so each return path below releases it: a failed commit
// deletes the temporary file and leaves an existing blob as it was.
void blobCommit(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = blobCall(st)) return host::answer(r, g);
  const int32_t n = host::s32(a, 0);
  if (!getHandle(*st, n, true)) return host::answer(r, kNotFound);
  // Used up whatever the outcome; released (and its bytes taken off
  // inflight) after the store's lock is let go.
  std::unique_ptr<BlobHandle> h = std::move(handlesOf(*st).open[n]);
  handlesOf(*st).open.erase(n);
  const std::string dir = blobDir(*st);
  const std::string path = blobPath(dir, h->name);
  if (path.empty()) return host::answer(r, kBadArgument);
  // Fetched before the lock is taken, since the first lookup may have to load the manifest.
  const int64_t quota = blobQuota(*st);
  std::lock_guard lk(h->st->mu);
  auto entries = scanBlobs(dir);
  if (!entries) {
    logging::L().Warnf("[wasm:{}] blob scan: {}", st->pluginID, entries.error());
    return host::answer(r, kHostFailure);
  }
  // The check is repeated on a fresh scan because other calls may have committed or deleted since
  // the writes. others leaves out the blob about to be replaced.
  int64_t all = 0, others = 0;
  for (const auto& e : *entries) {
    all += e.size;
    if (e.name != h->name) others += e.size;
  }
  h->st->committed = all;
  if (h->n + others > quota) return host::answer(r, kOverLimit);
  // Synced before the rename, so the final name is not given to data the system has yet to write
  // out.
  if (::fsync(h->fd) != 0) {
    logging::L().Warnf("[wasm:{}] blob sync: {}", st->pluginID, OSError("sync", "", errno));
    return host::answer(r, kHostFailure);
  }
  // The handle gives up the descriptor first; otherwise its destructor would close the same number
  // again. The result of close counts, as some file systems report a write error only there.
  int fd = std::exchange(h->fd, -1);
  if (::close(fd) != 0) {
    logging::L().Warnf("[wasm:{}] blob close: {}", st->pluginID, OSError("close", "", errno));
    return host::answer(r, kHostFailure);
  }
  // Replaces an existing blob in one step, so a reader opening the name finds either the old
  // content or the new.
  if (::rename(h->tmp.c_str(), path.c_str()) != 0) {
    logging::L().Warnf("[wasm:{}] blob commit: {}", st->pluginID, OSError("rename", "", errno));
    return host::answer(r, kHostFailure);
  }
  // Nothing is left to delete; the destructor now only takes n off inflight.
  h->tmp.clear();
  h->st->committed = h->n + others;
  host::answer(r, 0);
  // h is released after lk: declared first, destroyed last.
}

// Takes no store lock: an open descriptor keeps reading the same file even if the blob is replaced
// or deleted meanwhile. O_NOFOLLOW makes the open fail on a link.
void blobGetOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = blobCall(st)) return host::answer(r, g);
  auto name = readName(hc, a);
  const std::string path = name ? blobPath(blobDir(*st), *name) : "";
  if (path.empty()) return host::answer(r, kBadArgument);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return host::answer(r, kNotFound);
    logging::L().Warnf("[wasm:{}] blob open: {}", st->pluginID, OSError("open", "", errno));
    return host::answer(r, kHostFailure);
  }
  auto h = std::make_unique<BlobHandle>();
  h->fd = fd;
  h->name = *name;
  auto n = addHandle(*st, std::move(h));
  host::answer(r, n ? *n : kNoFreeHandle);
}

void blobRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = blobCall(st)) return host::answer(r, g);
  const int32_t n = host::s32(a, 0);
  BlobHandle* h = getHandle(*st, n, false);
  if (!h) return host::answer(r, kNotFound);
  const uint32_t cap = host::u32(a, 2);
  if (cap == 0) return host::answer(r, kBadArgument);
  // A cap of 300000 is cut to 262144, and only that many bytes must lie within guest memory. The
  // guest reads on until it gets 0.
  const uint32_t chunk = std::min(cap, kMaxBlobRead);
  uint8_t* out = hc.memory().Span(host::u32(a, 1), chunk);
  if (!out) return host::answer(r, kBadArgument);
  for (;;) {
    ssize_t got = ::read(h->fd, out, chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      logging::L().Warnf("[wasm:{}] blob read: {}", st->pluginID, OSError("read", "", errno));
      closeHandle(*st, n);
      return host::answer(r, kHostFailure);
    }
    // The end of the file closes the handle, so the guest needs no close call; one more read
    // answers kNotFound.
    if (got == 0) closeHandle(*st, n);
    return host::answer(r, static_cast<int32_t>(got));
  }
}

// Holds the store's lock over both the removal and the count, so that no put sees one without the
// other.
void blobDelete(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = blobCall(st)) return host::answer(r, g);
  auto name = readName(hc, a);
  const std::string dir = blobDir(*st);
  const std::string path = name ? blobPath(dir, *name) : "";
  if (path.empty()) return host::answer(r, kBadArgument);
  BlobStore& store = storeFor(dir);
  std::lock_guard lk(store.mu);
  struct stat sb{};
  // The size has to be taken before unlink. If lstat fails it counts as 0, and unlink decides the
  // answer.
  int64_t size = ::lstat(path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return host::answer(r, kNotFound);
    logging::L().Warnf("[wasm:{}] blob delete: {}", st->pluginID, OSError("delete", "", errno));
    return host::answer(r, kHostFailure);
  }
  store.committed -= size;
  host::answer(r, 0);
}

void blobList(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = blobCall(st)) return host::answer(r, g);
  auto entries = scanBlobs(blobDir(*st));
  if (!entries) {
    logging::L().Warnf("[wasm:{}] blob list: {}", st->pluginID, entries.error());
    return host::answer(r, kHostFailure);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : *entries) list.push_back({{"name", e.name}, {"size", e.size}});
  host::answer(r, WriteGuest(hc.memory(), host::u32(a, 0), host::u32(a, 1), list.dump()));
}

}  // namespace

namespace host {
void BlobPutOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { blobPutOpen(hc, a, r); }
void BlobWrite(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { blobWrite(hc, a, r); }
void BlobCommit(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { blobCommit(hc, a, r); }
void BlobGetOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { blobGetOpen(hc, a, r); }
void BlobRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { blobRead(hc, a, r); }
void BlobDelete(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { blobDelete(hc, a, r); }
void BlobList(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { blobList(hc, a, r); }
}  // namespace host

const Error ErrBlobNotFound("plugin blob not found");
const Error ErrBlobTooLarge("plugin blob too large");
const Error ErrBlobNotImage("plugin blob is not a JPEG, PNG or WebP image");

// The source is left with -1, so exactly one object closes the descriptor.
BlobImage::BlobImage(BlobImage&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), content_type_(std::move(o.content_type_)), size_(o.size_) {}

BlobImage& BlobImage::operator=(BlobImage&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    content_type_ = std::move(o.content_type_);
    size_ = o.size_;
  }
  return *this;
}

BlobImage::~BlobImage() {
  if (fd_ >= 0) ::close(fd_);
}

// Goes by the leading bytes, never by the file name; "" means none of the three types.
std::string_view SniffImageType(std::string_view head) {
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  // Bytes 4 to 7 hold the RIFF length and are not compared. "WEBPVP" fills bytes 8 to 13, hence at
  // least 14 bytes, which also keeps substr in range.
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

// Checks path, kind and size before opening, then makes sure the same file was opened and sniffs
// its first bytes. The caller gets an owned descriptor.
Result<BlobImage> OpenBlobImage(std::string_view plugin_id, std::string_view name, int64_t max_bytes) {
  // The id becomes part of the folder path, and blobPath only guards the name below that folder.
  if (!plugins::manifest::ValidatePluginID(plugin_id)) return Fail(ErrBlobNotFound);
  const std::string path = blobPath(paths::Data({"plugin-data", std::string(plugin_id), "blobs"}), name);
  if (path.empty()) return Fail(ErrBlobNotFound);
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return Fail(ErrBlobNotFound);
  // A file of exactly max_bytes passes.
  if (seen.st_size > max_bytes) return Fail(ErrBlobTooLarge);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(ErrBlobNotFound);
  // Closes the descriptor on every early return until the BlobImage takes it over.
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } open_fd{fd};
  // The file may have been swapped between the look and the open.
  struct stat opened {};
  // Device and inode together identify a file, so a match proves that the kind checked above
  // belongs to the opened file.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return Fail(ErrBlobNotFound);
  }
  char head[512];
  ssize_t n = 0;
  // Gathers up to 512 bytes over short reads, each continuing at offset n. An empty file leaves n
  // at 0 and ends as ErrBlobNotImage.
  while (true) {
    ssize_t got = ::pread(fd, head + n, sizeof head - n, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Error e = OSError("read", path, errno);
      return Fail(Errorw(fmt::format("{}: read: {}", ErrBlobNotFound, e), {ErrBlobNotFound, e}));
    }
    if (got == 0) break;
    n += got;
    if (n == static_cast<ssize_t>(sizeof head)) break;
  }
  std::string_view type = SniffImageType(std::string_view(head, n));
  if (type.empty()) return Fail(ErrBlobNotImage);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    Error e = OSError("seek", path, errno);
    return Fail(Errorw(fmt::format("{}: seek: {}", ErrBlobNotFound, e), {ErrBlobNotFound, e}));
  }
  // Swapping in -1 disarms the closer, so the descriptor stays open for the new owner.
  return BlobImage(std::exchange(open_fd.fd, -1), std::string(type), seen.st_size);
}

}  // namespace cv::wasmrt
