/*
 * Finds, reads and stores item pictures under the data folder: one thumbnail and a series of
 * reference pictures named by time stamp. StoreAIRef writes a temporary file, publishAIRef gives
 * it its final name and PruneAIRefs removes the oldest. Ref and PhotoStamp take the newest through
 * LatestAIRef and fall back to the thumbnail. No index is kept, so file names alone decide which
 * picture is newest. Ref, StoreAIRef and PhotoStampIn check the item id, but the path helpers do
 * not.
 */
#include "internal/itemimages/itemimages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/imaging/imaging.h"
#include "internal/paths/paths.h"

namespace cv::itemimages {

// Ref tests for this error with Is to decide on its fallback, so errors with a longer text must
// still carry it as a cause, as tooLarge does.
const Error ErrNoSuchImage("itemimages: no such image");
const Error ErrInvalidRef("itemimages: invalid item id or role");

namespace {

Error sysError(int err) { return Error(std::strerror(err)); }

// Windows reserves these names for devices in any letter case. "COM1" and "lpt9" match, while
// "com" and "com10" do not, as the numbered form has exactly four characters.
bool reservedDeviceName(std::string_view id) {
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         std::isdigit(static_cast<unsigned char>(lower[3]));
}

// The temporary files of StoreAIRef end in ".tmp", so a picture still being written is not taken
// for a finished one.
bool refName(std::string_view name) { return name.ends_with(".png") || name.ends_with(".jpg"); }

// The reference picture names of the folder, oldest first. Every stamp has
// the same number of digits, so byte order is time order.
std::vector<std::string> refImageNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors end the scan quietly: a missing folder gives an empty list, and a listing that breaks
  // off gives the names read so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    std::string name = it->path().filename().string();
    if (refName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Error tooLarge() { return Errorw(fmt::format("{}: file over {} bytes", ErrNoSuchImage, kMaxFileBytes), {ErrNoSuchImage}); }

// The file's bytes as a reference JPEG; missing, oversized and undecodable
// files all count as no such image, so "ref" falls back to the photo.
Result<std::string> refFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the picture cannot exist either.
    // Other errors stay read errors and do not lead to the fallback.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrNoSuchImage);
    return Fail(Wrap(sysError(errno), "itemimages: read"));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Turns away a large regular file before reading any of it. The loop below counts for itself,
  // because a file may grow meanwhile or not be a regular one with a useful size.
  if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxFileBytes) {
    return Fail(tooLarge());
  }
  std::string bytes;
  std::array<char, 64 * 1024> buf{};
  // Goes on while the size is at or under the limit, so it may pass it by up to one buffer, which
  // the check after the loop catches. A file of exactly the limit is accepted.
  while (static_cast<int64_t>(bytes.size()) <= kMaxFileBytes) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrap(sysError(errno), "itemimages: read"));
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(bytes.size()) > kMaxFileBytes) return Fail(tooLarge());
  auto jpeg = imaging::RefJPEG(bytes);
  if (!jpeg) return Fail(Errorw(fmt::format("{}: {}", ErrNoSuchImage, jpeg.error()), {ErrNoSuchImage, jpeg.error()}));
  return jpeg;
}

Result<std::string> newestRef(std::string_view item_id) {
  auto latest = LatestAIRef(AIRefDir(item_id));
  if (!latest) return Fail(ErrNoSuchImage);
  return refFile(latest->Path);
}

// symlink_status does not follow links, so a symbolic link gives nothing even if it points to a
// regular file.
std::optional<std::filesystem::file_time_type> regularFileTime(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

std::string itemDirIn(std::string_view data_dir, std::string_view item_id) {
  return paths::Join({data_dir, "public", "assets", "items", item_id});
}

}  // namespace

// The id becomes a single folder name, so separators, colons and dots are refused, and with them
// "..". Windows drops a trailing space, which would let two ids share a folder. The length counts
// bytes, and bytes above 127 pass, so UTF-8 ids are allowed.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (id.find_first_of("/\\.:") != std::string_view::npos) return false;
  if (id.back() == ' ') return false;
  for (unsigned char c : id) {
    if (c < 32 || c == 127) return false;
  }
  return !reservedDeviceName(id);
}

std::string AssetDir() { return paths::Data({"public", "assets", "items"}); }

std::string ItemDir(std::string_view item_id) { return paths::Data({"public", "assets", "items", item_id}); }

std::string ItemThumbFile(std::string_view item_id) {
  return paths::Data({"public", "assets", "items", item_id, "thumb.png"});
}

std::string ItemThumbURL(std::string_view item_id) {
  return fmt::format("/public/assets/items/{}/thumb.png", item_id);
}

std::string VariantThumbFile(std::string_view item_id, std::string_view variant_id) {
  return paths::Data({"public", "assets", "items", item_id, "variants", variant_id, "thumb.png"});
}

std::string AIRefDir(std::string_view item_id) { return paths::Data({"public", "assets", "items", item_id, "ai_ref"}); }

// "thumb" and "ai_ref" each read their own picture and report when it is missing. "ref" prefers
// the newest reference and uses the thumbnail only for ErrNoSuchImage, so a real read error is not
// hidden.
Result<std::string> Ref(std::string_view item_id, std::string_view role) {
  if (!ValidID(item_id) || (role != "thumb" && role != "ai_ref" && role != "ref")) return Fail(ErrInvalidRef);
  if (role == "thumb") return refFile(ItemThumbFile(item_id));
  auto ref = newestRef(item_id);
  if (role == "ref" && !ref && Is(ref.error(), ErrNoSuchImage)) return refFile(ItemThumbFile(item_id));
  return ref;
}

// The last name in sorted order is the newest. The content type comes from the file name, not from
// the bytes.
std::optional<RefFile> LatestAIRef(const std::string& folder) {
  auto names = refImageNames(folder);
  if (names.empty()) return std::nullopt;
  const std::string& name = names.back();
  return RefFile{paths::Join({folder, name}), name.ends_with(".png") ? "image/png" : "image/jpeg"};
}

namespace detail {

// link fails when the name is taken, so an existing picture is not overwritten and the next number
// is tried: with 100 and 101 taken, the file becomes "102.png". After 17 names the last error is
// returned. A successful link leaves tmp in place for the caller to remove.
Result<std::string> publishAIRef(const std::string& folder, const std::string& tmp, int64_t stamp) {
  Error last("itemimages: publish: no attempt");
  for (int64_t i = 0; i <= 16; ++i) {
    const std::string candidate = paths::Join({folder, fmt::format("{}.png", stamp + i)});
    if (::link(tmp.c_str(), candidate.c_str()) == 0) return candidate;
    // Saved at once, because later calls, lstat among them, may change errno.
    const int link_errno = errno;
    last = Wrap(sysError(link_errno), "itemimages: link");
    if (link_errno == EEXIST) continue;
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      // A file system without hard links: the rename may replace nothing,
      // since the name was just seen free.
      if (::rename(tmp.c_str(), candidate.c_str()) == 0) return candidate;
      return Fail(Errorw(fmt::format("{}; itemimages: rename: {}", last, std::strerror(errno)), {last}));
    }
  }
  return Fail(last);
}

}  // namespace detail

Result<std::string> StoreAIRef(std::string_view item_id, const imaging::Image& img) {
  if (!ValidID(item_id)) return Fail(ErrInvalidRef);
  const std::string folder = AIRefDir(item_id);
  if (auto made = paths::MkdirAll(folder, 0755); !made) return Fail(made.error());
  const int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The temporary file lies in the target folder because neither link nor rename works across file
  // systems.
  std::string tmpl = paths::Join({folder, fmt::format(".{}-XXXXXX.png.tmp", stamp)});
  // 8 is the length of ".png.tmp", which tells mkstemps that the six X stand before it.
  int fd = ::mkstemps(tmpl.data(), 8);
  if (fd < 0) return Fail(Wrap(sysError(errno), "itemimages: temp"));
  const std::string tmp = tmpl;
  // Runs on every return below. After a link it removes only the second name and the picture
  // stays; after a rename the name is already gone and unlink has nothing to do.
  struct Unlinker {
    const std::string& path;
    ~Unlinker() { ::unlink(path.c_str()); }
  } unlinker{tmp};
  (void)::fchmod(fd, 0644);  // readable like every served picture; a failure keeps the owner's copy usable
  auto png = imaging::EncodePNG(img);
  // Errors are held back instead of returned, so the descriptor is closed on every path.
  std::optional<Error> write_err;
  if (png) {
    for (size_t off = 0; off < png->size();) {
      ssize_t n = ::write(fd, png->data() + off, png->size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_err = Wrap(sysError(errno), "itemimages: write");
        break;
      }
      off += static_cast<size_t>(n);
    }
  } else {
    write_err = png.error();
  }
  std::optional<Error> close_err;
  if (::close(fd) != 0) close_err = Wrap(sysError(errno), "itemimages: close");
  if (write_err && close_err) return Fail(Errorw(fmt::format("{}; {}", *write_err, *close_err), {*write_err, *close_err}));
  if (write_err) return Fail(*write_err);
  if (close_err) return Fail(*close_err);
  auto published = detail::publishAIRef(folder, tmp, stamp);
  if (!published) return published;
  // Comes after publishing, so the new picture counts among those kept.
  PruneAIRefs(folder);
  return published;
}

void PruneAIRefs(const std::string& folder) {
  auto names = refImageNames(folder);
  // Names are sorted oldest first, so the front is removed: with 7 names and a limit of 5, indexes
  // 0 and 1 go. The sum avoids a subtraction that would wrap around when there are fewer names
  // than the limit.
  for (size_t i = 0; i + kKeepAIRefs < names.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(paths::Join({folder, names[i]}), ec);
  }
}

// Tells which picture stands for the item and when it was last changed. If the newest reference is
// not a regular file, the thumbnail is next; older references are not tried.
std::optional<Stamp> PhotoStampIn(const std::string& data_dir, std::string_view item_id) {
  if (!ValidID(item_id)) return std::nullopt;
  const std::string dir = itemDirIn(data_dir, item_id);
  if (auto latest = LatestAIRef(paths::Join({dir, "ai_ref"}))) {
    if (auto t = regularFileTime(latest->Path)) return Stamp{"ai_ref", *t};
  }
  if (auto t = regularFileTime(paths::Join({dir, "thumb.png"}))) return Stamp{"thumb", *t};
  return std::nullopt;
}

std::optional<Stamp> PhotoStamp(std::string_view item_id) { return PhotoStampIn(paths::DataDir(), item_id); }

}  // namespace cv::itemimages
