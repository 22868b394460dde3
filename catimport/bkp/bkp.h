#pragma once
// Another till product's backup file read as a catalogue file. The file is a
// ZIP archive with that product's SQLite database ("backup.db"), its metadata
// ("meta.inf", which may declare checksums of the database) and, optionally,
// an archive of product pictures ("documents.zip"). Only those three entries
// at the archive's root are read, by their exact names; every other entry is
// ignored and nothing is ever written under a name the archive gives.
//
// Everything the archive declares is distrusted: declared sizes are tested
// before anything is read, every read stops at the entry's declared size and
// checks its CRC-32, the database is checked against the metadata's
// checksums, and only then opened, read-only, on a connection of its own. The
// database and the picture archive are copied to owner-only temporary files
// ("cv-bkp-*.db", "cv-bkp-docs-*.zip" in the system's temporary folder),
// which are gone again when ParseBkp returns, on every path.
//
// One call owns all its state; calls for different uploads may run at once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "catimport/importparse/import_item.h"
#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::bkp {

// The format id of the results.
inline constexpr std::string_view kFormat = "speedy-kasse";

// The most each entry may declare unpacked.
inline constexpr int64_t kMaxDatabaseBytes = 1073741824;   // "backup.db", 1 GiB
inline constexpr int64_t kMaxMetaBytes = 209715200;        // "meta.inf", 200 MiB
inline constexpr int64_t kMaxDocumentsBytes = 536870912;   // "documents.zip", 512 MiB
inline constexpr int64_t kMaxPictureBytes = 10485760;      // one picture, 10 MiB
inline constexpr int64_t kMaxPicturesBytes = 209715200;    // the pictures of one file together, 200 MiB
// The most entries the backup archive or its picture archive may list.
inline constexpr int64_t kMaxEntries = 100000;

// The fixed errors, told apart by cv::Is.
// "bkp: backup.db and/or meta.inf missing from archive"
extern const Error ErrBkpMissingEntries;
// "bkp: archive entry declares an uncompressed size that is too large"
extern const Error ErrBkpEntryTooLarge;
// "bkp: meta.inf is not valid JSON"
extern const Error ErrBkpMetaInvalid;
// "bkp: backup.db checksum recorded in meta.inf does not match the archive contents"
extern const Error ErrBkpChecksum;

// Reads the backup archive in bytes [0, size) of upload into out: one item
// per product, in the database's rowid order, prices with this many decimals,
// and, when item_numbers_as_barcodes is set, item numbers turned into
// barcodes of the enabled symbologies. Products that are not to be imported
// stay in the list with their issue code. Faults of single values and
// pictures never fail the call. On error out is left empty; besides the fixed
// errors: "open zip: ...", "read meta.inf: ...", "bkp: backup.db is not a
// file (...)", "create temp file for backup.db: ...", "write temp backup.db:
// ...", "close temp backup.db: ...", "open backup.db: ...", "read Products
// table: ...".
Status ParseBkp(const upload::ReaderAt& upload, int64_t size, int decimals, std::span<const std::string> enabled,
                bool item_numbers_as_barcodes, importparse::ParseResult& out);

}  // namespace cv::bkp
