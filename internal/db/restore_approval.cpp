/*
 * Keeps one JSON note beside the database that tells who approved the staged restore. A write
 * fills a temporary file, syncs it and renames it over the note. Taking the note waits until
 * PendingRestore finds no staged copy, then unlinks the file before parsing it, so a note that
 * does not parse is not met again at the next start.
 */
#include "internal/db/restore_approval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/db/restore.h"
#include "internal/db/restore_internal.h"
#include "internal/paths/paths.h"

namespace cv::db {

namespace {

constexpr std::string_view kApprovalNote = "restore-approval.json";

std::string notePath(std::string_view db_path) { return paths::Join({paths::Dir(db_path), kApprovalNote}); }

}  // namespace

// The result of unlink is ignored, so a missing note is no error.
void clearRestoreApproval(std::string_view db_path) { ::unlink(notePath(db_path).c_str()); }

Status WriteRestoreApproval(std::string_view db_path, const RestoreApproval& a) {
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  const std::string body = nlohmann::json{{"file", a.File},
                                          {"approver", a.Approver},
                                          {"asker", a.Asker},
                                          {"reasons", a.Reasons},
                                          {"staged_at", FormatRFC3339UTC(a.StagedAt)}}
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string target = notePath(db_path);
  // The temporary file lies in the note's own folder because rename cannot cross file systems.
  std::string tmp = paths::Join({paths::Dir(db_path), "cv-restore-approval-XXXXXX"});
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(OSError("create", tmp, errno));
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
            ::fsync(fd) == 0;
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Fail(OSError("write", target, err));
  }
  return Ok();
}

std::optional<RestoreApproval> TakeRestoreApproval(std::string_view db_path) {
  if (PendingRestore(db_path)) return std::nullopt;
  const std::string path = notePath(db_path);
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  ::unlink(path.c_str());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A missing field or one that is no string reads as "", since get would throw.
  auto str = [&](const char* k) { return j.value(k, nlohmann::json()).is_string() ? j[k].get<std::string>() : ""; };
  RestoreApproval a{.File = str("file"), .Approver = str("approver"), .Asker = str("asker")};
  for (const auto& r : j.value("reasons", nlohmann::json::array())) {
    if (r.is_string()) a.Reasons.push_back(r.get<std::string>());
  }
  if (auto at = ParseRFC3339(str("staged_at"))) a.StagedAt = at->time;
  if (a.Approver.empty()) return std::nullopt;
  return a;
}

}  // namespace cv::db
