#pragma once
// Joining a shop as an additional till, in two halves across a restart. While
// the server runs, the joining flow streams the main till's redacted snapshot
// into "restore-pending.db" and writes "replica-identity.json" beside the
// database: who this till is in the shop and how it reaches the main till.
// At the next start, once the staged database is swapped in and opened, the
// identity is applied to it: the till's own link settings, its own rows
// (under its id or a former one) as its own again, fresh push
// cursors, none of the main till's cloud identity or sessions, no local
// sealing key (the main till's is fetched on first use), and the file goes.
// Applying is repeatable: a start that failed part-way applies it all again.
//
// Both files hold the bearer, so both are owner-only.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::fleet {

struct ReplicaIdentity {
  std::string PrimaryURL;
  std::string TillID;
  std::string Bearer;
  std::string ReceiptPrefix;
  std::string TillName;
  std::string DeviceID;    // "till-" + 32 hex digits; may be empty
  std::string RegisterID;  // may be empty
  std::string TillRole;    // may be empty
  std::string PrimaryCertPin;
  // The ids this till had in the shop before: what the main till holds of
  // its own under them comes back as its own.
  std::vector<std::string> FormerTillIDs;
  bool operator==(const ReplicaIdentity&) const = default;
};

// "<folder of the database>/replica-identity.json".
std::string ReplicaIdentityPath(std::string_view db_path);
// "<folder of the database>/restore-pending.db".
std::string RestorePendingPath(std::string_view db_path);

// Reads the next bytes into buf: how many (0 at the end), or the failure.
using ByteReader = std::function<Result<size_t>(std::span<char> buf)>;

// Writes the whole stream to "restore-pending.db" (0600). A failed stream
// leaves no file. Drops an earlier restore's refusal marker.
Status StageRestoreFromReader(std::string_view db_path, const ByteReader& read);

// The same, for bytes that arrive piece by piece: "restore-pending.db" is
// made by Open, written by Write and kept by Finish; a staging dropped
// before Finish removes its file.
class RestoreStaging {
 public:
  static Result<RestoreStaging> Open(std::string_view db_path);
  RestoreStaging(RestoreStaging&& o) noexcept;
  RestoreStaging& operator=(RestoreStaging&&) = delete;
  ~RestoreStaging();
  Status Write(std::string_view bytes);
  Status Finish();

 private:
  RestoreStaging(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void drop();
  int fd_ = -1;
  std::string path_;
};
// Writes the identity file (0600), replacing an earlier one.
Status StageReplicaIdentity(std::string_view db_path, const ReplicaIdentity& id);
// Removes both staged files; missing ones are no failure; both are tried.
Status UnstageJoin(std::string_view db_path);

// Applies a staged identity to the live database; false when there is none.
// key_path is the local sealing key file, removed with the default key store.
Result<bool> ApplyReplicaIdentity(db::DB& db, std::string_view db_path, std::string_view key_path);

// The identity file's JSON form and back (unknown keys ignored).
std::string encodeReplicaIdentity(const ReplicaIdentity& id);
Result<ReplicaIdentity> decodeReplicaIdentity(std::string_view json);

}  // namespace cv::fleet
