// The main till's voucher routes: a voucher's balance counts in one place,
// so other tills look it up, reserve a sale's redemption, release it and
// correct balances here, and copy every voucher with the whole ledger from
// here. A reservation is keyed by voucher and sale: a retry debits nothing
// twice, and the sale's journal later finds the debit made. Every change
// made here tells the linked tills to copy again.
//
// A till's bearer proves the till, not the person at it: every change rests
// on the person who made it there, proven here by their PIN or by the proof
// this till handed that till when they signed in, and the audit row names
// them and the till. A release frees only a reservation: the redemption of a
// sale these books hold changes by a refund or a correction alone. The one
// change a till makes on its own word is giving back a reservation it made
// itself for a sale it never stored: a tender that gave up, or one its till
// stopped in, whose cashier may not sign in there again for days.

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/money/amount_bound.h"
#include "internal/audit/audit_repo.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/pages/deps.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/sync_apply.h"
#include "internal/vouchers/voucher_copy.h"
#include "internal/vouchers/voucher_repo.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

// Named apart from the package's other routes: the package builds as one unit.
namespace vouchersync {

using nlohmann::json;
namespace vs = ::cv::vouchers;

constexpr int64_t kBodyCap = 64 * 1024;
constexpr int64_t kAdjustCap = 16 * 1024;

void announce(const Deps& deps) {
  static const std::vector<std::string> kVouchers{"vouchers"};
  deps.NudgeLink(kVouchers);
}

json voucherJSON(const vs::Voucher& v) {
  json j{{"id", v.ID},
         {"holder_label", v.HolderLabel},
         {"original_amount", v.OriginalAmountMinor},
         {"balance", v.BalanceMinor},
         {"currency", v.Currency},
         {"voucher_type", "multi_purpose"},
         {"status", v.Status},
         {"issued_sale_id", v.IssuedSaleID},
         {"created_at", v.CreatedAt}};
  if (!v.Purpose.empty()) j["purpose"] = v.Purpose;
  if (v.IssueVATRateBP) j["issue_vat_rate_bp"] = *v.IssueVATRateBP;
  return j;
}

struct refusal {
  const Error* err;
  int status;
  std::string_view text;
};

// The store's refusal as the sending till's code; nothing for an unlisted error.
std::optional<std::pair<int, std::string_view>> mapped(const Error& err, std::initializer_list<refusal> table) {
  for (const refusal& r : table) {
    if (Is(err, *r.err)) return std::pair{r.status, r.text};
  }
  return std::nullopt;
}

// The calling till, the trimmed voucher id and the decoded body.
struct voucherCall {
  fleet::TillRow till;
  std::string id;
  json body;
};
// satellites: whether a self-order or order device may ask it at all.
std::optional<voucherCall> accept(http::ResponseWriter& w, http::Request& r, const Deps& deps, int64_t cap,
                                  bool satellites = true) {
  auto till = acceptApplyTill(w, r, deps, satellites);
  if (!till) return std::nullopt;
  voucherCall c{std::move(*till), std::string(TrimSpace(r.PathValue("id"))), json()};
  if (r.method() == "GET") return c;
  auto body = http::ReadAll(r.body(), cap);
  c.body = body ? json::parse(*body, nullptr, false) : json();
  if (!c.body.is_object()) {
    writeSyncRefusal(w, 400, "invalid body");
    return std::nullopt;
  }
  return c;
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? std::string(TrimSpace(it->get<std::string>())) : std::string();
}

// An integer member; nothing when absent or not a whole number.
std::optional<int64_t> minor(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

provenPerson proofIn(http::Request& r, const Deps& deps, const voucherCall& c, const char* actor_key,
                     std::string_view permission = {}) {
  auto pin = c.body.value("actor_pin", json());
  return provePerson(r.context(), deps, c.till, text(c.body, actor_key), pin.is_string() ? pin.get<std::string>() : "",
                     text(c.body, "actor_proof"), permission);
}

// The person the change rests on, or nothing with the refusal written: 403
// "proof_required" when no active user is proven, 403 "forbidden" when they
// may not make it.
std::optional<identity::UserRow> person(http::ResponseWriter& w, const voucherCall& c, std::string_view what,
                                        const char* actor_key, provenPerson p, std::string_view permission = {}) {
  switch (p.Refusal) {
    case personRefusal::kNone:
      return std::move(p.Person);
    case personRefusal::kStoreError:
      logging::L().Errorf("sync voucher {} {}: proof check: {}", what, c.id, *p.Err);
      writeSyncRefusal(w, 500, "server error");
      return std::nullopt;
    case personRefusal::kNotPermitted:
      logging::L().Infof("sync voucher {} {} from {} refused — {} lacks {}", what, c.id, c.till.Name,
                         text(c.body, actor_key), permission);
      writeSyncRefusal(w, 403, "forbidden");
      return std::nullopt;
    default:
      logging::L().Infof("sync voucher {} {} from {} refused — no proof of the person", what, c.id, c.till.Name);
      writeSyncRefusal(w, 403, "proof_required");
      return std::nullopt;
  }
}

// Written with the change: the person, the till and what moved.
Status auditForTill(const Context& ctx, db::Querier& q, const voucherCall& c, std::string_view actor,
                    std::string_view action, json data) {
  data["via"] = "till-sync";
  data["till"] = c.till.Name;
  data["till_id"] = c.till.ID;
  return audit::AuditRepo().InsertAudit(ctx, q,
                                        {.ActorID = std::string(actor), .EntityType = "voucher", .EntityID = c.id,
                                         .Action = action, .CreatedAt = FormatRFC3339Local(clock::Now())},
                                        data);
}

void lookup(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto c = accept(w, r, deps, kBodyCap);
  if (!c) return;
  if (c->id.empty()) return writeSyncRefusal(w, 400, "id required");
  auto v = vs::VoucherRepo().GetVoucherBalance(r.context(), *deps.Db, c->id);
  if (!v) {
    if (Is(v.error(), vs::ErrVoucherNotFound)) return writeSyncRefusal(w, 404, "not found");
    logging::L().Errorf("sync voucher lookup {}: {}", c->id, v.error());
    return writeSyncStoreError(w, v.error());
  }
  json out = voucherJSON(*v);
  out["accepts_top_up"] = true;
  writeSyncData(w, out);
}

void redeem(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto c = accept(w, r, deps, kBodyCap);
  if (!c) return;
  std::string sale = text(c->body, "sale_id");
  auto amount = minor(c->body, "amount_minor");
  if (c->body.contains("amount_minor") && !amount) return writeSyncRefusal(w, 400, "invalid body");
  if (c->id.empty() || sale.empty()) return writeSyncRefusal(w, 400, "id and sale_id required");
  if (!amount || *amount <= 0) return writeSyncRefusal(w, 400, "amount_minor must be > 0");
  if (auto b = money::BoundedAmount("amount_minor", *amount); !b) return writeSyncRefusal(w, 400, b.error().message());
  auto who = person(w, *c, "redeem", "actor_id", proofIn(r, deps, *c, "actor_id"));
  if (!who) return;
  const Context& ctx = r.context();
  auto tx = deps.Db->Begin(ctx);
  if (!tx) {
    logging::L().Errorf("sync voucher redeem {}: begin: {}", c->id, tx.error());
    return writeSyncStoreError(w, tx.error());
  }
  auto again = vs::VoucherRepo().VoucherRedemptionRecorded(ctx, *tx, c->id, sale);
  if (!again) {
    logging::L().Errorf("sync voucher redeem {} for sale {}: {}", c->id, sale, again.error());
    return writeSyncStoreError(w, again.error());
  }
  auto v = vs::VoucherRepo().ReserveVoucherRedemption(ctx, *tx, c->id, sale, *amount, vs::voucherNow(), who->ID,
                                                      c->till.ID);
  if (!v) {
    auto m = mapped(v.error(), {{&vs::ErrVoucherNotFound, 404, "not found"},
                                {&vs::ErrVoucherNotActive, 409, "voucher_not_active"},
                                {&vs::ErrVoucherInsufficientBalance, 409, "voucher_insufficient_balance"},
                                {&vs::ErrVoucherNotMultiPurpose, 409, "voucher_not_multi_purpose"},
                                {&vs::ErrVoucherRedemptionAmountMismatch, 409, "voucher_redemption_amount_mismatch"}});
    if (!m || Is(v.error(), vs::ErrVoucherRedemptionAmountMismatch)) {
      logging::L().Errorf("sync voucher redeem {} for sale {}: {}", c->id, sale, v.error());
    }
    return m ? writeSyncRefusal(w, m->first, m->second) : writeSyncStoreError(w, v.error());
  }
  // A retry after a lost answer reserved nothing new.
  if (!*again) {
    if (auto st =
            auditForTill(ctx, *tx, *c, who->ID, "voucher_reserved_for_till", {{"sale_id", sale}, {"amount", *amount}});
        !st) {
      logging::L().Errorf("sync voucher redeem {} for sale {}: audit: {}", c->id, sale, st.error());
      return writeSyncStoreError(w, st.error());
    }
  }
  if (auto st = tx->Commit(); !st) {
    logging::L().Errorf("sync voucher redeem {} for sale {}: commit: {}", c->id, sale, st.error());
    return writeSyncStoreError(w, st.error());
  }
  FaultPoint("voucher.after_reserve");
  announce(deps);
  writeSyncData(w, voucherJSON(*v));
}

void release(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto c = accept(w, r, deps, kBodyCap);
  if (!c) return;
  std::string sale = text(c->body, "sale_id");
  if (c->id.empty() || sale.empty()) return writeSyncRefusal(w, 400, "id and sale_id required");
  // Without a person proven the release stands on the till's word, which
  // frees only a reservation made for that till.
  provenPerson proof = proofIn(r, deps, *c, "actor_id");
  if (proof.Refusal == personRefusal::kStoreError) {
    logging::L().Errorf("sync voucher release {}: proof check: {}", c->id, *proof.Err);
    return writeSyncRefusal(w, 500, "server error");
  }
  const std::optional<identity::UserRow> who = proof.Person;
  const Context& ctx = r.context();
  auto tx = deps.Db->Begin(ctx);
  if (!tx) {
    logging::L().Errorf("sync voucher release {}: begin: {}", c->id, tx.error());
    return writeSyncStoreError(w, tx.error());
  }
  auto held = vs::VoucherRepo().VoucherRedemptionRecorded(ctx, *tx, c->id, sale);
  if (!held) {
    logging::L().Errorf("sync voucher release {} for sale {}: {}", c->id, sale, held.error());
    return writeSyncStoreError(w, held.error());
  }
  auto for_till = who ? std::nullopt : std::optional<std::string_view>(c->till.ID);
  if (auto st = vs::VoucherRepo().ReleaseVoucherRedemption(ctx, *tx, c->id, sale, for_till); !st) {
    if (Is(st.error(), vs::ErrVoucherReservationOfAnotherTill)) {
      logging::L().Infof("sync voucher release {} for sale {} from {} refused — no proof of the person, and the "
                         "reservation is not that till's",
                         c->id, sale, c->till.Name);
      return writeSyncRefusal(w, 403, "proof_required");
    }
    if (Is(st.error(), vs::ErrVoucherRedemptionOfStoredSale)) {
      logging::L().Warnf("sync voucher release {} for sale {} from {} refused — the sale is stored here; its "
                         "redemption changes by a refund or a correction",
                         c->id, sale, c->till.Name);
      return writeSyncRefusal(w, 409, "voucher_redemption_of_stored_sale");
    }
    logging::L().Errorf("sync voucher release {} for sale {}: {}", c->id, sale, st.error());
    return writeSyncStoreError(w, st.error());
  }
  if (*held) {
    json data{{"sale_id", sale}};
    if (!who) data["on"] = "the reserving till's word";
    if (auto st = auditForTill(ctx, *tx, *c, who ? who->ID : "system", "voucher_released_for_till", data); !st) {
      logging::L().Errorf("sync voucher release {} for sale {}: audit: {}", c->id, sale, st.error());
      return writeSyncStoreError(w, st.error());
    }
  }
  if (auto st = tx->Commit(); !st) {
    logging::L().Errorf("sync voucher release {} for sale {}: commit: {}", c->id, sale, st.error());
    return writeSyncStoreError(w, st.error());
  }
  announce(deps);
  writeSyncData(w, json{{"released", true}});
}

void adjust(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // A correction is a manager's act from the back office, which a
  // self-order device has not: like a staff or settings change, never its.
  auto c = accept(w, r, deps, kAdjustCap, false);
  if (!c) return;
  std::string adjustment = text(c->body, "adjustment_id");
  auto expected = minor(c->body, "expected_balance_minor"), next = minor(c->body, "new_balance_minor");
  if (!expected || !next || !c->body.value("reason", json()).is_string()) return writeSyncRefusal(w, 400, "invalid body");
  if (c->id.empty() || adjustment.empty()) return writeSyncRefusal(w, 400, "id and adjustment_id required");
  // A correction is a manager's act, as on the voucher screen.
  auto who = person(w, *c, "adjust", "actor", proofIn(r, deps, *c, "actor", "settings"), "settings");
  if (!who) return;
  auto out = vs::VoucherRepo().AdjustVoucherBalance(
      r.context(), *deps.Db,
      {.ID = adjustment, .VoucherID = c->id, .ExpectedBalanceMinor = *expected, .NewBalanceMinor = *next,
       .Reason = c->body["reason"].get<std::string>(), .ActorUserID = who->ID, .TillID = c->till.ID,
       .TillName = c->till.Name});
  if (!out) {
    auto m = mapped(out.error(), {{&vs::ErrVoucherNotFound, 404, "not found"},
                                  {&vs::ErrVoucherAdjustmentInvalid, 400, "voucher_adjustment_invalid"},
                                  {&vs::ErrVoucherAdjustmentReason, 400, "voucher_adjustment_reason"},
                                  {&vs::ErrVoucherNotActive, 409, "voucher_not_active"},
                                  {&vs::ErrVoucherNotMultiPurpose, 409, "voucher_not_multi_purpose"},
                                  {&vs::ErrVoucherBalanceChanged, 409, "voucher_balance_changed"},
                                  {&vs::ErrVoucherAdjustmentNoChange, 409, "voucher_adjustment_no_change"}});
    if (!m) logging::L().Errorf("sync voucher adjust {} ({}): {}", c->id, adjustment, out.error());
    return m ? writeSyncRefusal(w, m->first, m->second) : writeSyncStoreError(w, out.error());
  }
  announce(deps);
  writeSyncData(w, voucherJSON(out->After));
}

// The copy as last built, kept while nothing in the two tables moved.
struct builtCopy {
  std::mutex mu;
  std::string signature, version, json;
};

void copy(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!acceptApplyTill(w, r, deps, false)) return;
  static builtCopy built;
  const Context& ctx = r.context();
  auto signature = vs::VoucherCopySignature(ctx, *deps.Db);
  if (!signature) {
    logging::L().Errorf("sync voucher copy: {}", signature.error());
    return writeSyncStoreError(w, signature.error());
  }
  std::string version, text;
  {
    std::lock_guard lk(built.mu);
    if (built.signature != *signature) {
      auto c = vs::ReadVoucherCopy(ctx, *deps.Db);
      if (!c) {
        logging::L().Errorf("sync voucher copy: {}", c.error());
        return writeSyncStoreError(w, c.error());
      }
      built.json = vs::VoucherCopyJSON(*c);
      built.version = vs::VoucherCopyFingerprint(built.json);
      built.signature = *signature;
    }
    version = built.version;
    if (r.query().Get("have") != version) text = built.json;
  }
  // The copy goes out as it was written, without a second encoding.
  std::string body = R"({"data":{"version":)" + json(version).dump() + R"(,"unchanged":)" +
                     (text.empty() ? "true" : "false") + R"(,"bundle":)" + (text.empty() ? "null" : text) +
                     R"(},"error":null})" + "\n";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

void route(auth::Router& router, const Deps& deps, std::string_view pattern,
           void (*h)(http::ResponseWriter&, http::Request&, const Deps&)) {
  router.Handle(pattern, [d = &deps, h](http::ResponseWriter& w, http::Request& r) { h(w, r, *d); },
                auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kBodyCap});
}

}  // namespace vouchersync

void registerSyncVouchers(auth::Router& router, const Deps& deps) {
  vouchersync::route(router, deps, "GET /api/sync/vouchers", vouchersync::copy);
  vouchersync::route(router, deps, "GET /api/sync/vouchers/{id}", vouchersync::lookup);
  vouchersync::route(router, deps, "POST /api/sync/vouchers/{id}/redeem", vouchersync::redeem);
  vouchersync::route(router, deps, "POST /api/sync/vouchers/{id}/release", vouchersync::release);
  vouchersync::route(router, deps, "POST /api/sync/vouchers/{id}/adjust", vouchersync::adjust);
}

}  // namespace cv::pages::replication
