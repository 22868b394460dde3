/*
 * Carries a sale's exchange with the fiscal signer and keeps the result. Background dispatches
 * report the start of a sale and the start or cancellation of an order, and store the transaction
 * of an acknowledged start. dispatchFiscalSignAsk prices the sale, builds the payload, adds the
 * stored transaction and order, and waits for the answer. recordFiscalSignOutcome turns that into
 * stored evidence or an audit row declaring the sale unsigned, from which loadSaleFiscalView later
 * builds what the receipt shows. The database links these steps, so they must all use the same
 * sale id.
 */
#include "internal/pages/signing/fiscal_sign.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/eventbus/bus.h"
#include "internal/fiscal/market_rules.h"
#include "internal/fiscal/records_repo.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/json_text.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/returns.h"
#include "internal/pos/sales.h"
#include "internal/settings/store.h"

namespace cv::pages::signing {

namespace {

constexpr std::string_view kSignStart = "fiscal.sign.start";
constexpr std::string_view kSignAsk = "fiscal.sign.ask";
constexpr std::string_view kOrderStart = "fiscal.order.start";
constexpr std::string_view kOrderCancel = "fiscal.order.cancel";
// The sale waits for this ask, so its limit is the short one. The start and cancel calls run in
// the background and may take 15 s, and storing what a start brought has 5 s of its own.
constexpr auto kSignAskLimit = std::chrono::seconds(3);
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kWriteLimit = std::chrono::seconds(5);
constexpr size_t kMaxQRBytes = 1024;
constexpr size_t kMaxLines = 10;
constexpr size_t kMaxLineChars = 200;

// An empty type means an ordinary sale. priceForSigning fills in the same word, so the payload and
// the pricing agree.
std::string saleType(const pos::SaleInput& in) { return in.SaleType.empty() ? std::string("sale") : in.SaleType; }

// An id already on the sale is kept, which ties the start, the ask and the later records together.
// On false the sale has no id: dispatchFiscalSignStart then sends nothing and
// dispatchFiscalSignAsk reports an entry failure.
bool giveSaleID(pos::SaleInput& in) {
  if (!in.SaleID.empty()) return true;
  auto id = db::NewUUID();
  if (!id) {
    logging::L().Warnf("fiscal signing: draw a sale id: {}", id.error());
    return false;
  }
  in.SaleID = std::move(*id);
  return true;
}

std::string nowRFC3339() { return FormatRFC3339UTC(clock::Now()); }

// A failed insert is logged and not returned, so callers go on. The time comes from the caller so
// that the row's own time equals the one inside its details.
void auditSale(const Context& ctx, const Deps& deps, std::string_view sale_id, std::string_view actor,
               std::string_view action, const nlohmann::json& details, std::string_view at) {
  auto st = audit::AuditRepo().InsertAudit(
      ctx, *deps.Db, {.ActorID = actor, .EntityType = "sale", .EntityID = sale_id, .Action = action, .CreatedAt = at},
      details);
  if (!st) logging::L().Errorf("fiscal signing: {} audit marker for sale {} failed: {}", action, sale_id, st.error());
}

// Gives 0 for a missing member and for any value that is not a JSON integer, such as "77" or 77.5.
// fiscalTSELines prints no line for 0.
int64_t integerMember(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// A signature text is the one thing required: without it there is no evidence at all. Other
// members may be missing and then come out empty or 0.
std::optional<fiscalTSEEvidence> tseEvidenceFromDoc(const nlohmann::json& doc) {
  auto t = doc.find("tse");
  if (t == doc.end() || !t->is_object() || jsonText(*t, "signature").empty()) return std::nullopt;
  return fiscalTSEEvidence{.TransactionNumber = integerMember(*t, "transaction_number"),
                           .SignatureCounter = integerMember(*t, "signature_counter"),
                           .SerialNumber = jsonText(*t, "serial_number"),
                           .StartTime = jsonText(*t, "start_time"),
                           .LogTime = jsonText(*t, "log_time"),
                           .Signature = jsonText(*t, "signature"),
                           .SignatureAlgorithm = jsonText(*t, "signature_algorithm")};
}

// The transaction a start answer opened: acknowledged, an id of 1 to 256
// bytes and a revision of 0 or more; none for any other answer.
std::optional<std::pair<std::string, int64_t>> acknowledgedStart(const std::string& body) {
  // Parsing with exceptions off turns bad JSON into a value that is not an object, so it is
  // refused here along with every other status. A missing tx_revision counts as 0, while -1 or an
  // id of 257 bytes voids the whole answer.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || jsonText(doc, "status") != "acknowledged") return std::nullopt;
  std::string tx = jsonText(doc, "tx_id");
  auto rev = doc.find("tx_revision");
  int64_t revision = rev != doc.end() && rev->is_number_integer() ? rev->get<int64_t>() : 0;
  if (tx.empty() || tx.size() > 256 || revision < 0) return std::nullopt;
  return std::pair{std::move(tx), revision};
}

// An empty text means that there is no order to name: nothing was held, the signer takes no order
// starts, none is stored, or the read failed. A failure is only logged, because the ask can go out
// without the order.
std::string orderIDFor(const Context& ctx, const FiscalSigner& signer, db::Querier& q, std::string_view held_id) {
  if (held_id.empty() || !signer.Subscribed(kOrderStart)) return {};
  auto start = fiscal::FiscalRecordsRepo().GetFiscalOrderStart(ctx, q, held_id);
  if (!start) {
    logging::L().Warnf("fiscal signing: read fiscal.order.start capture for order {}: {}", held_id, start.error());
    return {};
  }
  return *start ? (*start)->OrderID : std::string();
}

}  // namespace

std::optional<fiscalTSEEvidence> tseEvidenceFromAnswer(std::string_view answer) {
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  return doc.is_object() ? tseEvidenceFromDoc(doc) : std::nullopt;
}

// The other outcomes are not failures in themselves; recordFiscalSignOutcome asks missingSignature
// whether they still leave a gap.
bool isFailure(fiscalSignOutcome o) {
  return o == fiscalSignOutcome::kKnownOffline || o == fiscalSignOutcome::kBackendUnreachable ||
         o == fiscalSignOutcome::kEntryFailed || o == fiscalSignOutcome::kCannotSign;
}

// Validity is checked first, so DecodeRune meets whole sequences only; it moves i past the
// character it read. Line breaks and tabs are refused as well: a line feed fails as U+000A.
Status checkReceiptText(std::string_view s) {
  if (!ValidUTF8(s)) return Fail(Error("not valid UTF-8"));
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      return Fail(Error(fmt::format("contains control character U+{:04X}", static_cast<uint32_t>(r))));
    }
  }
  return {};
}

// The QR payload is limited in bytes and the lines in characters, so a line of 200 two-byte
// letters, 400 bytes long, passes. The first breach is returned, with lines counted from 1. Empty
// evidence passes; askFiscalSign sorts it out afterwards.
Status validateReceiptEvidence(const fiscalReceiptEvidence& e) {
  if (e.QRPayload.size() > kMaxQRBytes) {
    return Fail(Error(fmt::format("receipt object qr_payload is {} bytes, over the {}-byte limit", e.QRPayload.size(),
                                  kMaxQRBytes)));
  }
  if (auto st = checkReceiptText(e.QRPayload); !st) return Fail(Wrap(st.error(), "receipt object qr_payload"));
  if (e.Lines.size() > kMaxLines) {
    return Fail(
        Error(fmt::format("receipt object has {} lines, over the {}-line limit", e.Lines.size(), kMaxLines)));
  }
  for (size_t i = 0; i < e.Lines.size(); ++i) {
    size_t chars = RuneCount(e.Lines[i]);
    if (chars > kMaxLineChars) {
      return Fail(Error(fmt::format("receipt object line {} is {} characters, over the {}-character limit", i + 1,
                                    chars, kMaxLineChars)));
    }
    if (auto st = checkReceiptText(e.Lines[i]); !st) {
      return Fail(Wrap(st.error(), fmt::format("receipt object line {}", i + 1)));
    }
  }
  return {};
}

// The ordered JSON keeps the members in the sequence they are added here. Discount, service charge
// and vouchers appear only when there is something to report, so a plain sale carries none of
// these keys. The result is text, which dispatchFiscalSignAsk parses again to extend it.
std::string buildFiscalSignPayload(const pos::SaleInput& in, const pos::SaleTotals& priced, Time at) {
  nlohmann::ordered_json issues = nlohmann::ordered_json::array();
  for (const auto& v : in.VoucherIssues) {
    // Only a single-purpose voucher carries its VAT rate; any other purpose is sent as
    // multi-purpose with rate 0.
    const bool single = v.Purpose == pos::kSinglePurpose;
    issues.push_back({{"purpose", single ? "single_purpose" : "multi_purpose"},
                      {"amount", v.Amount.Minor()},
                      {"rate_bp", single ? v.VATRateBasisPoints : 0}});
  }
  nlohmann::ordered_json payments = nlohmann::ordered_json::array();
  for (const auto& p : in.Payments) {
    // The amount is what stays after change: 2000 handed over with 350 given back is reported as
    // 1650. The tip stands beside it and is not subtracted.
    nlohmann::ordered_json leg{{"method", p.MethodID},
                               {"amount", p.Amount.Sub(p.ChangeGiven).Minor()},
                               {"tip_amount", p.TipAmount.Minor()}};
    // The recipient is named only for a tip above zero, with "employee" as the default.
    if (p.TipAmount.Minor() > 0) leg["tip_recipient"] = p.TipRecipient.empty() ? "employee" : p.TipRecipient;
    payments.push_back(std::move(leg));
  }
  // The bands as the books keep them: the sale discount spread over them and
  // the charges inside, so the signed figures are the stored ones.
  nlohmann::ordered_json vat = nlohmann::ordered_json::array();
  for (const auto& b : priced.Bands) {
    // The net member holds the band's gross when prices include tax, and tax_inclusive in the same
    // payload tells which. Net 1000, tax 190 and gross 1190 give 1190 for a tax-inclusive sale and
    // 1000 otherwise.
    nlohmann::ordered_json line{{"rate_bp", b.RateBP}, {"net", in.TaxInclusive ? b.Gross : b.Net}, {"tax", b.Tax}};
    // Service charges are matched to the band by VAT rate, and parts that are zero are left out.
    for (const auto& c : priced.ChargeBands) {
      if (c.RateBP != b.RateBP) continue;
      if (!c.Amount.IsZero()) line["service_charge_net"] = c.Amount.Minor();
      if (!c.Tax.IsZero()) line["service_charge_tax"] = c.Tax.Minor();
    }
    vat.push_back(std::move(line));
  }
  nlohmann::ordered_json out{{"sale_id", in.SaleID},
                             {"sale_type", saleType(in)},
                             {"currency", in.Currency},
                             {"total", priced.Total.Minor()},
                             {"tendered_at", FormatRFC3339UTC(at)},
                             {"payments", std::move(payments)},
                             {"vat_breakdown", std::move(vat)},
                             {"tax_inclusive", in.TaxInclusive}};
  if (!priced.Discount.IsZero()) out["sale_discount"] = priced.Discount.Minor();
  if (!priced.ChargesTotal.IsZero()) out["service_charge"] = priced.ChargesTotal.Minor();
  if (!issues.empty()) out["voucher_issues"] = std::move(issues);
  return out.dump();
}

// Works on a copy, so the caller's sale stays as entered. A line that names a variant loses its
// item id there, so PriceToStore gets the variant alone.
Result<pos::SaleTotals> priceForSigning(const Context& ctx, db::Querier& q, const pos::SaleInput& in) {
  pos::SaleInput copy = in;
  for (auto& l : copy.Lines) {
    if (!l.VariantID.empty()) l.ItemID.clear();
  }
  if (copy.SaleType.empty()) copy.SaleType = "sale";
  return pos::PriceToStore(ctx, q, copy);
}

// Gives the sale its id on the caller's thread, before the background work starts, so the ask that
// follows uses the same one. The task copies what it needs and runs on a background context with
// its own limits, so the end of ctx does not stop it. An acknowledged transaction is stored under
// the sale id, where dispatchFiscalSignAsk and the reconcile sweep look for it.
void dispatchFiscalSignStart([[maybe_unused]] const Context& ctx, const Deps& deps, const SaleServices& sale,
                             pos::SaleInput& in) {
  auto signer = sale.Signer;
  if (!signer || !signer->Subscribed(kSignStart)) return;
  if (!giveSaleID(in)) return;
  if (signer->KnownOffline(ctx, kSignStart, in.Offline)) return;
  nlohmann::ordered_json payload{
      {"sale_id", in.SaleID}, {"sale_type", saleType(in)}, {"started_at", nowRFC3339()}};
  std::string sale_id = in.SaleID;
  std::shared_ptr<db::DB> database = deps.Db;
  deps.AsyncWork.Go("pages.fiscalSignStart", [signer, database, sale_id, held_id = in.HeldSaleID,
                                              payload = std::move(payload)]() mutable {
    auto [task, cancel] = WithTimeout(Context::Background(), kStartLimit);
    // The order is looked up inside the task and shares the 15 s with the ask.
    if (std::string order = orderIDFor(task, *signer, *database, held_id); !order.empty()) payload["order_id"] = order;
    auto answer = signer->Ask(task, kSignStart, payload.dump());
    cancel();
    if (!answer || !answer->answered) return;
    auto started = acknowledgedStart(answer->body);
    if (!started) return;
    // A fresh limit for the write: the ask may have used up nearly all of its own, and an
    // acknowledged transaction should still be stored.
    auto [write, cancel_write] = WithTimeout(Context::Background(), kWriteLimit);
    if (auto st = fiscal::FiscalRecordsRepo().RecordFiscalSignStart(write, *database, sale_id, started->first,
                                                                     started->second);
        !st) {
      logging::L().Infof("fiscal signing: persist fiscal.sign.start tx_id for sale {}: {}", sale_id, st.error());
    }
    cancel_write();
  });
}

// Works like the sale start, but with the caller's order id, and stores the transaction under it.
// orderIDFor finds it there when the held order is sold, and dispatchFiscalOrderCancel reads it
// back to name the transaction it cancels.
void dispatchFiscalOrderStart(const Context& ctx, const Deps& deps, const SaleServices& sale,
                              std::string_view order_id, std::string_view order_kind, bool declared_offline) {
  auto signer = sale.Signer;
  if (!signer || order_id.empty() || !signer->Subscribed(kOrderStart)) return;
  if (signer->KnownOffline(ctx, kOrderStart, declared_offline)) return;
  nlohmann::ordered_json payload{{"order_id", order_id}, {"order_kind", order_kind}, {"started_at", nowRFC3339()}};
  std::shared_ptr<db::DB> database = deps.Db;
  deps.AsyncWork.Go("pages.fiscalOrderStart", [signer, database, order = std::string(order_id),
                                               kind = std::string(order_kind), body = payload.dump()] {
    auto [task, cancel] = WithTimeout(Context::Background(), kStartLimit);
    auto answer = signer->Ask(task, kOrderStart, body);
    cancel();
    if (!answer || !answer->answered) return;
    auto started = acknowledgedStart(answer->body);
    if (!started) return;
    auto [write, cancel_write] = WithTimeout(Context::Background(), kWriteLimit);
    if (auto st = fiscal::FiscalRecordsRepo().RecordFiscalOrderStart(write, *database, order, kind, started->first,
                                                                      started->second);
        !st) {
      logging::L().Infof("fiscal signing: persist fiscal.order.start tx_id for order {}: {}", order, st.error());
    }
    cancel_write();
  });
}

// The cancellation time is taken when the caller cancels, not when the task gets to run. Reading
// the stored start and asking the signer share one limit.
void dispatchFiscalOrderCancel(const Context& ctx, const Deps& deps, const SaleServices& sale,
                               std::string_view order_id, bool declared_offline) {
  auto signer = sale.Signer;
  if (!signer || order_id.empty() || !signer->Subscribed(kOrderCancel)) return;
  if (signer->KnownOffline(ctx, kOrderCancel, declared_offline)) return;
  std::shared_ptr<db::DB> database = deps.Db;
  deps.AsyncWork.Go("pages.fiscalOrderCancel", [signer, database, order = std::string(order_id),
                                                cancelled_at = nowRFC3339()] {
    auto [task, cancel] = WithTimeout(Context::Background(), kStartLimit);
    nlohmann::ordered_json payload{{"order_id", order}};
    auto start = fiscal::FiscalRecordsRepo().GetFiscalOrderStart(task, *database, order);
    if (!start) {
      // A start that cannot be read does not hold the cancel back: it goes out with the order id
      // and the time alone, as when no start was stored.
      logging::L().Infof("fiscal signing: read fiscal.order.start capture for cancelled order {}: {}", order,
                         start.error());
    } else if (*start) {
      payload["tx_id"] = (*start)->TxID;
      if ((*start)->TxRevision != 0) payload["tx_revision"] = (*start)->TxRevision;
    }
    payload["cancelled_at"] = cancelled_at;
    auto answer = signer->Ask(task, kOrderCancel, payload.dump());
    cancel();
    if (!answer || !answer->answered) {
      logging::L().Infof("fiscal signing: fiscal.order.cancel for order {} not acknowledged (ok={}): {}", order,
                         answer.has_value(), answer ? std::string("no answer") : answer.error().message());
    }
  });
}

// The database is touched only once there is a signer; without one the answer is empty.
std::string fiscalOrderIDFor(const Context& ctx, const Deps& deps, const SaleServices& sale,
                             std::string_view held_id) {
  return sale.Signer ? orderIDFor(ctx, *sale.Signer, *deps.Db, held_id) : std::string();
}

// Sorts every reply into an outcome and returns no error of its own. A timeout and a back end
// declared unreachable both give kBackendUnreachable; another failed ask, unreadable JSON or an
// unknown status gives kEntryFailed. The split matters later: declareUnsignedFiscalSale writes the
// first as "backend", the kind the reconcile sweep asks about, and the second as "entry".
fiscalSignResult askFiscalSign(const Context& ctx, const FiscalSigner& signer, std::string_view payload) {
  auto [ask_ctx, cancel] = WithTimeout(ctx, kSignAskLimit);
  auto answer = signer.Ask(ask_ctx, kSignAsk, payload);
  // Out of time: the ask's own limit, or the plug-in's in the runtime, which
  // is the shorter of the two.
  const bool timed_out = (ask_ctx.Done() && !ctx.Done()) || (!answer && Is(answer.error(), eventbus::ErrAnswerTimedOut));
  // timed_out is read before this call because cancelling ends ask_ctx too. If the caller's own
  // context ended first, the failure becomes kEntryFailed, unless the error itself says that the
  // answer timed out.
  cancel();
  if (!answer) {
    return {.Outcome = timed_out ? fiscalSignOutcome::kBackendUnreachable : fiscalSignOutcome::kEntryFailed,
            .Reason = fmt::format("signing dispatch failed: {}", answer.error().message())};
  }
  if (!answer->answered) return {.Outcome = fiscalSignOutcome::kNotThisTerminal};
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (!doc.is_object()) {
    return {.Outcome = fiscalSignOutcome::kEntryFailed, .Reason = "signing plugin answered with unparseable JSON"};
  }
  std::string status = jsonText(doc, "status");
  if (status == "approved") {
    // An approval stands whatever the rest of the answer holds. TSE stays empty without a
    // signature, and a bad receipt object is dropped without touching the outcome.
    fiscalSignResult out{.Outcome = fiscalSignOutcome::kApproved, .TSE = tseEvidenceFromDoc(doc)};
    if (auto r = doc.find("receipt"); r != doc.end() && r->is_object()) {
      fiscalReceiptEvidence e{.QRPayload = jsonText(*r, "qr_payload")};
      Status lines_ok;
      // A missing or null lines member means no lines. One that is not a list, or a single value
      // in it that is not text, spoils the whole receipt object, its QR payload included.
      if (auto l = r->find("lines"); l != r->end() && !l->is_null()) {
        if (!l->is_array()) lines_ok = Fail(Error("receipt object lines is not a list"));
        for (const auto& line : l->is_array() ? *l : nlohmann::json::array()) {
          if (!line.is_string()) {
            lines_ok = Fail(Error("receipt object lines hold a value that is not text"));
            break;
          }
          e.Lines.push_back(line.get<std::string>());
        }
      }
      // The limits are checked only when the lines could be read; otherwise the reading error is
      // the one logged.
      Status st = lines_ok ? validateReceiptEvidence(e) : lines_ok;
      if (!st) {
        logging::L().Warnf(
            "fiscal signing: signer's receipt object dropped ({}) — this sale's receipt will show no signer QR/lines",
            st.error());
      } else if (!e.isEmpty()) {
        out.Receipt = std::move(e);
      }
    }
    return out;
  }
  if (status == "cannot-sign") {
    return {.Outcome = fiscalSignOutcome::kCannotSign,
            .Reason = "signing plugin declared this sale cannot be signed as presented"};
  }
  if (status == "unreachable") {
    return {.Outcome = fiscalSignOutcome::kBackendUnreachable,
            .Reason = "signing backend declared unreachable by the plugin"};
  }
  if (status == "not-this-terminal") return {.Outcome = fiscalSignOutcome::kNotThisTerminal};
  // The comparison is exact, so "Approved" with a capital ends up here.
  return {.Outcome = fiscalSignOutcome::kEntryFailed,
          .Reason = fmt::format("signing plugin answered with unknown status \"{}\"", status)};
}

// Goes from the cheap exits to the costly steps: no subscriber, no id, known offline, and only
// then pricing and the ask. Each exit after the first carries a failure and a reason that
// recordFiscalSignOutcome can declare. The caller is blocked until the answer is there or the
// ask's limit is over.
fiscalSignResult dispatchFiscalSignAsk(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                       pos::SaleInput& in) {
  auto signer = sale.Signer;
  if (!signer || !signer->Subscribed(kSignAsk)) return {};
  if (!giveSaleID(in)) {
    return {.Outcome = fiscalSignOutcome::kEntryFailed, .Reason = "signing dispatch failed: no sale id"};
  }
  if (auto reason = signer->KnownOffline(ctx, kSignAsk, in.Offline)) {
    return {.Outcome = fiscalSignOutcome::kKnownOffline, .Reason = *reason};
  }
  auto priced = priceForSigning(ctx, *deps.Db, in);
  if (!priced) {
    // CompleteSale refuses what cannot be priced: nothing to sign.
    return {.Outcome = fiscalSignOutcome::kEntryFailed,
            .Reason = fmt::format("signing dispatch failed: the sale cannot be priced: {}", priced.error().message())};
  }
  // Parsed back into an ordered document so that the start and the order can be added behind the
  // members already there.
  auto payload = nlohmann::ordered_json::parse(buildFiscalSignPayload(in, *priced, clock::Now()));
  if (signer->Subscribed(kSignStart)) {
    // The start is stored by a background task and may not be there yet. The ask then goes out
    // without started_tx_id, as it does after a failed read. A revision of 0 is not sent.
    auto start = fiscal::FiscalRecordsRepo().GetFiscalSignStart(ctx, *deps.Db, in.SaleID);
    if (!start) {
      logging::L().Warnf("fiscal signing: read fiscal.sign.start capture for sale {}: {}", in.SaleID, start.error());
    } else if (*start) {
      payload["started_tx_id"] = (*start)->TxID;
      if ((*start)->TxRevision != 0) payload["started_tx_revision"] = (*start)->TxRevision;
    }
  }
  if (std::string order = fiscalOrderIDFor(ctx, deps, sale, in.HeldSaleID); !order.empty()) payload["order_id"] = order;
  // The vouchers close the payload, after what the start and the order added.
  if (auto v = payload.find("voucher_issues"); v != payload.end()) {
    // Erasing and adding again is what moves the member, since a new key goes to the end of an
    // ordered object. The value is moved out first because erase destroys it.
    nlohmann::ordered_json issues = std::move(*v);
    payload.erase("voucher_issues");
    payload["voucher_issues"] = std::move(issues);
  }
  return askFiscalSign(ctx, *signer, payload.dump());
}

// The sale is already signed at this point, so a failed write leads to log lines and an audit row
// instead of an error. Without evidence there is nothing to do, as for an approval that came
// without a signature.
void recordFiscalTSEEvidence(const Context& ctx, const Deps& deps, std::string_view sale_id, std::string_view actor,
                             const std::optional<fiscalTSEEvidence>& e) {
  if (!e) return;
  auto st = fiscal::FiscalRecordsRepo().RecordFiscalTSESignature(
      ctx, *deps.Db,
      {.SaleID = std::string(sale_id), .TransactionNumber = e->TransactionNumber,
       .SignatureCounter = e->SignatureCounter, .SerialNumber = e->SerialNumber, .StartTime = e->StartTime,
       .LogTime = e->LogTime, .Signature = e->Signature, .SignatureAlgorithm = e->SignatureAlgorithm});
  if (st) return;
  logging::L().Errorf("fiscal signing: persist TSE evidence for sale {}: {}", sale_id, st.error());
  std::string now = nowRFC3339();
  auditSale(ctx, deps, sale_id, actor, "fiscal_evidence_persist_failed",
            {{"reason", st.error().message()}, {"failed_at", now}}, now);
  logging::L().Warnf(
      "fiscal signing: sale {} was signed but its signing-device evidence failed to persist ({}) — no evidence will "
      "be shown on this sale's receipt; journaled for follow-up",
      sale_id, st.error());
}

// Follows recordFiscalTSEEvidence; the extra "evidence" member in the audit row tells the two
// kinds of loss apart.
void recordFiscalReceiptEvidence(const Context& ctx, const Deps& deps, std::string_view sale_id,
                                 std::string_view actor, const std::optional<fiscalReceiptEvidence>& e) {
  if (!e) return;
  auto st = fiscal::FiscalRecordsRepo().RecordFiscalReceiptEvidence(
      ctx, *deps.Db, {.SaleID = std::string(sale_id), .QRPayload = e->QRPayload, .Lines = e->Lines});
  if (st) return;
  logging::L().Errorf("fiscal signing: persist receipt evidence for sale {}: {}", sale_id, st.error());
  std::string now = nowRFC3339();
  auditSale(ctx, deps, sale_id, actor, "fiscal_evidence_persist_failed",
            {{"reason", st.error().message()}, {"evidence", "receipt"}, {"failed_at", now}}, now);
  logging::L().Warnf(
      "fiscal signing: sale {} was signed but its receipt QR evidence failed to persist ({}) — no signer QR will be "
      "shown on this sale's receipt; journaled for follow-up",
      sale_id, st.error());
}

namespace {

// The declaration's row and its warning; an empty gap outcome is the
// signer's refusal.
void declareGap(const Context& ctx, const Deps& deps, std::string_view sale_id, std::string_view actor,
                std::string_view gap_outcome, bool known_offline, std::string_view reason) {
  // One time serves the details and the row, so failed_at equals created_at. The reconcile sweep
  // measures its window from the time of failure.
  std::string now = nowRFC3339();
  nlohmann::json details{{"reason", reason}, {"known_offline", known_offline}, {"failed_at", now}};
  const bool refused = gap_outcome.empty();
  if (!refused) details["outcome"] = gap_outcome;
  auditSale(ctx, deps, sale_id, actor, refused ? "unsigned_fiscal_cannot_sign" : "unsigned_fiscal_signing", details,
            now);
  if (refused) {
    logging::L().Warnf(
        "fiscal signing: sale {} completed UNSIGNED — could not be signed as presented ({}); journaled, the receipt "
        "carries a notice and signing is never attempted again",
        sale_id, reason);
  } else {
    logging::L().Warnf(
        "fiscal signing: sale {} completed UNSIGNED ({}); journaled, the receipt carries an outage notice and "
        "signing is never attempted again",
        sale_id, reason);
  }
}

// Whether the shop's market must sign every sale; a read error counts as
// must, so an unreadable flag never hides a gap.
bool signingRequired(const Context& ctx, const Deps& deps) {
  // A signature is required when the country has a hard gate, the shop is the system of record and
  // a signing device is configured. Either flag frees the shop only when it was read as false. The
  // country is asked first, so the others need no settings read.
  const std::string country = deps.CurrentState().Country;
  if (!fiscal::RequiresHardGate(country)) return false;
  auto reader = fiscalRulesReader(deps);
  auto record = fiscal::IsSystemOfRecord(ctx, *reader);
  if (record && !*record) return false;
  auto configured = fiscal::boolSetting(ctx, *reader, fiscal::SigningDeviceConfiguredKey(country));
  return !configured || *configured;
}

// The gap of a sale that should have been signed and was not; none when
// the signer signed it, the market need not sign or the fiscal payment
// device gave the sale its receipt.
std::optional<std::pair<std::string_view, std::string_view>> missingSignature(const Context& ctx, const Deps& deps,
                                                                             std::string_view sale_id,
                                                                             const fiscalSignResult& signing) {
  // Both views point at string literals, so the pair can be returned.
  std::pair<std::string_view, std::string_view> gap;
  switch (signing.Outcome) {
    case fiscalSignOutcome::kNotAsked:
      gap = {"no_signer", "no fiscal signing plugin subscribes to fiscal.sign.ask"};
      break;
    case fiscalSignOutcome::kNotThisTerminal:
      gap = {"no_signer", "no fiscal signing plugin signed the sale (not this terminal)"};
      break;
    case fiscalSignOutcome::kApproved:
      if (signing.TSE) return std::nullopt;
      gap = {"no_evidence", "signing plugin approved the sale without a signature"};
      break;
    // The failures end here: recordFiscalSignOutcome declares them and returns before it would
    // call this function.
    default: return std::nullopt;
  }
  if (!signingRequired(ctx, deps)) return std::nullopt;
  // The device's receipt counts only if it is stored by now, so recordFiscalDeviceEvidence has to
  // run before recordFiscalSignOutcome. A failed read leaves the gap standing.
  auto device = fiscal::FiscalRecordsRepo().GetFiscalDeviceReceipt(ctx, *deps.Db, sale_id);
  if (device && *device) return std::nullopt;
  return gap;
}

}  // namespace

// kCannotSign leaves gap empty, which declareGap takes as a refusal and writes as its own action
// without an outcome. An outcome that is no failure still gets a row, named by its number.
void declareUnsignedFiscalSale(const Context& ctx, const Deps& deps, std::string_view sale_id,
                               std::string_view actor, fiscalSignOutcome outcome, std::string_view reason) {
  std::string gap;
  switch (outcome) {
    case fiscalSignOutcome::kCannotSign: break;
    case fiscalSignOutcome::kKnownOffline: gap = "offline"; break;
    case fiscalSignOutcome::kBackendUnreachable: gap = "backend"; break;
    case fiscalSignOutcome::kEntryFailed: gap = "entry"; break;
    default: gap = fmt::format("unexpected-outcome-{}", static_cast<int>(outcome));
  }
  declareGap(ctx, deps, sale_id, actor, gap, outcome == fiscalSignOutcome::kKnownOffline, reason);
}

// Failures are declared and end the matter. An approval without a signature can go through both
// steps below: it is declared when the market requires a signature, and its receipt evidence is
// still stored.
void recordFiscalSignOutcome(const Context& ctx, const Deps& deps, std::string_view sale_id, std::string_view actor,
                             const fiscalSignResult& signing) {
  if (isFailure(signing.Outcome)) {
    declareUnsignedFiscalSale(ctx, deps, sale_id, actor, signing.Outcome, signing.Reason);
    return;
  }
  if (auto gap = missingSignature(ctx, deps, sale_id, signing)) {
    declareGap(ctx, deps, sale_id, actor, gap->first, false, gap->second);
  }
  if (signing.Outcome == fiscalSignOutcome::kApproved) {
    recordFiscalTSEEvidence(ctx, deps, sale_id, actor, signing.TSE);
    recordFiscalReceiptEvidence(ctx, deps, sale_id, actor, signing.Receipt);
  }
}

// Stores the payment device's receipt and takes it as confirmation of the device: where the device
// market is active and the configured flag is not yet true, the flag is set and an audit row says
// so. signingRequired reads the same flag. Missing or invalid evidence is ignored, and a receipt
// that cannot be stored confirms nothing.
void recordFiscalDeviceEvidence(const Context& ctx, const Deps& deps, std::string_view sale_id,
                                std::string_view actor, const std::optional<fiscal::DeviceEvidence>& e) {
  if (!e || !e->Valid()) return;
  fiscal::FiscalDeviceReceipt r{.SaleID = std::string(sale_id),
                                .DeviceKind = e->Kind,
                                .Maker = e->Maker,
                                .Serial = e->Serial,
                                .ReceiptNo = e->ReceiptNo,
                                .ReceiptKind = e->ReceiptKind,
                                .ZNo = e->ZNo,
                                .IssuedAt = e->IssuedAt};
  auto st = fiscal::FiscalRecordsRepo().RecordFiscalDeviceReceipt(ctx, *deps.Db, r);
  std::string now = nowRFC3339();
  if (!st) {
    logging::L().Errorf("fiscal device: persist receipt {} for sale {}: {}", r.ReceiptNo, sale_id, st.error());
    auditSale(ctx, deps, sale_id, actor, "fiscal_evidence_persist_failed",
              {{"reason", st.error().message()}, {"failed_at", now}}, now);
    return;
  }
  if (!deps.Settings || !fiscalDeviceMarketActive(ctx, deps)) return;
  const std::string key = fiscal::SigningDeviceConfiguredKey(deps.CurrentState().Country);
  auto current = deps.Settings->Get(ctx, key);
  // A flag that cannot be read is left alone, and one already true ends here, so later receipts
  // write no further confirmation. A flag that is missing or false is turned to true.
  if (!current || (*current && settingIsTrue(**current))) return;
  if (auto set = deps.Settings->Set(ctx, key, "true"); !set) {
    logging::L().Errorf("fiscal device: mark device confirmed after first receipt: {}", set.error());
    return;
  }
  // Written only after the flag was stored, so the row does not claim a confirmation that failed
  // to take hold.
  auto audited = audit::AuditRepo().InsertAudit(
      ctx, *deps.Db,
      {.ActorID = actor, .EntityType = "fiscal_device", .EntityID = sale_id, .Action = "fiscal_device_confirmed",
       .CreatedAt = now},
      nlohmann::json{{"maker", r.Maker}, {"serial", r.Serial}, {"receipt_no", r.ReceiptNo}, {"source", "first_receipt"}});
  if (!audited) logging::L().Errorf("fiscal device: fiscal_device_confirmed audit marker failed: {}", audited.error());
}

// Goes through the fiscal rules' own parser, so both sides read the same texts as true.
bool settingIsTrue(std::string_view value) { return fiscal::parseBoolSetting(value); }

// The order of the list is the priority: a refusal hides a signing gap. A fiscal_signing_resolved
// row clears either, whereas the sweep's fiscal_signing_reconciled is not looked at, so a
// reconciled sale keeps its notice. If the resolved row cannot be read the gap is still reported;
// if the gap's own row cannot be read it is passed over.
std::string saleFiscalSigningGapKind(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  audit::AuditRepo repo;
  for (std::string_view action : {"unsigned_fiscal_cannot_sign", "unsigned_fiscal_signing"}) {
    auto found = repo.HasAuditEntry(ctx, q, "sale", sale_id, action);
    if (!found || !*found) continue;
    auto resolved = repo.HasAuditEntry(ctx, q, "sale", sale_id, "fiscal_signing_resolved");
    if (resolved && *resolved) continue;
    return std::string(action);
  }
  return {};
}

namespace {

// The view read part by part: a look-up that fails leaves only its part out.
saleFiscalView saleFiscalViewApart(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  saleFiscalView v;
  if (auto o = audit::AuditRepo().HasAuditEntry(ctx, q, "sale", sale_id, "unsigned_override"); o && *o) {
    v.UnsignedOverride = true;
  }
  // One call gives one kind, so at most one of the two flags is set.
  std::string gap = saleFiscalSigningGapKind(ctx, q, sale_id);
  v.UnsignedCannotSign = gap == "unsigned_fiscal_cannot_sign";
  v.UnsignedSigning = gap == "unsigned_fiscal_signing";
  fiscal::FiscalRecordsRepo records;
  if (auto t = records.GetFiscalTSESignature(ctx, q, sale_id); t && *t) v.TSE = std::move(*t);
  if (auto e = records.GetFiscalReceiptEvidence(ctx, q, sale_id); e && *e) v.Receipt = std::move(*e);
  if (auto d = records.GetFiscalDeviceReceipt(ctx, q, sale_id); d && *d) v.Device = std::move(*d);
  return v;
}

}  // namespace

saleFiscalView loadSaleFiscalView(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  fiscal::FiscalRecordsRepo records;
  // Which parts the sale has, in one read; only those are read whole.
  auto present = records.SaleRecordsPresent(ctx, q, sale_id);
  // Without the summary each part is looked up singly, at the cost of more reads; when they
  // succeed the view is the same.
  if (!present) return saleFiscalViewApart(ctx, q, sale_id);
  saleFiscalView v;
  v.UnsignedOverride = present->UnsignedOverride;
  // The same rule as in saleFiscalSigningGapKind: a resolved sale shows no gap of either kind.
  if (!present->SigningResolved) {
    // A gap the signer could not sign outweighs one still being signed.
    v.UnsignedCannotSign = present->UnsignedCannotSign;
    v.UnsignedSigning = !present->UnsignedCannotSign && present->UnsignedSigning;
  }
  // A record reported as present may still fail to read; its part then stays empty and the rest of
  // the view is kept.
  if (present->TSE) {
    if (auto t = records.GetFiscalTSESignature(ctx, q, sale_id); t && *t) v.TSE = std::move(*t);
  }
  if (present->Receipt) {
    if (auto e = records.GetFiscalReceiptEvidence(ctx, q, sale_id); e && *e) v.Receipt = std::move(*e);
  }
  if (present->Device) {
    if (auto d = records.GetFiscalDeviceReceipt(ctx, q, sale_id); d && *d) v.Device = std::move(*d);
  }
  return v;
}

// Builds one line for each value the evidence has, in a fixed order. Empty texts and zero numbers
// give no line. Only the two numbers can take the locale's digits; serial, times, algorithm and
// signature are printed as stored.
std::vector<std::string> fiscalTSELines(std::string_view locale, const fiscal::FiscalTSESignature& t,
                                        bool locale_digits) {
  std::vector<std::string> out;
  auto add = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out.push_back(l10n::Tf(locale, key, value));
  };
  auto add_number = [&](std::string_view key, int64_t value) {
    if (value != 0) add(key, locale_digits ? l10n::LocalizeDigits(std::to_string(value), locale) : std::to_string(value));
  };
  add("receipt.paper.tse.serial", t.SerialNumber);
  add_number("receipt.paper.tse.transaction_no", t.TransactionNumber);
  add_number("receipt.paper.tse.signature_counter", t.SignatureCounter);
  add("receipt.paper.tse.start", t.StartTime);
  add("receipt.paper.tse.end", t.LogTime);
  add("receipt.paper.tse.algorithm", t.SignatureAlgorithm);
  add("receipt.paper.tse.signature", t.Signature);
  return out;
}

// The receipt number opens the list whatever it holds, while the other lines depend on their value
// being set. Only ZNo follows locale_digits; the receipt number and the serial keep their stored
// characters.
std::vector<std::string> fiscalDeviceLines(std::string_view locale, const fiscal::FiscalDeviceReceipt& d,
                                           bool locale_digits) {
  std::vector<std::string> out{l10n::Tf(locale, "receipt.paper.device.receipt_no", d.ReceiptNo)};
  if (!d.Serial.empty()) out.push_back(l10n::Tf(locale, "receipt.paper.device.serial", d.Serial));
  if (d.ZNo != 0) {
    std::string z = std::to_string(d.ZNo);
    out.push_back(l10n::Tf(locale, "receipt.paper.device.z_no", locale_digits ? l10n::LocalizeDigits(z, locale) : z));
  }
  if (!d.IssuedAt.empty()) out.push_back(l10n::Tf(locale, "receipt.paper.device.issued_at", d.IssuedAt));
  return out;
}

// Notices about a missing signature come first, then the device's lines, the TSE's and last the
// signer's own, which are passed on untranslated. The QR payload is not part of this list. The
// choice of digits is left to the default of the two helpers.
std::vector<std::string> fiscalInfoLines(std::string_view locale, const saleFiscalView& v) {
  std::vector<std::string> out;
  if (v.UnsignedOverride) out.push_back(l10n::T(locale, "receipt.fiscal.unsigned_override").str());
  if (v.UnsignedSigning) out.push_back(l10n::T(locale, "receipt.fiscal.unsigned_signing").str());
  if (v.UnsignedCannotSign) out.push_back(l10n::T(locale, "receipt.fiscal.unsigned_cannot_sign").str());
  auto append = [&](std::vector<std::string> lines) { out.insert(out.end(), lines.begin(), lines.end()); };
  if (v.Device) append(fiscalDeviceLines(locale, *v.Device));
  if (v.TSE) append(fiscalTSELines(locale, *v.TSE));
  if (v.Receipt) append(v.Receipt->Lines);
  return out;
}

}  // namespace cv::pages::signing
