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
#include "internal/sales/refund_hold_wire.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/syncstore/catch_up.h"
#include "internal/syncstore/outbox.h"
#include "internal/syncstore/sent_mark.h"
#include "platform/http/response.h"

namespace cv::fleet {

const Error ErrPayloadTooLarge("payload too large");
const Error ErrEntryNotApplied("the main till could not apply an entry");

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr size_t kJournalPage = 50;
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

// The journal record of a sale: its detail and, for a return, the sale it
// returns; for a sale, the refund holds this till took of it, as the push
// sends them.
Result<std::optional<ojson>> journalSale(const Context& ctx, db::DB& db, std::string_view receipt,
                                         const restoredMarks& marks, std::string_view register_id) {
  auto detail = sales::SaleDetailRepo().GetSaleDetail(ctx, db, receipt);
  if (!detail) return Fail(Errorw(fmt::format("read sale {}: {}", receipt, detail.error()), {detail.error()}));
  if (!*detail) return std::optional<ojson>();
  sales::SaleDetail d = std::move(**detail);
  if (!marks.prefix.empty() && receipt.starts_with(marks.prefix)) d.RegisterID = std::string(register_id);
  ojson rec{{"sale", d}};
  std::optional<std::string> original;
  auto st = db.QueryRow(ctx, "SELECT original_sale_id FROM sale_links WHERE sale_id = ? LIMIT 1", d.ID).Scan(original);
  if (!st && !Is(st.error(), db::ErrNoRows)) {
    return Fail(Errorw(fmt::format("read sale {}: {}", receipt, st.error()), {st.error()}));
  }
  if (original && !original->empty()) rec["original_sale_id"] = *original;
  if (d.SaleType != "return") {
    auto holds = sales::RefundHoldsRepo().TakenBy(ctx, db, d.ID, "");
    if (!holds) return Fail(Errorw(fmt::format("read sale {}: {}", receipt, holds.error()), {holds.error()}));
    if (!holds->empty()) rec["refund_holds"] = sales::RefundHoldsWire(*holds);
  }
  return std::optional<ojson>(std::move(rec));
}

// Pages of 50 entries after the stored cursor, each posted as one array;
// sent counts what the main till accepted.
template <class Fetch, class Record>
Status postPages(const Context& ctx, db::DB& db, const PeerDo& peer, const std::string& url, std::string_view bearer,
                 std::string_view kind, std::string_view cursor_key, const Fetch& fetch, const Record& record,
                 int64_t& sent) {
  auto at = syncstore::OutboxCursor(ctx, db, kind, settingTrim(ctx, db, cursor_key));
  if (!at) return Fail(at.error());
  for (int64_t after = *at;;) {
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
  netaccess::Request req = netaccess::JSONPost(std::string(url), records_json);
  if (head) req.headers.push_back({"X-CV-Journal-Head", std::to_string(*head)});
  req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  req.max_response_body = kAnswerCap;
  auto [pctx, done] = WithTimeout(ctx, kPostLimit);
  auto resp = peer(pctx, req);
  done();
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
                                 std::string_view bearer, std::string_view register_id, std::string_view main_pin) {
  replayResult out;
  restoredMarks marks = readMarks(ctx, db);
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };

  auto after = syncstore::OutboxCursor(ctx, db, syncstore::kOutboxSale, settingTrim(ctx, db, "sync.push_cursor"));
  if (!after) return fail(after.error());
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
    auto from = db.QueryRow(ctx,
                            "SELECT COALESCE(MIN(o.seq) - 1, ?) FROM sync_push_outbox o JOIN sales s ON s.id = "
                            "o.entry_id WHERE o.kind = 'sale' AND datetime(s.created_at) >= datetime(?)",
                            *after, since)
                    .Get<int64_t>();
    if (!from) return fail(Wrap(from.error(), "re-join: the last 31 days of sales"));
    after = std::min(*after, *from);
  }
  auto entries = syncstore::OutboxSalesAfter(ctx, db, *after, -1);
  if (!entries) return fail(entries.error());
  // Each sale once, in its present state; a sale gone from the books is passed over.
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& e : *entries) {
    if (!e.ReceiptNo.empty() && seen.insert(e.SaleID).second) kept.push_back(e.ReceiptNo);
  }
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
  if (other_main) {
    if (auto said = postJournal(ctx, peer, sales_url, bearer, "[]", *head); !said) return fail_sales(said.error(), progress);
  }

  auto new_register = [&](std::string_view created_at, const std::string& own) {
    return madeSinceRestore(marks, created_at) ? std::string(register_id) : own;
  };
  auto drawers = postPages(
      ctx, db, peer, std::string(base) + "/api/sync/no-sales", bearer, syncstore::kOutboxNoSale,
      "sync.no_sale_push_cursor",
      [&](int64_t after) { return syncstore::OutboxNoSalesAfter(ctx, db, after, kJournalPage); },
      [&](const reports::NoSaleEvent& e) {
        return ojson{{"id", e.ID},
                     {"created_at", e.CreatedAt},
                     {"register_id", new_register(e.CreatedAt, e.RegisterID)},
                     {"actor_id", e.ActorID},
                     {"approver_id", e.ApproverID},
                     {"reason", e.Reason}};
      },
      out.sent.no_sales);
  if (!drawers) return fail(drawers.error());
  auto baskets = postPages(
      ctx, db, peer, std::string(base) + "/api/sync/cleared-baskets", bearer, syncstore::kOutboxClearedBasket,
      "sync.cleared_basket_push_cursor",
      [&](int64_t after) { return syncstore::OutboxClearedBasketsAfter(ctx, db, after, kJournalPage); },
      [&](const reports::ClearedBasket& b) {
        return ojson{{"id", b.ID},
                     {"created_at", b.CreatedAt},
                     {"register_id", new_register(b.CreatedAt, b.RegisterID)},
                     {"actor_id", b.ActorID},
                     {"line_count", b.LineCount},
                     {"total_minor", b.Total.Minor()}};
      },
      out.sent.cleared_baskets);
  if (!baskets) return fail(baskets.error());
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
