#include "internal/fleet/rejoin_replay.h"

#include <unistd.h>

#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/restore.h"
#include "internal/fleet/join.h"
#include "internal/fleet/replica_identity.h"
#include "internal/lantls/pinned_client.h"
#include "internal/logging/logger.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/syncstore/catch_up.h"
#include "internal/syncstore/outbox.h"
#include "internal/syncstore/sent_mark.h"
#include "internal/tilljournal/records.h"
#include "platform/http/response.h"

namespace cv::fleet {

const Error ErrPayloadTooLarge("payload too large");
const Error ErrEntryNotApplied("the main till could not apply an entry");

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr size_t kJournalPage = 50;
// What the main till takes of day closes in one post.
constexpr int kClosesPage = 20;
constexpr size_t kAnswerCap = 64 * 1024;
constexpr auto kPostLimit = 60s;

// "R" and four lower-case hex digits and "-": the prefix of a restored copy.
bool restoredCopyPrefix(std::string_view p) {
  if (p.size() != 6 || p[0] != 'R' || p[5] != '-') return false;
  for (char c : p.substr(1, 4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string answered(int status) { return fmt::format("{} {}", status, http::StatusText(status)); }

// One post of records to the new main till with the new bearer, and its
// answer, within the post's own time limit.
Result<netaccess::Response> exchange(const Context& ctx, const PeerDo& peer, std::string_view url,
                                     std::string_view bearer, std::string body,
                                     std::optional<int64_t> head = std::nullopt) {
  netaccess::Request req = netaccess::JSONPost(std::string(url), std::move(body));
  if (head) req.headers.push_back({"X-CV-Journal-Head", std::to_string(*head)});
  req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  req.max_response_body = kAnswerCap;
  auto [pctx, done] = WithTimeout(ctx, kPostLimit);
  auto resp = peer(pctx, req);
  done();
  return resp;
}

// A restored copy's entries made since the restore belong to the register
// the new main till assigned.
struct restoredMarks {
  std::string prefix;
  std::optional<Time> since;
};
restoredMarks readMarks(const Context& ctx, db::DB& db) {
  restoredMarks m;
  std::string prefix = settingTrim(ctx, db, "sync.receipt_prefix");
  if (restoredCopyPrefix(prefix)) m.prefix = prefix;
  if (auto t = ParseRFC3339(settingTrim(ctx, db, "sync.restored_since"))) m.since = t->time;
  return m;
}
bool madeSinceRestore(const restoredMarks& m, std::string_view created_at) {
  if (!m.since) return false;
  auto t = ParseRFC3339(created_at);
  return t && t->time >= *m.since;
}

struct salesProgress {
  int64_t accepted = 0, held = 0;
  std::string refused;  // the receipt the main till could not take
};

// Posts the sales, halving a post the main till finds too large. A post the
// main till could not apply whole was applied up to the sale it could not
// take: sent again one sale at a time (it skips those it holds), the one it
// refuses alone is named.
Status postSalesHalving(const Context& ctx, const PeerDo& peer, const std::string& url, std::string_view bearer,
                        const std::vector<std::pair<std::string, ojson>>& sales, size_t from, size_t to,
                        salesProgress& progress) {
  ojson batch = ojson::array();
  for (size_t i = from; i < to; ++i) batch.push_back(sales[i].second);
  auto held = postJournal(ctx, peer, url, bearer, batch.dump());
  if (held) {
    progress.accepted += static_cast<int64_t>(to - from);
    progress.held += *held;
    return Ok();
  }
  if (Is(held.error(), ErrEntryNotApplied)) {
    if (to - from == 1) {
      progress.refused = sales[from].first;
      return Fail(Errorw(fmt::format("the new main till could not take sale receipt {} (its log names why): {}",
                                     sales[from].first, held.error()),
                         {held.error()}));
    }
    for (size_t at = from; at < to; ++at) {
      if (auto s = postSalesHalving(ctx, peer, url, bearer, sales, at, at + 1, progress); !s) return s;
    }
    return Ok();
  }
  if (!Is(held.error(), ErrPayloadTooLarge)) return Fail(held.error());
  if (to - from == 1) {
    return Fail(Errorw(fmt::format("sale receipt {} is too large for the main till to accept (HTTP 413)",
                                   sales[from].first),
                       {held.error()}));
  }
  size_t half = (to - from + 1) / 2;
  for (size_t at = from; at < to; at += half) {
    if (auto s = postSalesHalving(ctx, peer, url, bearer, sales, at, std::min(to, at + half), progress); !s) return s;
  }
  return Ok();
}

// The record of a sale as the push sends it; a restored copy's sales go
// under the register the new main till gave it.
Result<std::optional<ojson>> journalSale(const Context& ctx, db::DB& db, std::string_view receipt,
                                         const restoredMarks& marks, std::string_view register_id) {
  const bool restored = !marks.prefix.empty() && receipt.starts_with(marks.prefix);
  auto rec = tilljournal::SaleRecord(ctx, db, receipt, restored ? register_id : std::string_view());
  if (!rec) return Fail(Errorw(fmt::format("read sale {}: {}", receipt, rec.error()), {rec.error()}));
  return rec;
}

// The records in pages of 50, each posted as one array; sent counts what
// the main till accepted.
template <class Record, class Row>
Status postRows(const Context& ctx, const PeerDo& peer, const std::string& url, std::string_view bearer,
                const std::vector<Row>& rows, const Record& record, int64_t& sent) {
  for (size_t at = 0; at < rows.size(); at += kJournalPage) {
    ojson records = ojson::array();
    for (size_t i = at; i < std::min(rows.size(), at + kJournalPage); ++i) records.push_back(record(rows[i]));
    if (auto held = postJournal(ctx, peer, url, bearer, records.dump()); !held) return Fail(held.error());
    sent += static_cast<int64_t>(records.size());
  }
  return Ok();
}

// Pages of 50 outbox entries after the number, each posted as one array.
template <class Fetch, class Record>
Status postPages(const Context& ctx, const PeerDo& peer, const std::string& url, std::string_view bearer,
                 int64_t after, const Fetch& fetch, const Record& record, int64_t& sent) {
  for (;;) {
    auto page = fetch(after);
    if (!page) return Fail(page.error());
    if (page->empty()) return Ok();
    ojson records = ojson::array();
    for (const auto& [seq, e] : *page) records.push_back(record(e));
    if (auto held = postJournal(ctx, peer, url, bearer, records.dump()); !held) return Fail(held.error());
    after = page->back().first;
    sent += static_cast<int64_t>(page->size());
  }
}

// This till's day closes after the outbox number, in posts of 20 as the push
// sends them. A main till whose sales copy is off, that takes no closes of
// this till's role or over this link, or of an older build without the
// route, keeps none: nothing more goes, and the join goes on.
Status postDayCloses(const Context& ctx, db::DB& db, const PeerDo& peer, const std::string& url,
                     std::string_view bearer, int64_t after, int64_t& sent) {
  for (;;) {
    auto page = tilljournal::DayClosesAfter(ctx, db, after, kClosesPage);
    if (!page) return Fail(Wrap(page.error(), "re-join: this till's day closes"));
    if (page->read == 0) return Ok();
    after = page->last;
    if (page->sent == 0) continue;
    auto resp = exchange(ctx, peer, url, bearer, std::move(page->body));
    if (!resp) return Fail(resp.error());
    if (resp->status == 403 || resp->status == 404 || resp->status == 409) {
      logging::L().Infof("re-join: {} keeps no day closes of this till ({})", url, answered(resp->status));
      return Ok();
    }
    if (resp->status != 200) return Fail(Errorf("{} answered {}", url, answered(resp->status)));
    sent += static_cast<int64_t>(page->sent);
  }
}

// Where the replay of one kind of the outbox starts: after the push cursor,
// or further back at the main till's mark of this outbox; at its start when
// the main till holds nothing under this till's id.
int64_t replayFrom(const std::optional<syncstore::JournalHeld>& held, const std::string& own_id,
                   std::string_view kind, int64_t cursor) {
  if (!held) return cursor;
  auto id = held->marks.find(own_id);
  if (own_id.empty() || id == held->marks.end()) return 0;
  auto mark = id->second.find(std::string(kind));
  return mark == id->second.end() ? cursor : std::min(cursor, mark->second);
}

// Since when this till's rows from before its last join go again: a day
// before the newest record the main till holds of it (clocks differ and are
// set back), all of them when it holds none; none to a main till that does
// not say.
std::optional<std::string> outsideSince(const std::optional<syncstore::JournalHeld>& held) {
  if (!held) return std::nullopt;
  auto newest = ParseRFC3339(held->newest);
  if (!newest) return std::string();
  return FormatRFC3339UTC(newest->time - std::chrono::hours(24));
}

}  // namespace

std::string settingTrim(const Context& ctx, db::DB& db, std::string_view key) {
  std::string v;
  auto st = db.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
  if (!st) return {};
  return std::string(TrimSpace(v));
}

bool isJoinedTill(const Context& ctx, db::DB& db) { return !settingTrim(ctx, db, "sync.primary_url").empty(); }

Result<int64_t> rejoinUnsentDayCloses(const Context& ctx, db::DB& db) {
  std::string mode = settingTrim(ctx, db, "store.report_retention_mode");
  if (mode != "cloud" && mode != "both") return int64_t{0};
  return reports::ReportsRepo().CountUnackedReportArchives(ctx, db);
}

int64_t countUnsentSales(const Context& ctx, db::DB& db) {
  auto after = syncstore::OutboxCursor(ctx, db, syncstore::kOutboxSale, settingTrim(ctx, db, "sync.push_cursor"));
  auto n = after ? syncstore::CountOutboxSalesAfter(ctx, db, *after) : Result<int64_t>(std::unexpected(after.error()));
  if (!n) {
    logging::L().Warnf("re-join: count unsent sales: {}", n.error());
    return 0;
  }
  return *n;
}

size_t sendOwedReleases(const Context& ctx, db::DB& db, const PeerDo& peer, std::string_view base,
                        std::string_view bearer) {
  sales::RefundHoldsRepo holds;
  auto owed = holds.OwedReleases(ctx, db);
  if (!owed) {
    logging::L().Errorf("re-join: the releases this till owes its main till: {}", owed.error());
    return 1;
  }
  size_t left = 0;
  for (const auto& o : *owed) {
    sales::ReleaseAsk ask = sales::ReleaseAskOf(o);
    netaccess::Request req = netaccess::JSONPost(std::string(base) + std::string(ask.path), std::move(ask.body));
    req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
    req.max_response_body = kAnswerCap;
    auto [pctx, done] = WithTimeout(ctx, kPostLimit);
    auto resp = peer(pctx, req);
    done();
    if (!resp || resp->status != 200) {
      logging::L().Warnf("re-join: the release of hold {} did not reach the new main till ({}); it stays owed", o.ID,
                         resp ? answered(resp->status) : resp.error().message());
      ++left;
      continue;
    }
    if (auto st = holds.Released(ctx, db, o.ID, o.Ask); !st) {
      logging::L().Errorf("re-join: hold {} released: {}", o.ID, st.error());
    }
  }
  if (owed->size() > left) {
    logging::L().Infof("re-join: {} owed hold release(s) reached the new main till", owed->size() - left);
  }
  return left;
}

Result<int64_t> postJournal(const Context& ctx, const PeerDo& peer, std::string_view url, std::string_view bearer,
                            const std::string& records_json, std::optional<int64_t> head) {
  auto resp = exchange(ctx, peer, url, bearer, records_json, head);
  if (!resp) return Fail(resp.error());
  if (resp->status == 413) {
    return Fail(Errorw(fmt::format("{}: {} answered {}", ErrPayloadTooLarge, url, answered(413)), {ErrPayloadTooLarge}));
  }
  if (resp->status == 422) {
    return Fail(Errorw(fmt::format("{}: {} answered {}", ErrEntryNotApplied, url, answered(422)), {ErrEntryNotApplied}));
  }
  if (resp->status != 200) return Fail(Errorf("{} answered {}", url, answered(resp->status)));
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  const nlohmann::json* data = j.is_object() && j.contains("data") && j["data"].is_object() ? &j["data"] : nullptr;
  if (!data) return Fail(Errorf("{}: unreadable answer: not the journal answer", url));
  auto count = [&](const char* key) -> int64_t {
    auto it = data->find(key);
    return it != data->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  int64_t quarantined = count("quarantined"), rejected = count("rejected");
  // Held for review, an entry sits whole in the main till's quarantine for
  // a manager, as one a push sent does: it is delivered, and the join that
  // waited for it would wait for ever.
  if (quarantined > 0) {
    logging::L().Warnf("re-join: {} holds {} entr{} of this till for review (its quarantine page)", url, quarantined,
                       quarantined == 1 ? "y" : "ies");
  }
  if (rejected > 0) logging::L().Warnf("re-join: {} refused {} invalid entries", url, rejected);
  return std::max<int64_t>(quarantined, 0);
}

Error rejoinReplayError(const replayResult& r, int64_t unsent) {
  if (!r.refused_receipt.empty()) return newJoinError(joinErrKind::kUnsentSaleRefused, r.refused_receipt);
  return newJoinError(joinErrKind::kUnsentNotSent, std::to_string(std::max(unsent, r.unsent_sales)));
}

replayResult replayUnsentJournal(const Context& ctx, db::DB& db, const PeerDo& peer, std::string_view base,
                                 std::string_view bearer, std::string_view register_id, std::string_view main_pin,
                                 const std::optional<syncstore::JournalHeld>& held) {
  replayResult out;
  restoredMarks marks = readMarks(ctx, db);
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };

  const std::string own_id = settingTrim(ctx, db, "sync.till_id");
  auto from = [&](std::string_view kind, std::string_view cursor_key) -> Result<int64_t> {
    auto cursor = syncstore::OutboxCursor(ctx, db, kind, settingTrim(ctx, db, cursor_key));
    if (!cursor) return Fail(cursor.error());
    return replayFrom(held, own_id, kind, *cursor);
  };
  auto after = from(syncstore::kOutboxSale, "sync.push_cursor");
  if (!after) return fail(after.error());
  auto drawers_from = from(syncstore::kOutboxNoSale, "sync.no_sale_push_cursor");
  if (!drawers_from) return fail(drawers_from.error());
  auto baskets_from = from(syncstore::kOutboxClearedBasket, "sync.cleared_basket_push_cursor");
  if (!baskets_from) return fail(baskets_from.error());
  auto closes_from = from(syncstore::kOutboxClose, "sync.close_push_cursor");
  if (!closes_from) return fail(closes_from.error());
  // Before the first sale is read: from here on every sale of this till may
  // be at the new main till, so none is voided or refunded here alone again,
  // and what was voided or refunded before goes in the records.
  if (auto st = syncstore::MarkAllSent(ctx, db); !st) return fail(st.error());
  // A main till other than the one this till pushed to may lack what the
  // old one took last (it was promoted from a copy a little behind): the
  // last 31 days go again and it skips the ids it holds. It waits for this
  // till's records until the post that names the newest entry read here.
  const bool other_main = !main_pin.empty() && main_pin != settingTrim(ctx, db, "sync.primary_cert_pin") &&
                          main_pin != settingTrim(ctx, db, "sync.primary_cert_next_pin");
  auto head = syncstore::OutboxHead(ctx, db, syncstore::kOutboxSale);
  if (!head) return fail(head.error());
  if (other_main) {
    const std::string since = FormatRFC3339UTC(clock::Now() - std::chrono::hours(24 * 31));
    auto start = db.QueryRow(ctx,
                             "SELECT COALESCE(MIN(o.seq) - 1, ?) FROM sync_push_outbox o JOIN sales s ON s.id = "
                             "o.entry_id WHERE o.kind = 'sale' AND datetime(s.created_at) >= datetime(?)",
                             *after, since)
                     .Get<int64_t>();
    if (!start) return fail(Wrap(start.error(), "re-join: the last 31 days of sales"));
    after = std::min(*after, *start);
  }
  // What the replay cannot send although the main till may lack it: the
  // rows of entries gone from these books, everything a restore of this
  // till's own books took away.
  int64_t gone = 0;
  for (auto [kind, at] : {std::pair{syncstore::kOutboxSale, *after}, std::pair{syncstore::kOutboxNoSale, *drawers_from},
                          std::pair{syncstore::kOutboxClearedBasket, *baskets_from}}) {
    auto n = syncstore::CountOutboxGoneAfter(ctx, db, kind, at);
    if (!n) return fail(n.error());
    gone += *n;
  }
  const bool put_back = marks.since.has_value() || !settingTrim(ctx, db, "sync.restored_since").empty();
  const std::optional<std::string> outside = outsideSince(held);

  // Each sale once, in its present state, the rows from before the last
  // join first (a return follows the sale it gives back); a sale gone from
  // the books is passed over.
  std::vector<std::string> kept;
  std::set<std::string> seen;
  auto keep = [&](const std::vector<syncstore::OutboxSale>& entries) {
    for (const auto& e : entries) {
      if (!e.ReceiptNo.empty() && seen.insert(e.SaleID).second) kept.push_back(e.ReceiptNo);
    }
  };
  if (outside) {
    auto before = syncstore::OwnSalesOutsideOutbox(ctx, db, *outside);
    if (!before) return fail(before.error());
    keep(*before);
  }
  auto entries = syncstore::OutboxSalesAfter(ctx, db, *after, -1);
  if (!entries) return fail(entries.error());
  keep(*entries);
  const std::vector<std::string>* receipts = &kept;
  const std::string sales_url = std::string(base) + "/api/sync/sales";
  auto fail_sales = [&](Error e, const salesProgress& p) {
    out.sent.sales = p.accepted;
    out.sent.held = p.held;
    out.unsent_sales = static_cast<int64_t>(receipts->size()) - p.accepted;
    out.refused_receipt = p.refused;
    return fail(std::move(e));
  };
  salesProgress progress;
  for (size_t at = 0; at < receipts->size(); at += kJournalPage) {
    std::vector<std::pair<std::string, ojson>> batch;
    for (size_t i = at; i < std::min(receipts->size(), at + kJournalPage); ++i) {
      auto rec = journalSale(ctx, db, (*receipts)[i], marks, register_id);
      if (!rec) return fail_sales(rec.error(), progress);
      if (*rec) batch.emplace_back((*receipts)[i], std::move(**rec));
    }
    if (batch.empty()) continue;
    if (auto st = postSalesHalving(ctx, peer, sales_url, bearer, batch, 0, batch.size(), progress); !st) {
      return fail_sales(st.error(), progress);
    }
  }
  out.sent.sales = progress.accepted;
  out.sent.held = progress.held;
  if (other_main || held) {
    if (gone > 0 || put_back) {
      logging::L().Warnf("re-join: this till cannot send its new main till everything that may be missing there ({}); "
                         "it waits for this till's records until a manager there lets this till go",
                         put_back ? "this till was put back from a backup of its own"
                                  : fmt::format("{} entr{} of its journal are gone from its books", gone,
                                                gone == 1 ? "y" : "ies"));
    } else if (auto said = postJournal(ctx, peer, sales_url, bearer, "[]", *head); !said) {
      return fail_sales(said.error(), progress);
    }
  }

  auto new_register = [&](std::string_view created_at, const std::string& own) {
    return madeSinceRestore(marks, created_at) ? std::string(register_id) : own;
  };
  auto drawer = [&](reports::NoSaleEvent e) {
    e.RegisterID = new_register(e.CreatedAt, e.RegisterID);
    return tilljournal::NoSaleRecord(e);
  };
  auto basket = [&](reports::ClearedBasket b) {
    b.RegisterID = new_register(b.CreatedAt, b.RegisterID);
    return tilljournal::ClearedBasketRecord(b);
  };
  const std::string drawers_url = std::string(base) + "/api/sync/no-sales";
  const std::string baskets_url = std::string(base) + "/api/sync/cleared-baskets";
  if (outside) {
    auto opens = syncstore::OwnNoSalesOutsideOutbox(ctx, db, *outside);
    if (!opens) return fail(opens.error());
    if (auto st = postRows(ctx, peer, drawers_url, bearer, *opens, drawer, out.sent.no_sales); !st) {
      return fail(st.error());
    }
  }
  auto drawers = postPages(
      ctx, peer, drawers_url, bearer, *drawers_from,
      [&](int64_t after) { return syncstore::OutboxNoSalesAfter(ctx, db, after, kJournalPage); }, drawer,
      out.sent.no_sales);
  if (!drawers) return fail(drawers.error());
  if (outside) {
    auto cleared = syncstore::OwnClearedBasketsOutsideOutbox(ctx, db, *outside);
    if (!cleared) return fail(cleared.error());
    if (auto st = postRows(ctx, peer, baskets_url, bearer, *cleared, basket, out.sent.cleared_baskets); !st) {
      return fail(st.error());
    }
  }
  auto baskets = postPages(
      ctx, peer, baskets_url, bearer, *baskets_from,
      [&](int64_t after) { return syncstore::OutboxClearedBasketsAfter(ctx, db, after, kJournalPage); }, basket,
      out.sent.cleared_baskets);
  if (!baskets) return fail(baskets.error());
  if (tilljournal::DayClosesGo(ctx, db)) {
    auto closes = postDayCloses(ctx, db, peer, std::string(base) + "/api/sync/closes", bearer, *closes_from,
                                out.sent.day_closes);
    if (!closes) return fail(closes.error());
  }
  return out;
}

PeerDo pinnedPeer(std::string pin) {
  auto client = std::make_shared<lantls::PinnedClient>(60s, std::move(pin));
  return [client](const Context& ctx, netaccess::Request& req) -> Result<netaccess::Response> {
    auto a = client->Exchange(ctx, req);
    if (!a) return Fail(a.error());
    return std::move(a->resp);
  };
}

replayResult replayStagedJoin(const Context& ctx, db::DB& db, std::string_view db_path,
                              const std::function<PeerDo(std::string pin)>& peer_for) {
  replayResult out;
  if (!db::PendingRestore(db_path)) return out;
  auto text = ReadFile(ReplicaIdentityPath(db_path));
  if (!text) {
    if (ErrnoOf(text.error()) != ENOENT) out.err = text.error();
    return out;
  }
  auto id = decodeReplicaIdentity(*text);
  if (!id) {
    out.err = Wrap(id.error(), "read the staged join");
    return out;
  }
  std::string base(TrimSpace(id->PrimaryURL));
  if (base.ends_with('/')) base.pop_back();
  if (base.empty() || id->Bearer.empty()) return out;
  // A join goes over pinned TLS only, so does what it still sends.
  if (id->PrimaryCertPin.empty()) {
    out.err = Errorf("the staged join names no pin for its main till {}", base);
    return out;
  }
  auto https = tlsBaseOf(base);
  if (!https) {
    out.err = Errorf("pinned main till has no LAN address: {}", base);
    return out;
  }
  PeerDo peer = peer_for ? peer_for(id->PrimaryCertPin) : pinnedPeer(id->PrimaryCertPin);
  // Owed since the join; what does not go now the swap carries.
  (void)sendOwedReleases(ctx, db, peer, *https, id->Bearer);
  return replayUnsentJournal(ctx, db, peer, *https, id->Bearer, id->RegisterID, id->PrimaryCertPin);
}

stagedJoinReplay ReplayStagedJoinAtStart(const Context& ctx, db::DB& db, std::string_view db_path,
                                         const std::function<PeerDo(std::string pin)>& peer_for) {
  stagedJoinReplay out;
  out.staged = db::PendingRestore(db_path) && ::access(ReplicaIdentityPath(db_path).c_str(), F_OK) == 0;
  if (!out.staged) return out;
  auto [rctx, done] = WithTimeout(ctx, 30s);
  out.unsent = countUnsentSales(rctx, db);
  replayResult r = replayStagedJoin(rctx, db, db_path, peer_for);
  done();
  out.sent = r.sent;
  out.err = std::move(r.err);
  return out;
}

}  // namespace cv::fleet
