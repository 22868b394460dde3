#pragma once
// Staged catalogue uploads and commit reservations. A catalogue import runs in
// two requests: the preview keeps a copy of the uploaded file and hands the page
// an id for it, and the commit takes the copy back by that id instead of the
// file being sent again. Reservations let at most one commit per key run at a
// time (a double press of Import, two operators importing one file).
//
// Both are process-wide and kept in memory only, each behind its own lock; no
// operation holds both, and none holds one while copying or hashing. Staged
// copies are owner-only files "cv-import-stage-*.upload" in the system's
// temporary folder; the housekeeping sweep removes any left behind by a crash.
// Safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::importstage {

// The most an upload may hold to be staged (1 GiB).
inline constexpr int64_t kStagingCap = 1073741824;
// Entries older than this are swept by the next staging.
inline constexpr std::chrono::minutes kStagedMaxAge{60};
// A reservation not refreshed for longer than this lapses at the next reservation.
inline constexpr std::chrono::minutes kReservationLapse{2};

// Copies the whole upload into a new staged file bound to owner (compared byte
// for byte, never interpreted) and returns its id: 32 lower-case hex digits
// from the cryptographic random source. On error no file and no entry remain.
// Sweeps entries staged more than an hour ago, deleting their files. Leaves
// the upload at its end.
Result<std::string> stageCatalogUploadFor(upload::ReadSeeker& upload, std::string_view owner);

// The same for an upload the request already holds in a file of its own, an
// owner-only file in the temporary folder (a multipart form's spilled part)
// that upload reads: the staged copy is another name of that file, so nothing
// is copied and the file outlives the request's name for it. Where no such
// name can be made (the folders on different file systems, a file system
// without hard links) the upload is copied as above.
Result<std::string> stageCatalogUploadFileFor(const std::string& file, upload::ReadSeeker& upload,
                                              std::string_view owner);

// The staged file's path, removed from the registry: the caller owns the file
// from here (deletes it or restages it). Nothing, and no change, for an id that
// is unknown, already taken, swept, or staged for another owner.
std::optional<std::string> takeStagedCatalogUploadFor(std::string_view id, std::string_view owner);

// Hands a taken file back under id and owner with a fresh hour.
void restageCatalogUploadFor(std::string_view id, std::string path, std::string_view owner);

// Takes the entry and deletes its file; nothing for an entry it cannot take.
void discardStagedCatalogUploadFor(std::string_view id, std::string_view owner);

// Takes every entry and deletes its file, for a program that stops: what it
// staged cannot be committed once it starts again. Files already taken stay
// with their callers. Returns how many it deleted.
size_t discardAllStagedCatalogUploads();

// A held commit reservation. Only the reservation that holds a key can
// release it, so a commit that lost its key to the lapse cannot free the key
// of the commit that came next. Releases itself when destroyed.
class CommitReservation {
 public:
  CommitReservation(CommitReservation&& other) noexcept;
  CommitReservation& operator=(CommitReservation&& other) noexcept;
  CommitReservation(const CommitReservation&) = delete;
  CommitReservation& operator=(const CommitReservation&) = delete;
  ~CommitReservation();

  // Keeps the key from lapsing for another two minutes; a commit that may run
  // longer calls it as it goes. False once the key lapsed and this commit must
  // stop, since another may now hold it.
  [[nodiscard]] bool Refresh();
  const std::string& key() const { return key_; }

 private:
  friend std::optional<CommitReservation> reserveImportCommit(std::string_view key);
  friend void releaseImportCommit(CommitReservation& reservation);
  CommitReservation(std::string key, uint64_t token) : key_(std::move(key)), token_(token) {}
  std::string key_;
  uint64_t token_ = 0;  // 0 once released
};

// The reservation of key, or nothing while another commit holds it. First
// drops every reservation not refreshed in the last two minutes.
std::optional<CommitReservation> reserveImportCommit(std::string_view key);
// Frees the key when this reservation still holds it; idempotent.
void releaseImportCommit(CommitReservation& reservation);

// The lower-case hex SHA-256 of the upload's whole content, the upload left at
// its start. Errors read "seek upload to hash: %w", "hash upload: %w" or
// "seek upload after hash: %w".
Result<std::string> hashImportUpload(upload::ReadSeeker& upload);

}  // namespace cv::importstage
