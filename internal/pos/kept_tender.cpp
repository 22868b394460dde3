/*
 * Writes a tender in progress to JSON, reads it back, and works out what is left of it when it is
 * taken up again. The helpers write and read legs and tender records in pairs, so a key has to be
 * renamed on both sides at once. Inside the object, reading is lenient: a missing or mistyped
 * value becomes empty, zero or false. TenderToTakeUp first has TenderAfterStop fold a leg under
 * way into the pending legs, then drops the legs found to be over.
 */
#include "internal/pos/kept_tender.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/text.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/unrecorded_steps.h"

namespace cv::pos {

namespace {

using json = nlohmann::json;

json capturedJSON(const CapturedLeg& l) {
  return {{"method", l.MethodID},          {"currency", l.Currency},   {"request_id", l.RequestID},
          {"amount", l.Amount.Minor()},    {"transaction_ref", l.TransactionRef},
          {"tip_amount", l.TipAmount.Minor()}, {"reader_ref", l.ReaderRef}};
}

json unknownJSON(const UnknownLeg& l) {
  json j = {{"method", l.MethodID},       {"currency", l.Currency}, {"request_id", l.RequestID},
            {"amount", l.Amount.Minor()}, {"reader_row_id", l.ReaderRowID}};
  // The tap details are written only for a tap leg. Reading turns the absent keys into false and
  // empty texts, so details set on a leg without Tap do not come back.
  if (l.Tap) {
    j["tap"] = true;
    j["tap_reason"] = l.TapReason;
    j["tap_paid"] = l.TapPaid;
    j["tap_brand"] = l.TapBrand;
    j["tap_last4"] = l.TapLast4;
  }
  return j;
}

json capturedList(const std::vector<CapturedLeg>& legs) {
  json out = json::array();
  for (const auto& l : legs) out.push_back(capturedJSON(l));
  return out;
}

json unknownList(const std::vector<UnknownLeg>& legs) {
  json out = json::array();
  for (const auto& l : legs) out.push_back(unknownJSON(l));
  return out;
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t minor(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

CapturedLeg capturedOf(const json& j) {
  // The values go in by position, so their order has to follow the fields of CapturedLeg. Two
  // texts swapped would still compile.
  return {text(j, "method"),     text(j, "currency"),
          text(j, "request_id"), Money::FromMinor(minor(j, "amount")),
          text(j, "transaction_ref"), Money::FromMinor(minor(j, "tip_amount")),
          text(j, "reader_ref")};
}

UnknownLeg unknownOf(const json& j) {
  UnknownLeg l;
  l.MethodID = text(j, "method");
  l.Currency = text(j, "currency");
  l.RequestID = text(j, "request_id");
  l.Amount = Money::FromMinor(minor(j, "amount"));
  l.ReaderRowID = text(j, "reader_row_id");
  l.Tap = flag(j, "tap");
  l.TapReason = text(j, "tap_reason");
  l.TapPaid = flag(j, "tap_paid");
  l.TapBrand = text(j, "tap_brand");
  l.TapLast4 = text(j, "tap_last4");
  return l;
}

json recordLegJSON(const TenderRecordLeg& l) {
  json j = {{"method", l.MethodID}, {"amount", l.Amount.Minor()}};
  if (!l.Currency.empty()) j["currency"] = l.Currency;
  if (!l.ChangeGiven.IsZero()) j["change"] = l.ChangeGiven.Minor();
  if (!l.TipAmount.IsZero()) j["tip"] = l.TipAmount.Minor();
  if (!l.Reference.empty()) j["reference"] = l.Reference;
  if (!l.VoucherID.empty()) j["voucher_id"] = l.VoucherID;
  if (!l.ReaderRowID.empty()) j["reader"] = l.ReaderRowID;
  return j;
}

// The tender beside its signature, which "lock" (or a leg under way's
// "signature") holds as an earlier build wrote it alone.
json recordJSON(const TenderRecord& t) {
  json legs = json::array();
  for (const auto& l : t.Legs) legs.push_back(recordLegJSON(l));
  json j = {{"legs", std::move(legs)}};
  if (t.Discount != 0) j["discount"] = t.Discount;
  if (!t.Note.empty()) j["note"] = t.Note;
  if (!t.RegisterID.empty()) j["register_id"] = t.RegisterID;
  if (!t.CashierID.empty()) j["cashier_id"] = t.CashierID;
  if (!t.CustomerID.empty()) j["customer_id"] = t.CustomerID;
  // An optional, so a set false is written out too; a missing key means that no choice was
  // recorded.
  if (t.AllowNegativeInventory) j["allow_negative_inventory"] = *t.AllowNegativeInventory;
  if (t.Offline) j["offline"] = true;
  if (t.CardConfirmed) j["card_confirmed"] = true;
  if (!t.Granted.empty()) j["granted"] = t.Granted;
  return j;
}

TenderRecordLeg recordLegOf(const json& j) {
  return {.MethodID = text(j, "method"),
          .Currency = text(j, "currency"),
          .Amount = Money::FromMinor(minor(j, "amount")),
          .ChangeGiven = Money::FromMinor(minor(j, "change")),
          .TipAmount = Money::FromMinor(minor(j, "tip")),
          .Reference = text(j, "reference"),
          .VoucherID = text(j, "voucher_id"),
          .ReaderRowID = text(j, "reader")};
}

// The legs as a signature names them ("method:amount;" or
// "method:amount:reader;" each), all an earlier build kept of its tender;
// none for a signature that does not read.
std::vector<TenderRecordLeg> legsOfSignature(std::string_view signature) {
  // "cash:500;card:700:r2;" gives cash 500 without a reader and card 700 with reader r2; an empty
  // piece after the last semicolon is skipped. One leg that does not read discards those before
  // it, so a partial list is not returned.
  std::vector<TenderRecordLeg> out;
  for (std::string_view leg : Split(signature, ';')) {
    if (leg.empty()) continue;
    auto parts = Split(leg, ':');
    // The zero matters: from_chars leaves amount untouched when the number overflows or the part
    // is empty, yet its end pointer then equals the end of the digits and passes the first test.
    // The check for amount <= 0 rejects such a leg. For "5x" the pointer stops at the x and the
    // comparison fails.
    int64_t amount = 0;
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() ||
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), amount).ptr !=
            parts[1].data() + parts[1].size() ||
        amount <= 0) {
      return {};
    }
    out.push_back({.MethodID = std::string(parts[0]), .Amount = Money::FromMinor(amount),
                   .ReaderRowID = parts.size() == 3 ? std::string(parts[2]) : std::string()});
  }
  return out;
}

TenderRecord recordOf(std::string signature, const json& parent, const char* key) {
  TenderRecord t;
  t.Signature = std::move(signature);
  auto it = parent.find(key);
  // Without a record object the legs are rebuilt from the signature and the other fields keep
  // their defaults. When the object is there, its own legs are used, even if that list is empty.
  if (it == parent.end() || !it->is_object()) {
    t.Legs = legsOfSignature(t.Signature);
    return t;
  }
  const json& j = *it;
  if (auto legs = j.find("legs"); legs != j.end() && legs->is_array()) {
    for (const auto& l : *legs) {
      if (l.is_object()) t.Legs.push_back(recordLegOf(l));
    }
  }
  t.Discount = minor(j, "discount");
  t.Note = text(j, "note");
  t.RegisterID = text(j, "register_id");
  t.CashierID = text(j, "cashier_id");
  t.CustomerID = text(j, "customer_id");
  if (auto a = j.find("allow_negative_inventory"); a != j.end() && a->is_boolean()) {
    t.AllowNegativeInventory = a->get<bool>();
  }
  t.Offline = flag(j, "offline");
  t.CardConfirmed = flag(j, "card_confirmed");
  if (auto g = j.find("granted"); g != j.end() && g->is_array()) {
    for (const auto& r : *g) {
      if (r.is_string()) t.Granted.push_back(r.get<std::string>());
    }
  }
  return t;
}

template <class Leg, class Of>
std::vector<Leg> listOf(const json& j, const char* key, Of of) {
  std::vector<Leg> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_object()) out.push_back(of(e));
  }
  return out;
}

}  // namespace

std::string MarshalKeptTender(const KeptTender& t) {
  if (t.Empty()) return {};
  json j = {{"attempt_id", t.AttemptID},
            {"lock", t.Lock.Signature},
            {"captured", capturedList(t.Pending.Captured)},
            {"unknown", unknownList(t.Pending.Unknown)},
            {"spent_keys", t.SpentKeys}};
  if (!t.Lock.Empty()) j["tender"] = recordJSON(t.Lock);
  if (t.UnderWay) {
    j["under_way"] = {{"signature", t.UnderWay->Tender.Signature},
                      {"tender", recordJSON(t.UnderWay->Tender)},
                      {"captured", capturedList(t.UnderWay->Captured)},
                      {"leg", unknownJSON(t.UnderWay->Leg)}};
  }
  // The replace handler turns bytes that are not valid UTF-8 into the replacement character, where
  // the default handler would throw. Such a text is written, but does not come back unchanged.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<KeptTender> UnmarshalKeptTender(std::string_view in) {
  KeptTender t;
  if (in.empty()) return t;
  // With exceptions off, broken text parses to a discarded value. That is not an object, and
  // neither is an array or a number, so one test covers them all.
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return Fail(Error("kept tender: not a JSON object"));
  t.AttemptID = text(j, "attempt_id");
  if (std::string lock = text(j, "lock"); !lock.empty()) t.Lock = recordOf(std::move(lock), j, "tender");
  t.Pending.Captured = listOf<CapturedLeg>(j, "captured", capturedOf);
  t.Pending.Unknown = listOf<UnknownLeg>(j, "unknown", unknownOf);
  if (auto it = j.find("spent_keys"); it != j.end() && it->is_array()) {
    for (const auto& k : *it) {
      if (k.is_string()) t.SpentKeys.push_back(k.get<std::string>());
    }
  }
  if (auto it = j.find("under_way"); it != j.end() && it->is_object()) {
    LegUnderWay u;
    u.Tender = recordOf(text(*it, "signature"), *it, "tender");
    u.Captured = listOf<CapturedLeg>(*it, "captured", capturedOf);
    if (auto leg = it->find("leg"); leg != it->end() && leg->is_object()) u.Leg = unknownOf(*leg);
    t.UnderWay = std::move(u);
  }
  return t;
}

// The leg under way becomes an unknown leg, as no outcome is kept for it. Say the lock has 300
// captured and a leg of 200 is under way with the same signature: 300 stays captured and 200 is
// added as unknown. With another signature, the legs pending under the old lock are left out and
// the newer tender becomes the lock.
KeptTender TenderAfterStop(KeptTender t) {
  if (!t.UnderWay) return t;
  LegUnderWay u = std::move(*t.UnderWay);
  // Moving the content out leaves the optional engaged, so without the reset the tender would
  // still read as having a leg under way.
  t.UnderWay.reset();
  // The locked tender's legs stay with it; another tender's were superseded
  // by this one, as a retry supersedes them.
  PendingTender base = u.Tender.Signature == t.Lock.Signature ? t.Pending : PendingTender{};
  PendingTender added{std::move(u.Captured), {std::move(u.Leg)}};
  t.Pending = MergePendingLegs(base, added);
  t.Lock = std::move(u.Tender);
  return t;
}

namespace {

// What the till knows of a leg's key at its start: its attempt (none when
// it was never written) and whether its payment is over.
struct legKnown {
  bool sent = true;
  bool spent = false;
};

// Asks the attempts repository and, if given, the unrecorded steps. A declined payment is spent,
// and so is one with an entry under its reversal key, whatever state that entry is in. A failed
// read proves nothing: by itself it leaves the leg as sent and not spent.
legKnown knownOf(const Context& ctx, db::Querier& q, const UnrecordedSteps* unrecorded, const std::string& key) {
  legKnown out;
  const payments::PaymentAttemptRepo repo;
  const std::string back = "reversal:" + key;
  auto kept = unrecorded ? unrecorded->Kept(key) : std::nullopt;
  if (kept && kept->State == payments::kAttemptDeclined) out.spent = true;
  if (unrecorded && unrecorded->Kept(back)) out.spent = true;
  auto a = repo.Get(ctx, q, key);
  if (a && !*a && !kept) out.sent = false;
  if (a && *a && (*a)->State == payments::kAttemptDeclined) out.spent = true;
  if (auto r = repo.Get(ctx, q, back); r && *r) out.spent = true;
  return out;
}

}  // namespace

KeptTender TenderToTakeUp(const Context& ctx, db::Querier& q, const KeptTender& kept,
                          const UnrecordedSteps* unrecorded) {
  KeptTender t = TenderAfterStop(kept);
  std::set<std::string> spent(t.SpentKeys.begin(), t.SpentKeys.end());
  // A spent leg goes from either list. One that was never sent goes only from the unknown legs, as
  // the flag in the two erase_if calls decides; a captured leg stays even when no attempt is
  // found. Spent keys found on the way are remembered, keys of unsent legs are not.
  auto over = [&](const std::string& key, bool unsent_goes) {
    if (spent.contains(key)) return true;
    const legKnown k = knownOf(ctx, q, unrecorded, key);
    if (k.spent) spent.insert(key);
    return k.spent || (unsent_goes && !k.sent);
  };
  std::erase_if(t.Pending.Captured, [&](const CapturedLeg& l) { return over(l.RequestID, false); });
  std::erase_if(t.Pending.Unknown, [&](const UnknownLeg& l) { return over(l.RequestID, true); });
  // Taking up needs at least one unknown leg. With none left the result is an empty tender, even
  // if captured legs remain, and the spent keys gathered above are not returned.
  if (t.Pending.Unknown.empty()) return {};
  t.SpentKeys.assign(spent.begin(), spent.end());
  return t;
}

}  // namespace cv::pos
