#pragma once
// The till's own backups on screen: make one now, delete one, how many days
// they are kept, download or copy one off the till, restore one (after a
// fresh safety backup, with a manager's PIN every time), bring one in by
// upload and restart to apply a staged restore. Routes under "/api/backup/";
// every act leaves an audit row "backup"/"-".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

#include "platform/template/value.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::backups {


struct backupUIRow {
  std::string Name;
  std::string Size;  // "12.3 MB"
  std::string Date;  // local time, the locale's date and time
  bool Newest = false;
};

// The Backups card's rows, newest first; empty when the folder cannot be listed.
std::vector<backupUIRow> listBackupsForUI(const Deps& deps, std::string_view locale);
// "1024 MB" below 1 GiB, else "1.0 GB".
std::string formatBackupBytes(int64_t bytes);
// The largest upload this till accepts, from the free space of the backups
// folder's disk; 0 when the disk is too full. Replaceable for tests.
std::function<int64_t(const std::string& backups_dir)>& backupUploadCap();
// The message key for a copy that could not be written, by its errno.
std::string_view backupSaveFailureKey(int err);
// The message key for a backup on demand that could not be made: a full disk
// and a folder the till may not write name their cause.
std::string_view backupNowFailureKey(const Error& err);
// "marketplace.store_id", else the configured store id; trimmed, may be empty.
std::string backupLiveStoreID(const Context& ctx, const Deps& deps);

// The Backups card's data for the settings page: the rows, the staged and
// the refused restore, whether the signed-in user manages backups.
tmpl::Value backupCardValue(const Deps& deps, http::Request& r, std::string_view locale);

void registerBackupAPI(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::backups
