#pragma once
// An additional till's push of its own journal to its main till: sales in
// chunks of the stored batch size (halved on a 413, grown back after full
// pushes), a sale too large on its own held at the head of the queue, then
// no-sale openings and cleared baskets. Each kind keeps its cursor in a
// setting that moves only past what the main till accepted. Before a chunk
// of sales goes on the wire, the sent mark (syncstore/sent_mark.h) is raised
// past it; a chunk that never reached a connection leaves it. One push runs
// at a time (the caller's loop); the settings and the database hold all the
// state but a count of failed pushes in a row.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/fleet/rejoin_replay.h"

namespace cv::db {
class DB;
}

namespace cv::replication {

inline constexpr int kMaxPushBatch = 50;
inline constexpr int kMaxPostsPerPush = 16;
inline constexpr std::string_view kProblemSaleTooLarge = "sync.push_sale_too_large";
inline constexpr std::string_view kProblemPushStalled = "sync.push_stalled";
// Failed pushes in a row (a 422, a sale that cannot be read) that raise the stall.
inline constexpr int kStallAfter = 3;

// A sale of the chunk was voided or refunded here between its reading and
// its going out: nothing was sent, and the push goes again soon.
extern const Error ErrJournalChanged;  // "a sale changed as its push went out"

// The main till as the push reaches it.
struct pushPeer {
  fleet::PeerDo peer;
  std::string base;  // without a trailing "/"
  std::string bearer;
  // Stamps the contact with the main till at t; answers the time text.
  std::function<std::string(Time)> contact;
  // Asks for another push shortly (a full page went: more may wait).
  std::function<void()> wake_soon;
};

// What the push keeps between ticks.
struct pushState {
  int failures = 0;
  Time next_check{};
};
// Whether this tick asks the main till how far it holds this till's journal
// even when nothing waits: at the first tick, then within every 10 minutes
// (the test build's interval scale shortens it), and at the next tick again
// when the sales check got no answer. A main till put back from an older
// copy of its folder while this till was idle says so then.
bool takeHeldCheck(pushState& state, Time now);

struct halvingResult {
  size_t sent = 0;
  int batch = 0;
  std::optional<size_t> refused_alone;  // index of the record refused on its own
  std::optional<Error> err;
};
// Posts records [0, n) in chunks: post(from, to) sends one, after(from, to)
// follows every accepted chunk (may be empty). A 413 halves the chunk,
// rounded up, and posts again from the same record. max_posts <= 0: no limit.
halvingResult postSalesHalving(size_t n, int batch, int max_posts, const std::function<Status(size_t, size_t)>& post,
                               const std::function<Status(size_t, size_t)>& after);

// "sync.push_batch_size", 50 unless an integer of 1 to 50.
int salesPushBatchSize(const Context& ctx, db::DB& db);
// The batch size after a push: a halving sticks, a full push doubles it up to 50.
int nextPushBatchSize(int used, int returned, bool full_success);

// How far the main till's answer says it holds this till's entries of the
// kind; none from a main till that does not say.
std::optional<int64_t> heldThrough(const netaccess::Response& resp);
// Stores the cursor after entries up to through were taken: back at what the
// main till holds when that is less (it lost the rest: its folder was put
// back from an older copy), so they go again and it skips what it has. True
// when it went back.
bool storeTaken(const Context& ctx, db::DB& db, std::string_view cursor_key, std::string_view noun, int64_t through,
                std::optional<int64_t> held);

// The push's wake-up, process-wide, with room for one: the tender after every
// sale. ask_held: the round asks the main till how far it holds this till's
// journal even when nothing waits (the till link came up: a main till that
// started again may have been put back from a backup). Never blocks.
void WakePush(bool ask_held = false);
// Whether a wake since the last call asked that; the push loop takes it.
bool TakeHeldAsk();
// Takes a pending wake, waiting up to limit or until ctx ends; true when taken.
bool WaitPushWake(const Context& ctx, std::chrono::nanoseconds limit);

// check: with nothing to send, an empty batch asks what the main till holds.
void syncPushSales(const Context& ctx, db::DB& db, const pushPeer& peer, pushState& state, bool check = false);
void syncPushNoSales(const Context& ctx, db::DB& db, const pushPeer& peer, bool check = false);
void syncPushClearedBaskets(const Context& ctx, db::DB& db, const pushPeer& peer, bool check = false);

}  // namespace cv::replication
