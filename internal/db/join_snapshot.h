#pragma once
// The copy of the main till's database that a joining till receives: an own
// backup, copied and redacted of what belongs to the main till alone (the
// bearer hashes of its paired tills, its cloud identity, its card-reader
// credentials and paired phone readers, its sales-mirror bookkeeping, its
// restore bookkeeping, any leftover sync bearer, its push queue), its own
// sales, no-sale openings and cleared baskets named as its sales copy names
// them. The copy lives in the
// backups folder, owner-only, until its clean-up runs; a start sweeps copies
// that a crash left behind.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::db {

class DB;

struct JoinSnapshot {
  std::string path;
  // Deletes the copy and its "-wal" and "-shm" files.
  std::function<void()> cleanup;
};

// On failure no copy remains (the own backup it was made from does).
// main_till_id: the id the main till's sales copy gives its own sales; when
// empty they stay without one. For a satellite the staff's PIN hashes stay
// behind too (all but the self-order account's): a satellite's staff sign in
// through the main till.
Result<JoinSnapshot> RedactedJoinSnapshot(DB& db, std::string_view db_path, std::string_view main_till_id = {},
                                          bool for_satellite = false);

// Deletes "join-snapshot-*.db" copies last modified 5 minutes or more ago,
// with their side files; how many went.
Result<int> SweepOrphanedJoinSnapshots(std::string_view db_path);

}  // namespace cv::db
