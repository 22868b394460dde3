#pragma once
// Who approved the restore that is staged, kept beside the database as
// "restore-approval.json" (owner-only) until the next start, which records it
// in the restored database's own audit: the live database's record of the
// approval is set aside with it. Staging another copy withdraws the note.
// Safe from any thread; the note is replaced whole.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {

struct RestoreApproval {
  std::string File;      // the backup staged
  std::string Approver;  // whose PIN approved it
  std::string Asker;     // the signed-in user when someone else approved; "" otherwise
  std::vector<std::string> Reasons;  // what made it need more than the backup right
  Time StagedAt{};
};

Status WriteRestoreApproval(std::string_view db_path, const RestoreApproval& a);
// The note, removed, once nothing is staged any more (the restore applied,
// refused or withdrawn); nothing while a copy still waits or when there is
// no note (or none that reads).
std::optional<RestoreApproval> TakeRestoreApproval(std::string_view db_path);

}  // namespace cv::db
