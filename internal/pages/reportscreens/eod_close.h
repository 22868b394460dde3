#pragma once
// The end-of-day close of this till, whose report is the Z report: the
// figures of everything recorded since the previous close up to a mark the
// close takes under the database's write lock for a moment, read from a
// snapshot of the books at that mark while the till goes on selling (what
// is committed after the mark falls into the next window), archived as JSON
// under a new Z number, audited and printed on the receipt printer. One
// close per business day.
//
// generateEOD is safe from any thread: two closes at once end with one
// archived and the other not created. The clock below is replaced by tests
// only, before any close runs.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/reports/eod_report.h"
#include "internal/reports/windows.h"
#include "internal/pages/stored_setting.h"

namespace cv::db {
class Querier;
}
namespace cv::reports {
class ReportsRepo;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::reportscreens {


// The close's only view of time: the current time and the wait until a
// wall-clock time (waitUntilWall over Now unless replaced).
struct eodClockFuncs {
  std::function<Time()> Now;
  std::function<Status(const Context&, Time)> WaitUntil;
};
eodClockFuncs& eodClock();

// Returns once eodClock().Now() is not before t, sleeping the time left (at
// least a millisecond) between looks; the context's error when it ends first.
Status waitUntilWall(const Context& ctx, Time t);

// t cut to the whole second, plus one second: the end of the window of a
// close made at t, so that it lies after every sale committed before it.
Time zCloseBound(Time t);

// "reports.eod_window_floor" (UTC "2024-05-01 22:00:00"); Time{} when absent
// or unreadable.
Time eodWindowFloor(const Context& ctx, const Deps& deps);
// Where the next close window starts, and what starts it.
struct eodWindowStart {
  Time From;  // Time{} when there is neither a close nor a floor
  // The floor starts it, later than any close: where this till's books began
  // at a join or a promotion, which is no day close of this till's.
  bool ByFloor = false;
  // When the floor is a join's: where the rows the join carried end
  // ("reports.eod_window_rows", written with the floor), which bound the
  // window in its place.
  std::optional<reports::JoinRows> JoinRows;
};
Result<eodWindowStart> eodWindowStartOf(const Context& ctx, const Deps& deps, const reports::ReportsRepo& repo);

// Whose records this till's X and Z count: its own alone while it follows a
// main till (the main till's books, which a join copied in, are the main
// till's trade), else every record its books hold. A failed read counts the
// till's own alone, the narrower answer. Given the window's start, a window
// a join's floor starts counts only what the till wrote after the join.
reports::WindowBooks eodWindowBooks(const Context& ctx, const Deps& deps, const eodWindowStart& start = {});

// The report of [from, to) over books: the summary, its tax bands and its
// payment methods by rate, From (unless from is Time{}) and To as local RFC
// 3339.
Result<reports::EODReport> readEODWindow(const Context& ctx, db::Querier& q, const reports::ReportsRepo& repo,
                                         Time from, Time to, reports::WindowBooks books);

// Adds the fiscal device's figures of the window ("okc" receipts and the
// till's tenders through the device) in the Turkish fiscal-device market
// only; a read error is logged and the report goes on without them.
// Over books, as the window's own figures are read.
void attachEODFiscalDevice(const Context& ctx, const Deps& deps, db::Querier& q, reports::EODReport& report, Time from,
                           Time to, const reports::WindowBooks& books = reports::WindowBooks::kAll);

// Local midnight at the start of a's date and local midnight after b's date
// (a day of 23 or 25 hours stays whole).
std::pair<Time, Time> localDayWindow(Time a, Time b);

// "reports.business_day_start"; midnight when unset or unreadable.
reports::BusinessDayStart eodBusinessDayStart(const Context& ctx, const Deps& deps);
// The business day of t as "YYYY-MM-DD": its local date after moving its
// local time back by the business day's start.
std::string eodBusinessDate(Time t, reports::BusinessDayStart start);
// Whether the latest close (none: false) belongs to t's business day; the
// close's own time counts one second back, so a close at midnight counts to
// the day that ended.
bool eodDoneToday(std::optional<Time> latest, Time t, reports::BusinessDayStart start = {});

// Whether this business day has its close already (as a close now would
// find and refuse): the tab says so before anyone is asked to close.
Result<bool> eodClosedToday(const Context& ctx, const Deps& deps);

// The display name of the user, else the id unchanged.
std::string eodActorName(const Context& ctx, const Deps& deps, std::string_view user_id);

// How long a close waits for the write lock it takes its mark under (the
// lock is let go as soon as the mark is taken).
std::chrono::milliseconds eodLockAcquireBound();
void setEODLockAcquireBoundForTest(std::chrono::milliseconds bound);

// What one close archived.
struct eodClosed {
  int64_t ZNumber = 0;  // 0 when the archive could not be read back
  int64_t Net = 0;
  // The tills whose records the Z may lack (they had not caught up), by name.
  std::vector<std::string> NotCaughtUp;
};

// One close. blocked_actor is the signed-in user whose own role did not allow
// it, when a manager's PIN approved (actor is then the manager); else empty.
// The close archived; none: this business day is closed already (or the
// period is archived), and nothing else happened; an error: nothing was
// archived.
Result<std::optional<eodClosed>> generateEOD(const Context& ctx, const Deps& deps, std::string_view actor,
                                             std::string_view blocked_actor, std::string_view annotation);

}  // namespace cv::pages::reportscreens
