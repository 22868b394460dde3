#pragma once
// The off-site backup screens: the status card in the settings page's Backups
// section (the owner's choice of a key copy in the cloud, a new key or the
// saved one when this till lacks the shop's key, a copy now), the key page
// that shows, prints and downloads the paper code, the cloud restore screens
// (the shop's cloud backups, the progress of a restore or key link, the saved
// key during a run, cancel), the home page's next step and the status bar's
// backup copy reminder. Every key action and every start asks a manager's PIN,
// also of a manager; no answer that carries a code, or asks for one, is kept
// by a cache.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::backups {

// The message key of an off-site error code; "backup.cloud.err.other" for a
// code without a row.
std::string_view offsiteErrKey(std::string_view code);
// The code the screens show for a failed call of the off-site service.
std::string offsiteErrCode(const Error& err);
// The paper code as receipt lines of at most 40 characters, broken only
// between groups (the dash at a break dropped).
std::vector<std::string> keyPrintLines(std::string_view code);

void registerOffsiteBackup(auth::Router& router, const Deps& deps);

// The copy reminder's three cases.
bool offsiteFailingLong(const Context& ctx, const Deps& deps, Time now);
bool offsiteKeyUnasked(const Context& ctx, const Deps& deps);
bool backupCopyDue(const Context& ctx, const Deps& deps, Time now);

void registerBackupCopyChip(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::backups
