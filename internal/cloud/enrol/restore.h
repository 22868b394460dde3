#pragma once
// A till's data travels: restored onto a fresh install, or the whole data
// folder copied to another machine. At every start the install marker in the
// data folder ("secrets/install-id") is compared with the install id in the
// database, and a keyed tag of the machine with the one the folder last ran
// on. A restored till leaves its cloud identity (it must connect again); a
// copied additional till leaves its main till; a main till owes a jump of
// its receipt and Z numbers. Nothing is guessed: a marker or tag that cannot
// be read leaves everything for the next start. Also the mark that the
// shop's owner replaced this till by another device.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll {

// The creation time (RFC 3339) of this till's newest own journal entry; empty when none.
using NewestJournal = std::function<Result<std::string>(const Context&)>;
// Records that receipt and Z numbers owe a jump under the token at the next start.
using OweJump = std::function<Status(std::string_view token)>;

// Runs once at boot, before the enrolment starts; cfg may be absent, so may
// the hooks. True when the database was found restored onto a new install.
bool CheckRestoredInstall(const Context& ctx, const config::Config* cfg, Settings& settings,
                          const NewestJournal& newest, const OweJump& owe);

bool RestoredState(const Context& ctx, Settings* settings);
// (restored receipt prefix or empty, "sync.restored_since"), for the replay at a re-join.
std::pair<std::string, std::string> RestoredCopyMarks(const Context& ctx, Settings* settings);

struct Replacement {
  std::string By, At;
  bool Replaced = false;
};
Replacement ReplacedState(const Context& ctx, Settings* settings);

}  // namespace cv::enroll
