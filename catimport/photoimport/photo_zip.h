#pragma once
// A ZIP archive of photos, read in place from its upload and indexed once:
// entries are found by their file name (the last element of the name, so
// folders play no part) or by its stem (the SKU), names and stems compared
// in lower case, and a name or stem that two entries give is marked so that
// neither is used. Names never become paths. Archives with data in front, a
// ZIP64 end record or more than 10000 entries are refused before any entry is
// listed. Entries are unpacked one at a time, never past a caller's maximum.
// The upload must outlive the Zip; one caller at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::zip {
class Archive;
}

namespace cv::photoimport {

inline constexpr int64_t kMaxZipEntries = 10000;
inline constexpr int64_t kMaxCentralDir = 4 * 1024 * 1024;

class Zip {
 public:
  struct Entry {
    size_t index = 0;
    std::string name;  // the file name as stored, backslashes read as slashes
    int64_t size = 0;  // declared unpacked size
  };
  struct Found {
    const Entry* entry = nullptr;  // none when the key is not there
    bool duplicate = false;        // more than one entry gives the key
  };

  ~Zip();
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  // By the reference's file name when it has one, else by the SKU as a stem.
  Found Find(std::string_view sku, std::string_view ref) const;
  // One stem per distinct lower-cased stem, in its stored case, in byte order.
  std::vector<std::string> Stems() const;
  // The entry's bytes: ErrFileTooBig past max (the declared size is tested
  // first), ErrFileNotFound when it cannot be unpacked (a bad checksum, an
  // entry inflating past its declared size).
  Result<std::string> Read(const Entry& e, int64_t max) const;

 private:
  friend Result<std::unique_ptr<Zip>> OpenZip(const upload::ReaderAt& r, int64_t size);
  Zip() = default;
  std::unique_ptr<zip::Archive> archive_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> by_name_, by_sku_;
  std::unordered_set<std::string> dup_name_, dup_sku_;
};

// ErrUnreadableZip for an archive that fails centralDirOK, does not open or
// holds more than 10000 entries.
Result<std::unique_ptr<Zip>> OpenZip(const upload::ReaderAt& r, int64_t size);

// Whether the end record nearest the archive's end declares at most 10000
// entries and a directory of at most 4 MiB that ends exactly where the end
// record begins.
bool centralDirOK(const upload::ReaderAt& r, int64_t size);

}  // namespace cv::photoimport
