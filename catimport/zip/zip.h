#pragma once
// The ZIP reader of the imports: an archive read in place from an upload, its
// entries listed with their names and declared unpacked sizes, and each
// entry's data delivered in pieces. Nothing is trusted that the archive
// declares: an archive whose entries together declare more than the caller's
// limit does not open, and a read fails as soon as an entry inflates past its
// declared size, when it ends short of it, or when its CRC-32 does not match.
// So the bytes a caller can be made to unpack never exceed the limit.
//
// An Archive serves one caller at a time; it reads its upload, which must
// outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::zip {

// "declared unpacked size exceeds the limit"
extern const Error ErrTooLarge;
// "entry size does not match its declared size"
extern const Error ErrSizeMismatch;
// "entry fails its CRC-32 check"
extern const Error ErrChecksum;
// "archive declares more entries than the limit"
extern const Error ErrTooManyEntries;

// What an entry stands for, by the attributes its archiver recorded.
enum class Kind { kFile, kDirectory, kLink, kSpecial };

struct Entry {
  std::string name;  // as stored, UTF-8
  int64_t size = 0;  // declared unpacked size
  uint32_t crc = 0;  // declared CRC-32
  Kind kind = Kind::kFile;
};

class Archive {
 public:
  // Opens the archive held in bytes [0, size) of src. A limit above zero
  // refuses, with ErrTooLarge, an archive whose entries declare more unpacked
  // bytes in all; max_entries above zero refuses, with ErrTooManyEntries, an
  // archive whose directory declares more entries, before the directory is
  // read into memory. Errors read "zip: <why>".
  static Result<std::unique_ptr<Archive>> Open(const upload::ReaderAt& src, int64_t size, int64_t limit,
                                               int64_t max_entries = 0);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  // The entry of exactly this name or, failing that, of this name in another
  // letter case (part names of office documents ignore case).
  std::optional<size_t> Find(std::string_view name) const;

  // Hands the entry's unpacked data to sink in pieces of at most 64 KiB; stops
  // at the first error of the sink, which comes back as it is. Errors of the
  // archive read "zip: <entry>: <why>" and wrap ErrSizeMismatch or ErrChecksum
  // where those are the cause.
  Status Read(size_t index, const std::function<Status(std::string_view)>& sink) const;
  // The whole entry.
  Result<std::string> ReadAll(size_t index) const;

 private:
  struct State;
  explicit Archive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::vector<Entry> entries_;
};

}  // namespace cv::zip
