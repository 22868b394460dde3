#pragma once
// The pieces of the backup-archive reader, shared with its tests only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catimport/upload/upload.h"
#include "catimport/zip/zip.h"
#include "internal/base/error.h"

namespace cv::bkp {

// The deepest nesting of arrays and objects read in "meta.inf".
inline constexpr int kMaxMetaDepth = 512;

struct bkpChecksumEntry {
  std::string name;  // untrimmed
  std::string hash;  // untrimmed
  bool operator==(const bkpChecksumEntry&) const = default;
};

// Every object of the JSON text, at any depth, that names a file ("name",
// "file" or "path", the first that is a string not blank) and a hash
// ("sha256", "checksum" or "hash", likewise); an object's own entry comes
// before those of its members. Fails with the JSON reader's message.
Result<std::vector<bkpChecksumEntry>> findBkpChecksumEntries(std::string_view json);

// Checks the digests of "backup.db" (lower-case hex) against every checksum
// entry of meta.inf that names it: ErrBkpChecksum on a mismatch, and
// ErrBkpMetaInvalid (with the reader's message) for a text that is not JSON.
// Hashes of a length that is no digest computed here are logged and skipped.
Status validateBkpMeta(std::string_view meta, std::string_view sha256_hex, std::string_view crc32_hex);

// "\" as "/", one leading "/" dropped, lower-cased.
std::string normalizeBkpArchivePath(std::string_view path);

// The words of the text joined by single spaces.
std::string collapseWhitespace(std::string_view text);

// The price of the trimmed text in minor units.
Result<int64_t> parseBkpSalesPrice(std::string_view text, int decimals);

// A new owner-only file in the system's temporary folder, made exclusively as
// prefix, a random text and suffix; closed and deleted when dropped.
class TempFile {
 public:
  static Result<std::unique_ptr<TempFile>> Create(std::string_view prefix, std::string_view suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // Writes all of data.
  Status Write(std::string_view data);
  // Closes the descriptor; the file stays until the object is dropped.
  Status Close();

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// The entries of "documents.zip", read from a temporary copy, by normalised
// name (a later entry wins) and by the last element of it (the first wins).
// Only entries that are files are indexed. The copy goes with the index.
struct bkpDocsIndex {
  std::unique_ptr<TempFile> tmp;
  std::unique_ptr<upload::FileUpload> file;
  std::unique_ptr<zip::Archive> archive;
  std::unordered_map<std::string, size_t> byNorm;
  std::unordered_map<std::string, size_t> byBase;
};

// Copies the entry out of the backup archive and indexes it. Errors: "bkp:
// documents.zip is not a file (...)", ErrBkpEntryTooLarge,
// "create temp file for documents.zip: ...", "write temp documents.zip: ...",
// "close temp documents.zip: ...", "reopen temp documents.zip: ...", "parse documents.zip: ...".
Result<std::unique_ptr<bkpDocsIndex>> openBkpDocsIndex(const zip::Archive& archive, size_t entry);

struct bkpImage {
  std::string data;
  std::string issue;  // "", "unresolved" or "too_large"
  std::string raw;    // the path, when there is an issue
};
// The picture at a product's (trimmed) path; index may be null.
bkpImage resolveBkpImage(const bkpDocsIndex* index, std::string_view path);

}  // namespace cv::bkp
