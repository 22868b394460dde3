// The package file: unpacking it safely and writing it back out. libarchive
// reads both containers; only names and kinds this file accepts reach disk.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "internal/base/oserror.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/manager/versions.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/run_hosts.h"

namespace cv::plugins::manager {

namespace fs = std::filesystem;

namespace {

// 200 MiB (200 * 1024 * 1024), the limit for the packed file when the import options set none.
constexpr int64_t kDefaultMaxFile = 209715200;
const Error ErrExtractLimit("archive decompresses beyond the allowed size and exceeds the extraction limit");

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// libarchive may have no message for an error and then returns null, which must not reach the
// formatter as a string.
Error archiveError(std::string_view what, archive* a) {
  const char* s = archive_error_string(a);
  return Errorf("{}: {}", what, s ? s : "unknown error");
}

// The entry's place below dest, or an error for a name this till refuses.
Result<std::string> entryTarget(const fs::path& dest, std::string_view name) {
  auto illegal = [&] { return Fail(Errorf("illegal file path in archive: {}", name)); };
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return illegal();
  }
  fs::path joined = (dest / fs::path(std::string(name))).lexically_normal();
  std::string s = joined.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string root = dest.string();
  if (s == root) return std::string();
  if (!s.starts_with(root + "/")) return illegal();
  return s;
}

// Writes an entry's bytes, charging them to the package's budget; never more
// than one byte past it reaches the disk.
Status copyBudgeted(archive* a, int fd, int64_t& remaining) {
  const void* buf;
  size_t len;
  la_int64_t off;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &len, &off);
    if (r == ARCHIVE_EOF) return Ok();
    if (r < ARCHIVE_WARN) return Fail(Wrap(archiveError("read", a), "failed to write file"));
    // Allows one byte more than the budget so that an overrun shows. With 10 bytes left and a
    // block of 64, 11 are written, the remainder becomes -1 and the copy fails; a block of exactly
    // 10 leaves 0 and passes. Empty files still fit when nothing remains.
    size_t allow = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), remaining + 1));
    // A short write counts as a failure too; it is not continued.
    if (allow > 0 && ::write(fd, buf, allow) != static_cast<ssize_t>(allow)) {
      return Fail(Errorf("failed to write file: {}", std::strerror(errno)));
    }
    remaining -= static_cast<int64_t>(allow);
    if (remaining < 0) return Fail(Errorw("failed to write file: " + ErrExtractLimit.message(), {ErrExtractLimit}));
  }
}

// Sums the sizes of the regular files below dir. Strict mode reports the first size or iteration
// error; otherwise files that can't be measured are left out and the result is always a value.
Result<int64_t> treeBytes(const std::string& dir, bool strict) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e)) continue;
    auto n = it->is_regular_file(e) ? it->file_size(e) : 0;
    if (e && strict) return Fail(Errorf("{}: {}", it->path().string(), e.message()));
    if (!e) total += static_cast<int64_t>(n);
  }
  if (ec && strict) return Fail(Errorf("{}: {}", dir, ec.message()));
  return total;
}

// Falls back to the process id when no random bytes can be had; Import refuses a folder that
// already exists, so a repeated name can't mix two imports.
std::string randomSuffix() {
  auto r = db::RandomHex(8);
  return r ? *r : std::to_string(::getpid());
}

}  // namespace

// Looks only at the last extension of the last path segment, in any letter case: "x/y.ZIP" is a
// zip, while "dir.zip/plugin" has no extension and counts as tar.gz, the default.
std::string detectFormat(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot != std::string_view::npos && ToLowerASCII(last.substr(dot)) == ".zip" ? "zip" : "tar.gz";
}

// Unpacks into dest_in, which the caller must clean up: on an error, the entries written so far
// stay there. Entry count, byte budget and the set of names span the whole archive, so splitting
// content over many entries gains nothing.
Status Importer::extractArchive(const std::string& package, const std::string& dest_in,
                                std::string_view format) const {
  if (format != "zip" && format != "tar.gz") return Fail(Errorf("unsupported archive format: {}", format));
  const bool zip = format == "zip";
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), package.c_str(), 64 << 10) != ARCHIVE_OK) {
    return Fail(archiveError(zip ? "failed to open zip" : "failed to create gzip reader", a.get()));
  }
  if (!zip && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP && archive_filter_count(a.get()) < 2) {
    return Fail(Error("failed to create gzip reader: gzip: invalid header"));
  }
  const fs::path dest = fs::path(dest_in).lexically_normal();
  // A limit of zero or less means 1 GiB (1 << 30 bytes), not unlimited. The budget counts unpacked
  // bytes, since a small package can expand to a very large one.
  int64_t remaining = maxExtractedBytes > 0 ? maxExtractedBytes : int64_t{1} << 30;
  std::set<std::string> seen;
  std::vector<std::pair<std::string, struct timespec>> dir_times;
  int64_t entries = 0;
  archive_entry* e;
  for (;;) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(archiveError(zip ? "failed to open zip" : "failed to read tar entry", a.get()));
    // A tar must really be gzip-compressed; libarchive could otherwise read a plain tar as well.
    if (!zip && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return Fail(Error("failed to create gzip reader: gzip: invalid header"));
    }
    // Counted before the kind is looked at, so entries that are skipped below use up the limit
    // too.
    if (++entries > maxEntries) return Fail(Errorf("archive holds more than {} entries", maxEntries));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    mode_t type = archive_entry_filetype(e);
    bool dir = type == AE_IFDIR;
    // Links, devices and pipes are no part of a plug-in: left out.
    if (!dir && type != AE_IFREG) continue;
    auto target = entryTarget(dest, name);
    if (!target) return Fail(target.error());
    // The archive root itself, often listed as "./", already exists and needs nothing. As a file
    // it would have to replace the folder, so that is an error.
    if (target->empty()) {
      if (dir) continue;
      return Fail(Errorf("illegal file path in archive: {}", name));
    }
    // Compares normalised targets, so "a" and "./a" are the same entry. Without this check the
    // later file would silently overwrite the earlier one, as the open below truncates.
    if (!seen.insert(*target).second) return Fail(Errorf("duplicate entry in archive: {}", name));
    std::error_code ec;
    if (dir) {
      fs::create_directories(*target, ec);
      if (ec) return Fail(Errorf("failed to create directory: {}", ec.message()));
      if (archive_entry_mtime_is_set(e)) dir_times.push_back({*target, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}});
      continue;
    }
    // Archives need not list a folder before its files, or at all.
    fs::create_directories(fs::path(*target).parent_path(), ec);
    if (ec) return Fail(Errorf("failed to create parent directory: {}", ec.message()));
    // Only the question "executable or not" survives: 0700 becomes 0755 and 0600 becomes 0644.
    // Set-id bits and write access for others are dropped.
    mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    // O_NOFOLLOW makes the open fail on a symbolic link in the last path segment. The umask can
    // reduce the mode given here, which is why fchmod sets it again.
    int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Fail(Errorf("failed to create file: {}", std::strerror(errno)));
    ::fchmod(fd, mode);
    Status st = copyBudgeted(a.get(), fd, remaining);
    // The time is set after the data, because each write would move it again.
    if (st && archive_entry_mtime_is_set(e)) {
      struct timespec ts[2] = {{archive_entry_mtime(e), archive_entry_mtime_nsec(e)},
                               {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
      ::futimens(fd, ts);
    }
    // The descriptor is closed on failure as well, and a close error is reported only if the copy
    // succeeded, so the first cause is kept.
    if (::close(fd) != 0 && st) st = Fail(Errorf("failed to write file: {}", std::strerror(errno)));
    if (!st) return st;
  }
  // Folder times last, once nothing is written into them any more: an
  // exported package exports again to the same bytes.
  for (const auto& [path, t] : dir_times) {
    struct timespec ts[2] = {t, t};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  return Ok();
}

// Adds the unpacked size to everything already stored for this id, across all its versions; a
// total equal to the limit still passes. The new files must be measured exactly, so errors there
// stop the import.
Status Importer::checkDiskBudget(std::string_view id, const std::string& unpacked) const {
  auto fresh = treeBytes(unpacked, true);
  if (!fresh) return Fail(Wrap(fresh.error(), "failed to calculate plugin size"));
  int64_t current = 0;
  std::error_code ec;
  // The lenient mode never returns an error, so the result can be dereferenced directly. A plug-in
  // without a folder yet counts as 0.
  if (std::string dir = base_ + "/" + std::string(id); fs::exists(dir, ec)) current = *treeBytes(dir, false);
  if (current + *fresh > maxPluginBytes) {
    return Fail(Errorf("plugin storage would exceed 1 GB limit (current: {}, new: {})", current, *fresh));
  }
  return Ok();
}

// Unpacks into a temporary folder, checks the manifest there and only then moves the folder into
// place and writes the registry. A refusal before the move therefore leaves the installed version
// as it was.
Result<ImportResult> Importer::Import(const Context& ctx, const ImportOptions& opts) const {
  if (opts.FilePath.empty()) return Fail(Error("file path is required"));
  // Asked first, so that without a key nothing is unpacked at all.
  if (!verifier_ || !verifier_->HasKey()) return Fail(Wrap(verify::ErrNoMarketplaceKey, "plugin import refused"));
  std::error_code ec;
  auto size = fs::file_size(opts.FilePath, ec);
  if (ec) return Fail(Errorf("failed to stat file: {}", ec.message()));
  int64_t max = opts.MaxFileSize > 0 ? opts.MaxFileSize : kDefaultMaxFile;
  if (static_cast<int64_t>(size) > max) return Fail(Errorf("file size {} exceeds maximum {} bytes", size, max));
  std::string format = opts.Format.empty() ? detectFormat(opts.FilePath) : opts.Format;

  // Lies under the plug-in base so that the final rename normally stays on one file system; a
  // rename cannot cross from one to another.
  std::string tmp_root = base_ + "/tmp";
  fs::create_directories(tmp_root, ec);
  std::string tmp = tmp_root + "/import-" + randomSuffix();
  // create_directory returns false for a folder that already exists, so an import never unpacks
  // into one that is in use.
  if (ec || !fs::create_directory(tmp, ec) || ec) return Fail(Errorf("failed to create temp directory: {}", ec.message()));
  // Removes the temporary folder on every return. After a successful move the path no longer
  // exists, and remove_all treats that as nothing to do.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{tmp};

  logging::L().Infof("[Importer] Extracting {} archive: {}", format, opts.FilePath);
  if (auto st = extractArchive(opts.FilePath, tmp, format); !st) return Fail(Wrap(st.error(), "failed to extract archive"));
  std::string manifest_path = tmp + "/manifest.json";
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) return Fail(Errorf("manifest.json not found in archive: open {}: {}", manifest_path, std::strerror(errno)));
  auto parsed = manifest::ParseManifest(in);
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid manifest"));
  const manifest::Manifest& m = *parsed;
  if (auto st = verify::RefuseOnTill(m); !st) return Fail(st.error());
  if (auto st = verify::RefuseCodeRuntime(m.Runtime); !st) return Fail(st.error());
  verify::VerificationResult vr;
  if (auto st = verifier_->VerifyManifest(manifest_path, vr); !st) {
    return Fail(Wrap(st.error(), "manifest verification failed"));
  }
  ImportResult res{.PluginID = m.ID, .Version = m.Version, .Name = m.Name, .Manifest = m};
  // Id and version become path segments and the lock's key below, so they must be validated before
  // any of those uses.
  if (auto st = manifest::ValidatePluginID(m.ID); !st) return Fail(st.error());
  if (auto st = manifest::ValidatePluginVersion(m.Version); !st) return Fail(st.error());

  // Held until the function returns, so the size check, the revocation check, the move and the
  // registry write form one unit towards other holders of this plug-in's lock.
  auto unlock = lockPluginTree(base_, m.ID);
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } guard{unlock};
  if (auto st = checkDiskBudget(m.ID, tmp); !st) return Fail(Wrap(st.error(), "disk budget check failed"));
  if (auto st = verify::CheckNotRevoked(ctx, db_, m.ID, m.Version); !st) return Fail(st.error());
  std::string dir = base_ + "/" + m.ID;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("failed to create plugin directory: {}", ec.message()));
  res.ExtractedPath = dir + "/" + m.Version;
  // The installed files of a reinstalled version come back when the
  // registry write fails.
  auto st = ReplaceVersionDir(
      res.ExtractedPath,
      [&](const std::string& live) -> Status {
        std::error_code e;
        fs::rename(tmp, live, e);
        if (e) return Fail(Errorf("failed to move plugin to permanent location: {}", e.message()));
        return Ok();
      },
      [&]() -> Status {
        auto p = PersistManifest(
            ctx, db_, m, {.InstalledFrom = "file://" + opts.FilePath, .Folder = res.ExtractedPath, .Trust = opts.TrustLevel});
        if (!p) return Fail(Wrap(p.error(), "failed to persist plugin"));
        return Ok();
      });
  if (!st) return Fail(st.error());
  logging::L().Infof("[Importer] Successfully imported plugin {} v{}", m.Name, m.Version);
  return res;
}

namespace {

// Hashes the archive while it is written, so the export needn't read the file back for its digest.
struct DigestSink {
  int fd;
  SHA256Stream md;
};

la_ssize_t writeSink(archive*, void* data, const void* buf, size_t len) {
  auto* s = static_cast<DigestSink*>(data);
  ssize_t n = ::write(s->fd, buf, len);
  // Hashes only the bytes the system accepted. After a short write libarchive calls again with the
  // rest, so hashing the whole buffer would count that part twice.
  if (n > 0) s->md.Update(std::string_view(static_cast<const char*>(buf), static_cast<size_t>(n)));
  return n;
}

// Each folder before what it holds, names in byte order.
void lexicalWalk(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out, std::error_code& ec) {
  std::vector<fs::path> names;
  for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(rel / it->path().filename());
  }
  if (ec) return;
  // Siblings are sorted at each level because the file system's own order can differ between
  // machines. A folder's content follows it directly: "a", "a/x", "a.txt".
  std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& n : names) {
    // symlink_status does not follow links, so a link is neither a folder nor a regular file here
    // and is left out, as are devices and pipes.
    auto st = fs::symlink_status(root / n, ec);
    if (ec) return;
    if (fs::is_directory(st)) {
      out.push_back(n);
      lexicalWalk(root, n, out, ec);
      if (ec) return;
    } else if (fs::is_regular_file(st)) {
      out.push_back(n);
    }
  }
}

}  // namespace

// Packs one installed version into a gzip-compressed tar at dest and returns its size and digest.
// The plug-in is checked before dest is opened, so a wrong id leaves an existing file there alone.
// Once opened, dest is truncated, and a later archive or close failure deletes it.
Result<ExportResult> ExportPlugin(const std::string& base, std::string_view id, std::string_view version,
                                  const std::string& dest) {
  if (id.empty() || version.empty()) return Fail(Error("plugin id and version are required"));
  if (dest.empty()) return Fail(Error("destination path is required"));
  if (auto st = manifest::ValidatePluginID(id); !st) return Fail(st.error());
  if (auto st = manifest::ValidatePluginVersion(version); !st) return Fail(st.error());
  fs::path root = fs::path(base).lexically_normal();
  fs::path src = (root / std::string(id) / std::string(version)).lexically_normal();
  // Checked on the normalised path, so the source must lie strictly below the plug-in base.
  if (!src.native().starts_with(root.native() + "/")) return Fail(Error("invalid plugin id/version (path traversal)"));
  std::error_code ec;
  auto st = fs::status(src, ec);
  if (ec) return Fail(Errorf("plugin {} v{} not found on disk: {}", id, version, ec.message()));
  if (!fs::is_directory(st)) return Fail(Errorf("plugin path is not a directory: {}", src.string()));
  if (!fs::exists(src / "manifest.json", ec)) {
    return Fail(Errorf("manifest.json missing in {}: no such file or directory", src.string()));
  }
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Errorf("create bundle: {}", std::strerror(errno)));
  DigestSink sink{fd, {}};
  ArchivePtr a(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  // No time in the gzip header: the same files export to the same bytes.
  archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
  // Writes the last block at its true length instead of padding it to the full block size.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // A Status is true while all is well, so "if (failed)" and the loop condition below mean "go
  // on", and "!failed" means that an error was recorded.
  Status failed = Ok();
  if (archive_write_open(a.get(), &sink, nullptr, writeSink, nullptr) != ARCHIVE_OK) {
    failed = Fail(Wrap(archiveError("open", a.get()), "archive plugin"));
  }
  std::vector<fs::path> files;
  if (failed) {
    lexicalWalk(src, {}, files, ec);
    if (ec) failed = Fail(Errorf("archive plugin: {}", ec.message()));
  }
  std::unique_ptr<char[]> buf(new char[64 << 10]);
  for (size_t i = 0; failed && i < files.size(); ++i) {
    const std::string rel = files[i].generic_string();
    struct stat sb {};
    if (::lstat((src / files[i]).c_str(), &sb) != 0) {
      failed = Fail(Errorf("archive plugin: tar header for {}: {}", rel, std::strerror(errno)));
      break;
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    // Names are relative to the version folder, which puts manifest.json at the top, where Import
    // looks for it. Owner and group are not set, so they don't vary with the account that
    // installed the files.
    archive_entry_set_pathname(e.get(), rel.c_str());
    archive_entry_set_filetype(e.get(), S_ISDIR(sb.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), sb.st_mode & 07777);
    // The size goes into the header before the data, so it must be known here; folders carry none.
    archive_entry_set_size(e.get(), S_ISDIR(sb.st_mode) ? 0 : sb.st_size);
    archive_entry_set_mtime(e.get(), sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
      failed = Fail(Wrap(archiveError("write tar header " + rel, a.get()), "archive plugin"));
      break;
    }
    if (S_ISDIR(sb.st_mode)) continue;
    // Fails if the file has been replaced by a symbolic link since the walk.
    int in = ::open((src / files[i]).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
      failed = Fail(Errorf("archive plugin: copy {}: {}", rel, std::strerror(errno)));
      break;
    }
    for (;;) {
      ssize_t n = ::read(in, buf.get(), 64 << 10);
      if (n == 0) break;
      // A file that has grown since lstat also ends here: libarchive takes no more than the size
      // in the header and returns a smaller count. The break leaves only the inner loop, so the
      // input is still closed before the outer condition stops the export.
      if (n < 0 || archive_write_data(a.get(), buf.get(), static_cast<size_t>(n)) != n) {
        failed = Fail(Errorf("archive plugin: copy {}: {}", rel, n < 0 ? std::strerror(errno) : "write failed"));
        break;
      }
    }
    ::close(in);
  }
  // Closing flushes the compressor and writes the end of the archive through writeSink, so it must
  // come before the descriptor is closed and before the digest is taken. It runs after a failure
  // too, but does not replace the earlier error.
  if (archive_write_close(a.get()) != ARCHIVE_OK && failed) {
    failed = Fail(Wrap(archiveError("close", a.get()), "archive plugin"));
  }
  bool closed = ::close(fd) == 0;
  // An incomplete archive must not stay behind under the requested name.
  if (!failed || !closed) {
    ::unlink(dest.c_str());
    if (!failed) return Fail(failed.error());
    return Fail(Errorf("finalize bundle: {}", std::strerror(errno)));
  }
  auto size = fs::file_size(dest, ec);
  if (ec) return Fail(Errorf("stat bundle: {}", ec.message()));
  ExportResult r{.PluginID = std::string(id), .Version = std::string(version), .Path = dest,
                 .Size = static_cast<int64_t>(size)};
  r.SHA256 = sink.md.HexSum();
  logging::L().Infof("[Exporter] Exported plugin {} v{} -> {} ({} bytes)", id, version, dest, r.Size);
  return r;
}

}  // namespace cv::plugins::manager
