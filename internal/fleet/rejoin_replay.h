#pragma once
// What a till that already followed a main till still holds of its own
// journal (sales, no-sale drawer opens, cleared baskets and day closes the
// old main till never accepted) goes to the new main till before a join wipes the local
// database: during the join, and once more at the start that applies a
// staged join. The push cursors are read, never moved, and the new main
// till skips what it already holds; the one write is the sent mark, raised
// past the whole outbox before anything goes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/netaccess/http.h"
#include "internal/syncstore/catch_up.h"

namespace cv::fleet {

// The setting of a staged join the last start held back: the number of this
// till's sales it could not deliver. Gone once the join applies or is discarded.
inline constexpr std::string_view kStagedJoinHeldKey = "join.staged_held";

// "payload too large": the main till answered 413.
extern const Error ErrPayloadTooLarge;
// "the main till could not apply an entry": it answered 422, having applied
// the entries of the post before that one.
extern const Error ErrEntryNotApplied;

// One request to the new main till and its whole answer.
using PeerDo = std::function<Result<netaccess::Response>(const Context&, netaccess::Request&)>;

// The setting trimmed; "" when missing or unreadable.
std::string settingTrim(const Context& ctx, db::DB& db, std::string_view key);
// Whether this till follows a main till ("sync.primary_url" set).
bool isJoinedTill(const Context& ctx, db::DB& db);
// Day closes the cloud has not acknowledged, while the till sends its
// reports there ("store.report_retention_mode" "cloud" or "both"); else 0.
Result<int64_t> rejoinUnsentDayCloses(const Context& ctx, db::DB& db);
// This till's own completed sales after "sync.push_cursor"; 0 (and a WARN)
// when they cannot be counted.
int64_t countUnsentSales(const Context& ctx, db::DB& db);

struct replayCounts {
  int64_t sales = 0, no_sales = 0, cleared_baskets = 0;
  // Of the sales, those the new main till holds for review: they are in its
  // quarantine for a manager (as a push's are), so they count as sent.
  int64_t held = 0;
  int64_t day_closes = 0;
  bool operator==(const replayCounts&) const = default;
};
// The counts accepted before an error come back with it.
struct replayResult {
  replayCounts sent;
  std::optional<Error> err;
  int64_t unsent_sales = 0;     // with an error: the sales it set out to send and did not
  std::string refused_receipt;  // the sale the new main till could not take, when that stopped it
};

// Sales (in posts of at most 50, halved on 413), then no-sale opens, then
// cleared baskets, to base + "/api/sync/sales", "/no-sales" and
// "/cleared-baskets" with the new bearer, each record as the push sends it
// (tilljournal), then, as the push sends them, the day closes
// ("/closes"), to a main till that keeps them. Entries made on a restored copy
// take the new register id. A main till of another pin (main_pin) than the
// one this till followed gets every own sale of the last 31 days again (it
// was promoted from a copy that may lag).
//
// A main till that says what it holds of this till (held, from its enrol
// answer) gets each kind from the push cursor or from its own mark of this
// till's outbox, whichever is earlier, the whole outbox when it does not
// know this till's id, and this till's rows from before its last join (its
// snapshot brought them back, no outbox lists them) made since a day before
// its newest record of this till, all of them when it holds none: put back
// from a backup, it may have lost any of them. Then, to such a main till or
// one of another pin, once everything it may lack is there, a post that
// names the outbox's newest entry: it waits for this till's records until
// then. A till that cannot send it all (entries whose rows are gone from
// its books, or its books put back from its own backup) says nothing of
// the kind, and that main till's manager lets it go.
replayResult replayUnsentJournal(const Context& ctx, db::DB& db, const PeerDo& peer, std::string_view base,
                                 std::string_view bearer, std::string_view register_id,
                                 std::string_view main_pin = {},
                                 const std::optional<syncstore::JournalHeld>& held = std::nullopt);

// One post of a JSON array; answers how many entries the main till holds
// for review. 413 is ErrPayloadTooLarge, 422 ErrEntryNotApplied. head, when
// given, names the newest entry of this till's outbox that the replay sent
// with this post and those before it.
Result<int64_t> postJournal(const Context& ctx, const PeerDo& peer, std::string_view url, std::string_view bearer,
                            const std::string& records_json, std::optional<int64_t> head = std::nullopt);

// The releases of holds this till owes its main till, sent to base with the
// bearer of a new enrolment: the main till takes them for the holds it
// keeps under the id this till proved it had. Those it confirms are paid
// here; the rest stay owed, and the join's swap carries them into the new
// books. How many are still owed; failures are logged.
size_t sendOwedReleases(const Context& ctx, db::DB& db, const PeerDo& peer, std::string_view base,
                        std::string_view bearer);

// The join error of a replay that failed: the sale the new main till could
// not take when that stopped it, else how many sales were not sent (at least
// unsent, the own sales after the push cursor).
Error rejoinReplayError(const replayResult& r, int64_t unsent);

// The exchange through a pinned client that accepts only that pin (60 s).
PeerDo pinnedPeer(std::string pin);

// The staged join's identity file names the new main till, its pin and the
// bearer: the latest unsent journal goes there. Nothing staged: nothing to do.
replayResult replayStagedJoin(const Context& ctx, db::DB& db, std::string_view db_path,
                              const std::function<PeerDo(std::string pin)>& peer_for = nullptr);

struct stagedJoinReplay {
  bool staged = false;   // a staged join and its identity wait
  int64_t unsent = 0;    // own sales not yet at a main till, counted first
  std::optional<Error> err;
  replayCounts sent;
};
// The start's replay, within 30 s, before the staged join is applied; the
// caller decides what a failure means for the join.
stagedJoinReplay ReplayStagedJoinAtStart(const Context& ctx, db::DB& db, std::string_view db_path,
                                         const std::function<PeerDo(std::string pin)>& peer_for = nullptr);

}  // namespace cv::fleet
