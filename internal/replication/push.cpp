#include "internal/replication/push.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/replication/journal.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/syncstore/catch_up.h"
#include "internal/syncstore/outbox.h"
#include "internal/syncstore/sent_mark.h"
#include "internal/tilljournal/records.h"
#include "platform/http/response.h"

namespace cv::replication {

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr auto kPostLimit = 30s;
// How long a post under way as this till stops may still wait for its
// answer: within the stop's wait for its background work.
constexpr auto kStopGrace = 5s;
constexpr size_t kAnswerCap = 64 * 1024;

void store(const Context& ctx, db::DB& db, std::string_view key, std::string_view value) {
  // A lost write sends the same entries again; the main till skips them.
  if (auto st = settings::SettingsRepo(db).Set(ctx, db, key, value); !st)
    logging::L().Warnf("replication push: keep {}: {}", key, st.error());
}

std::string statusText(int status) { return fmt::format("{} {}", status, http::StatusText(status)); }

std::optional<int64_t> sentBackTo(const Context& ctx, db::DB& db) {
  std::string v = fleet::settingTrim(ctx, db, syncstore::kPushSentBackToKey);
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// The head a post of sales names, so that a main till waiting for this
// till (put back from a backup) takes it as caught up once it holds its
// journal up to there; none while a sale that main till lost (one after
// the number it sent this till back to) is gone from these books (a
// history reset moved it out): this till can no longer send it, and that
// main till's manager lets this till go, told what may be missing.
std::optional<int64_t> headToName(const Context& ctx, db::DB& db, int64_t head) {
  auto back_to = sentBackTo(ctx, db);
  if (!back_to) return head;
  auto gone = syncstore::CountOutboxGoneAfter(ctx, db, syncstore::kOutboxSale, *back_to);
  if (gone && *gone == 0) return head;
  if (!logging::HasOpenProblem(kProblemLostSalesGone)) {
    logging::L().WarnProblemf(kProblemLostSalesGone,
                              "sync push: the main till lost sales of this till that are gone from its books ({}) — "
                              "it waits for this till until a manager there lets it go",
                              gone ? fmt::format("{} entr{} of its journal", *gone, *gone == 1 ? "y" : "ies")
                                   : gone.error().message());
  }
  return std::nullopt;
}

// After a post that named head: once the main till holds this till's
// journal through it, it lost nothing more of it.
void heldThroughHead(const Context& ctx, db::DB& db, std::optional<int64_t> named, std::optional<int64_t> held) {
  if (!named || !held || *held < *named) return;
  if (sentBackTo(ctx, db)) store(ctx, db, syncstore::kPushSentBackToKey, "");
  logging::ResolveProblems(kProblemLostSalesGone);
}

// The context of one post: its own time limit, and the push's end plus a
// short grace. A post under way as the till stops still hears its answer,
// so what the main till took is recorded here as taken, and not counted as
// waiting to go (a till that cannot prove itself afterwards would count it
// so for ever).
class postContext {
 public:
  postContext(const Context& push, Context::Clock::duration limit) {
    auto [root, cancel] = WithCancel(Context::Background());
    auto [ctx, done] = WithTimeout(root, limit);
    ctx_ = ctx;
    done_ = done;
    watch_ = std::jthread([push, cancel](std::stop_token over) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::stop_callback woken(push.Token(), [&] {
        std::lock_guard g(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      // Over (stop requested) before the push ended: nothing to do.
      if (!cv.wait(lock, over, [&] { return push.Done(); })) return;
      logging::L().Infof("sync push: this till is stopping — the post under way has {}s for its answer",
                         std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count());
      cv.wait_for(lock, over, kStopGrace, [] { return false; });
      if (!over.stop_requested()) cancel();
    });
  }
  ~postContext() { done_(); }
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc done_;
  std::jthread watch_;
};

// One post of a JSON array standing for the outbox entries (after, through];
// its answer, or none. before_send, when given, runs as it goes out. A post
// of sales names the newest entry the outbox holds (head): a main till that
// waits for this till's records knows from it when it has them all.
Result<netaccess::Response> post(const Context& ctx, const pushPeer& peer, std::string_view path, std::string body,
                                 int64_t after, int64_t through, std::optional<int64_t> head = std::nullopt,
                                 std::function<Result<void>()> before_send = nullptr) {
  netaccess::Request req = netaccess::JSONPost(peer.base + std::string(path), std::move(body));
  req.before_send = std::move(before_send);
  req.headers.push_back({"X-CV-Journal-After", std::to_string(after)});
  req.headers.push_back({"X-CV-Journal-Through", std::to_string(through)});
  if (head) req.headers.push_back({"X-CV-Journal-Head", std::to_string(*head)});
  req.headers.push_back({"Authorization", "Bearer " + peer.bearer});
  req.max_response_body = kAnswerCap;
  // A push that has ended sends nothing more.
  if (auto err = ctx.Err()) return Fail(*err);
  postContext pctx(ctx, kPostLimit);
  return peer.peer(pctx.get(), req);
}

// An empty batch for (after, after]: the cursor goes back when the main till
// holds less.
// True when the main till answered.
bool checkHeld(const Context& ctx, db::DB& db, const pushPeer& peer, std::string_view path,
               std::string_view cursor_key, std::string_view noun, int64_t after,
               std::optional<int64_t> head = std::nullopt) {
  const std::optional<int64_t> named = head ? headToName(ctx, db, *head) : std::nullopt;
  auto resp = post(ctx, peer, path, "[]", after, after, named);
  if (!resp || resp->status != 200) return false;
  auto held = heldThrough(*resp);
  heldThroughHead(ctx, db, named, held);
  if (held && *held < after && storeTaken(ctx, db, cursor_key, noun, after, held) && peer.wake_soon) peer.wake_soon();
  return true;
}

void failedPush(pushState& state, std::string_view why) {
  if (++state.failures == kStallAfter) {
    logging::L().WarnProblemf(kProblemPushStalled,
                              "sync push: {} failed pushes in a row ({}) — this till's sales wait until the main "
                              "till takes them",
                              state.failures, why);
  }
}
void goodPush(pushState& state) {
  if (state.failures >= kStallAfter) logging::ResolveProblems(kProblemPushStalled);
  state.failures = 0;
}

void holdOversizedSale(const Context& ctx, db::DB& db, std::string_view sale_id, std::string_view receipt) {
  std::string held = fleet::settingTrim(ctx, db, "sync.push_held_sale");
  if (held != sale_id) store(ctx, db, "sync.push_held_sale", sale_id);
  if (held == sale_id && logging::HasOpenProblem(kProblemSaleTooLarge)) return;
  int64_t behind = std::max<int64_t>(0, fleet::countUnsentSales(ctx, db) - 1);
  logging::L().WarnProblemf(kProblemSaleTooLarge,
                            "sync push: sale {} (receipt {}) is too large for the main till to accept (HTTP 413 "
                            "for that sale alone) — it and {} later sale(s) stay on this till and are retried every "
                            "tick until the main till accepts it",
                            sale_id, receipt, behind);
}

// No-sale openings and cleared baskets: one post of at most 50 a tick.
template <class Fetch, class Record>
void pushEvents(const Context& ctx, db::DB& db, const pushPeer& peer, bool check, std::string_view kind,
                std::string_view cursor_key, std::string_view path, std::string_view noun, std::string_view what,
                const Fetch& fetch, const Record& record) {
  auto after = syncstore::OutboxCursor(ctx, db, kind, fleet::settingTrim(ctx, db, cursor_key));
  auto page = after ? fetch(*after) : decltype(fetch(0))(std::unexpected(after.error()));
  if (!page) {
    logging::L().Errorf("sync {} push: read local {}: {}", noun, what, page.error());
    return;
  }
  if (page->empty()) {
    if (check) checkHeld(ctx, db, peer, path, cursor_key, noun, *after);
    return;
  }
  ojson records = ojson::array();
  for (const auto& [seq, e] : *page) records.push_back(record(e));
  auto resp = post(ctx, peer, path, records.dump(), *after, page->back().first);
  if (!resp) {
    logging::L().Infof("sync {} push: primary unreachable ({}) — will retry", noun, resp.error());
    return;
  }
  if (resp->status != 200) {
    logging::L().Warnf("sync {} push rejected: {} — will retry", noun, statusText(resp->status));
    return;
  }
  if (storeTaken(ctx, db, cursor_key, noun, page->back().first, heldThrough(*resp)) && peer.wake_soon) {
    peer.wake_soon();
  }
  if (peer.contact) store(ctx, db, "sync.last_push_at", peer.contact(clock::Now()));
  logging::L().Infof("sync push: {} {} journaled to the primary", page->size(),
                     noun == "no-sale" ? "no-sale open(s)" : "cleared basket(s)");
}

struct pushWake {
  std::mutex mu;
  std::condition_variable_any cv;
  bool pending = false;
  bool ask_held = false;
};
pushWake& theWake() {
  static pushWake w;
  return w;
}

}  // namespace

const Error ErrJournalChanged("a sale changed as its push went out");

std::optional<int64_t> heldThrough(const netaccess::Response& resp) {
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) return std::nullopt;
  auto it = j["data"].find("held_through");
  if (it == j["data"].end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

bool storeTaken(const Context& ctx, db::DB& db, std::string_view cursor_key, std::string_view noun, int64_t through,
                std::optional<int64_t> held) {
  const bool back = held && *held < through;
  store(ctx, db, cursor_key, std::to_string(back ? *held : through));
  if (back && cursor_key == "sync.push_cursor") {
    auto was = sentBackTo(ctx, db);
    if (!was || *held < *was) store(ctx, db, syncstore::kPushSentBackToKey, std::to_string(*held));
  }
  if (back) {
    logging::L().Warnf("sync {} push: the main till holds this till's entries only up to {} of {} — sending again "
                       "from there",
                       noun, *held, through);
  }
  return back;
}

void WakePush(bool ask_held) {
  pushWake& w = theWake();
  {
    std::lock_guard lock(w.mu);
    w.pending = true;
    w.ask_held = w.ask_held || ask_held;
  }
  w.cv.notify_all();
}

bool TakeHeldAsk() {
  pushWake& w = theWake();
  std::lock_guard lock(w.mu);
  return std::exchange(w.ask_held, false);
}

bool WaitPushWake(const Context& ctx, std::chrono::nanoseconds limit) {
  pushWake& w = theWake();
  std::unique_lock lock(w.mu);
  w.cv.wait_for(lock, ctx.Token(), limit, [&] { return w.pending; });
  if (!w.pending) return false;
  w.pending = false;
  return true;
}

halvingResult postSalesHalving(size_t n, int batch, int max_posts, const std::function<Status(size_t, size_t)>& send,
                               const std::function<Status(size_t, size_t)>& after) {
  halvingResult out;
  out.batch = batch;
  size_t chunk = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(std::max(batch, 1)), n));
  int posts = 0;
  while (out.sent < n && (max_posts <= 0 || posts < max_posts)) {
    size_t from = out.sent, to = std::min(n, from + chunk);
    Status st = send(from, to);
    ++posts;
    if (st) {
      if (after) {
        if (auto a = after(from, to); !a) {
          out.err = a.error();
          return out;
        }
      }
      out.sent = to;
      continue;
    }
    if (!Is(st.error(), fleet::ErrPayloadTooLarge)) {
      out.err = st.error();
      return out;
    }
    if (to - from == 1) {
      out.refused_alone = from;
      out.batch = 1;
      return out;
    }
    size_t half = (to - from + 1) / 2;
    logging::L().Infof("sync push: main till refused {} sale(s) as too large (413) — retrying with {}", to - from,
                       half);
    chunk = half;
    out.batch = static_cast<int>(half);
  }
  return out;
}

int salesPushBatchSize(const Context& ctx, db::DB& db) {
  std::string v = fleet::settingTrim(ctx, db, "sync.push_batch_size");
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > kMaxPushBatch) return kMaxPushBatch;
  return n;
}

int nextPushBatchSize(int used, int returned, bool full_success) {
  if (returned < used) return returned;
  if (full_success && used < kMaxPushBatch) return std::min(kMaxPushBatch, used * 2);
  return used;
}

bool takeHeldCheck(pushState& state, Time now) {
  // At most ten minutes from one check to the next: the period and one beat
  // of the push loop, which the check waits for. A clock stepped back
  // postpones nothing.
  const auto every = SyncInterval(10min - 30s);
  if (now < state.next_check && state.next_check - now <= every) return false;
  state.next_check = now + every;
  return true;
}

void syncPushSales(const Context& ctx, db::DB& db, const pushPeer& peer, pushState& state, bool check) {
  auto after = syncstore::OutboxCursor(ctx, db, syncstore::kOutboxSale, fleet::settingTrim(ctx, db, "sync.push_cursor"));
  if (!after) return failedPush(state, after.error().message());
  const int batch = salesPushBatchSize(ctx, db);
  auto entries = syncstore::OutboxSalesAfter(ctx, db, *after, batch);
  if (!entries) return;
  auto head = syncstore::OutboxHead(ctx, db, syncstore::kOutboxSale);
  if (!head) return failedPush(state, head.error().message());
  if (entries->empty()) {
    // A check the main till did not answer (it was down, as for a restore)
    // is due again at the next tick.
    if (check && !checkHeld(ctx, db, peer, "/api/sync/sales", "sync.push_cursor", "sales", *after, *head)) {
      state.next_check = {};
    }
    return;
  }
  // A sale voided after its push comes again in its new state; a sale gone
  // from the books (a history reset) is passed over.
  std::vector<ojson> records;
  std::vector<int64_t> seqs;
  for (const auto& e : *entries) {
    if (e.ReceiptNo.empty()) continue;
    auto rec = tilljournal::SaleRecord(ctx, db, e.ReceiptNo);
    if (!rec) return failedPush(state, fmt::format("sale {} cannot be read", e.ReceiptNo));
    if (!*rec) continue;
    records.push_back(std::move(**rec));
    seqs.push_back(e.Seq);
  }
  const int64_t last_seq = entries->back().Seq;
  if (records.empty()) return store(ctx, db, "sync.push_cursor", std::to_string(last_seq));
  std::string held = fleet::settingTrim(ctx, db, "sync.push_held_sale");
  const std::optional<int64_t> named_head = headToName(ctx, db, *head);
  bool contacted = false;
  auto field = [&](size_t i, const char* key) { return records[i]["sale"].value(key, std::string()); };

  int last_status = 0;
  std::optional<int64_t> held_through;
  bool went_back = false;
  // The last chunk also passes the gone sales after it.
  auto through = [&](size_t to) { return to == records.size() ? last_seq : seqs[to - 1]; };
  // As a chunk goes out, on the connection that carries it: its sales still
  // stand as read (a void or refund made since goes with them, a push
  // later), and the mark says they left, so none is voided or refunded here
  // alone from then on, whatever becomes of the answer.
  auto going = [&](size_t from, size_t to) -> Status {
    auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
      for (size_t i = from; i < to; ++i) {
        auto same = journalUnchanged(ctx, tx, records[i]);
        if (!same) return Fail(same.error());
        if (!*same) return Fail(ErrJournalChanged);
      }
      return syncstore::MarkSentThrough(ctx, tx, through(to));
    });
    // Unrecorded, they do not go: a void here could not tell they had.
    if (!st && !Is(st.error(), ErrJournalChanged)) {
      logging::L().Warnf("sync push: the sales stay on this till until it can record that they went: {}", st.error());
    }
    return st;
  };
  auto send = [&](size_t from, size_t to) -> Status {
    std::string body = "[";
    for (size_t i = from; i < to; ++i) body += (i > from ? "," : "") + records[i].dump();
    body += "]";
    auto resp = post(ctx, peer, "/api/sync/sales", std::move(body), from == 0 ? *after : seqs[from - 1], through(to),
                     named_head, [&going, from, to] { return going(from, to); });
    if (!resp && Is(resp.error(), ErrJournalChanged)) {
      logging::L().Infof("sync push: a sale changed as it was about to go — it goes again as it stands now");
      if (peer.wake_soon) peer.wake_soon();
      return Fail(resp.error());
    }
    if (!resp) {
      logging::L().Infof("sync push: primary unreachable ({}) — will retry", resp.error());
      return Fail(resp.error());
    }
    const int status = resp->status;
    last_status = status;
    held_through = heldThrough(*resp);
    if (status == 200) {
      heldThroughHead(ctx, db, named_head, held_through);
      return Ok();
    }
    if (status == 413) {
      return Fail(Errorw(fmt::format("{}: {} for {} sale(s)", fleet::ErrPayloadTooLarge, statusText(413), to - from),
                         {fleet::ErrPayloadTooLarge}));
    }
    logging::L().Errorf("sync push rejected: {}", statusText(status));
    return Fail(Error("sync push rejected: " + statusText(status)));
  };
  auto after_batch = [&](size_t from, size_t to) -> Status {
    if (!contacted && peer.contact) {
      contacted = true;
      store(ctx, db, "sync.last_push_at", peer.contact(clock::Now()));
    }
    FaultPoint("push.after_accept_before_cursor");
    // Recorded also as the till stops: the main till took them.
    went_back = storeTaken(Context::Background(), db, "sync.push_cursor", "sales", through(to), held_through);
    if (!held.empty()) {
      for (size_t i = from; i < to; ++i) {
        if (field(i, "id") != held) continue;
        store(ctx, db, "sync.push_held_sale", "");
        logging::ResolveProblems(kProblemSaleTooLarge);
        held.clear();
        break;
      }
    }
    // What went back goes again at the next push, soon.
    if (went_back) return Fail(Error("the main till holds less than this till sent"));
    return Ok();
  };
  halvingResult r = postSalesHalving(records.size(), batch, kMaxPostsPerPush, send, after_batch);
  if (r.refused_alone) holdOversizedSale(ctx, db, field(*r.refused_alone, "id"), field(*r.refused_alone, "receipt_no"));
  const bool full = !r.err && !r.refused_alone && r.sent == records.size();
  if (int next = nextPushBatchSize(batch, r.batch, full); next != batch) {
    store(ctx, db, "sync.push_batch_size", std::to_string(next));
  }
  if (r.err && last_status == 422) failedPush(state, "the main till could not apply a sale");
  if (r.err && last_status == 507) failedPush(state, "the main till's disk is full");
  if (check && last_status == 0) state.next_check = {};
  if (went_back) {
    goodPush(state);
    if (peer.wake_soon) peer.wake_soon();
    return;
  }
  if (!full) return;
  goodPush(state);
  // A full page: more may wait behind it.
  if (entries->size() == static_cast<size_t>(batch) && peer.wake_soon) peer.wake_soon();
  logging::L().Infof("sync push: {} sale(s) journaled to the primary", r.sent);
}

void syncPushNoSales(const Context& ctx, db::DB& db, const pushPeer& peer, bool check) {
  pushEvents(
      ctx, db, peer, check, syncstore::kOutboxNoSale, "sync.no_sale_push_cursor", "/api/sync/no-sales", "no-sale",
      "opens",
      [&](int64_t after) { return syncstore::OutboxNoSalesAfter(ctx, db, after, kMaxPushBatch); },
      [](const reports::NoSaleEvent& e) { return tilljournal::NoSaleRecord(e); });
}

void syncPushClearedBaskets(const Context& ctx, db::DB& db, const pushPeer& peer, bool check) {
  pushEvents(
      ctx, db, peer, check, syncstore::kOutboxClearedBasket, "sync.cleared_basket_push_cursor",
      "/api/sync/cleared-baskets", "cleared-basket", "clears",
      [&](int64_t after) { return syncstore::OutboxClearedBasketsAfter(ctx, db, after, kMaxPushBatch); },
      [](const reports::ClearedBasket& b) { return tilljournal::ClearedBasketRecord(b); });
}

}  // namespace cv::replication
