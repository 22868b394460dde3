/*
 * Opens a ZIP archive of photos and answers lookups by file name or stem. OpenZip first has
 * centralDirOK check the end record, then opens the archive and walks its entries once, filling
 * two maps of positions and two sets of clashing keys. After that nothing changes them: Find and
 * Stems read the maps, and Read goes back to the archive with the index that a found entry
 * carries. Keys are lowered both when filled in and when looked up, and the two must stay alike.
 */
#include "catimport/photoimport/photo_zip.h"

#include <algorithm>

#include "catimport/photoimport/errors.h"
#include "catimport/zip/zip.h"
#include "internal/base/text.h"

namespace cv::photoimport {

namespace {

constexpr int64_t kEndRecord = 22;
constexpr int64_t kEndTail = kEndRecord + 65535;  // the record with the longest comment

// The cast to unsigned char keeps bytes from 0x80 up from spreading their sign bit over the
// result. The bytes 50 4B 05 06 read as 0x06054b50.
uint32_t le(const char* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The last element of a name, trailing slashes removed.
std::string_view fileNameOf(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name;
}

std::string_view stemOf(std::string_view file) {
  size_t dot = file.rfind('.');
  return dot == std::string_view::npos ? file : file.substr(0, dot);
}

}  // namespace

// Defined here, where zip::Archive is a complete type, as unique_ptr needs to delete it.
Zip::~Zip() = default;

bool centralDirOK(const upload::ReaderAt& r, int64_t size) {
  if (size < kEndRecord) return false;
  const int64_t n = std::min(size, kEndTail);
  std::string tail(static_cast<size_t>(n), '\0');
  auto got = upload::ReadFullAt(r, std::span<char>(tail.data(), tail.size()), size - n);
  if (!got || static_cast<int64_t>(*got) != n) return false;
  for (int64_t at = n - kEndRecord; at >= 0; --at) {
    const char* p = tail.data() + at;
    if (le(p, 4) != 0x06054b50) continue;
    const int64_t entries = le(p + 10, 2), dir_size = le(p + 12, 4), dir_offset = le(p + 16, 4);
    const int64_t pos = size - n + at;
    // The first signature met from the end decides, without a further search. A directory of 50
    // bytes at offset 100 needs the end record at 150; data put in front or between breaks the
    // sum.
    return entries <= kMaxZipEntries && dir_size <= kMaxCentralDir && pos == dir_offset + dir_size;
  }
  return false;
}

Result<std::unique_ptr<Zip>> OpenZip(const upload::ReaderAt& r, int64_t size) {
  if (!centralDirOK(r, size)) return Fail(ErrUnreadableZip);
  auto archive = zip::Archive::Open(r, size, 0, kMaxZipEntries);
  if (!archive) return Fail(Wrap(ErrUnreadableZip, archive.error().message()));
  std::unique_ptr<Zip> z(new Zip());
  z->archive_ = std::move(*archive);
  const auto& entries = z->archive_->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& e = entries[i];
    if (e.kind != zip::Kind::kFile) continue;
    const std::string name = slashes(e.name);
    if (name.starts_with("__MACOSX/")) continue;
    const std::string_view file = fileNameOf(name);
    if (file.empty() || file.starts_with('.')) continue;
    const std::string lname = ToLowerASCII(file), lstem = ToLowerASCII(stemOf(file));
    // at counts the entries kept, i those of the archive; they part at the first skipped entry,
    // and Read needs i.
    const size_t at = z->entries_.size();
    z->entries_.push_back({i, std::string(file), e.size});
    // A later entry takes over the key while the clash stays in the set, so Find can return an
    // entry and duplicate together.
    if (!z->by_name_.try_emplace(lname, at).second) {
      z->dup_name_.insert(lname);
      z->dup_sku_.insert(lstem);
      z->by_name_[lname] = at;
    }
    if (!z->by_sku_.try_emplace(lstem, at).second) {
      z->dup_sku_.insert(lstem);
      z->by_sku_[lstem] = at;
    }
  }
  return z;
}

Zip::Found Zip::Find(std::string_view sku, std::string_view ref) const {
  auto look = [this](const auto& map, const auto& dups, const std::string& key) {
    Found f;
    // The pointer stays good while the Zip lives, as entries_ no longer grows after OpenZip.
    if (auto it = map.find(key); it != map.end()) f.entry = &entries_[it->second];
    f.duplicate = dups.contains(key);
    return f;
  };
  if (!ref.empty()) return look(by_name_, dup_name_, ToLowerASCII(fileNameOf(slashes(ref))));
  return look(by_sku_, dup_sku_, ToLowerASCII(sku));
}

std::vector<std::string> Zip::Stems() const {
  std::vector<std::string> out;
  out.reserve(by_sku_.size());
  for (const auto& [key, at] : by_sku_) out.emplace_back(stemOf(entries_[at].name));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> Zip::Read(const Entry& e, int64_t max) const {
  if (e.size > max) return Fail(ErrFileTooBig);
  std::string out;
  bool over = false;
  auto st = archive_->Read(e.index, [&](std::string_view piece) -> Status {
    if (static_cast<int64_t>(out.size() + piece.size()) > max) {
      over = true;
      return Fail(ErrFileTooBig);
    }
    out.append(piece);
    return Ok();
  });
  // Tested before st, since the refused piece can make the archive's read fail too, and that would
  // be reported as ErrFileNotFound.
  if (over) return Fail(ErrFileTooBig);
  if (!st) return Fail(Wrap(ErrFileNotFound, st.error().message()));
  return out;
}

}  // namespace cv::photoimport
