// The line routes of the sale screen: "/api/pos/remove", "/api/pos/line" and
// "/api/pos/age-check". Taking value out of a rung-up sale is controlled:
// removing or reducing a priced line needs a reason and "void_comp_waste",
// raising a line discount "price_override"; a cashier without the right gets
// the manager-PIN prompt. Each such change leaves a shrinkage record and an
// audit row naming both people.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/render/render.h"
#include "internal/sales/quantities.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/form_values.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/salescreen/pos_stores.h"
#include "internal/pages/salescreen/typed_discount.h"
#include "internal/pages/salescreen/weight_prompt.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/sale_support.h"
#include "internal/pos/service.h"
#include "internal/pos/tax.h"
#include "internal/pos/scan_rules.h"
#include "internal/pos/till_register.h"
#include "internal/pos/totals.h"
#include "internal/pos/age_restricted.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

bool validReason(std::string_view r) { return r == "void" || r == "comp" || r == "waste"; }

money::Money lineValue(const pos::BasketLine& l, double qty) { return l.PriceCents.MulQty(qty); }
money::Money lineValue(const pos::BasketLine& l) { return lineValue(l, l.Qty); }

void invalidReason(http::ResponseWriter& w, http::Request& r) {
  std::string locale = l10n::ResolveLocale(w, r);
  render::RefuseText(w, l10n::T(locale, "shrinkage.error.invalid_reason").str(), 400);
}

// Who acted and who approved, from the permission check.
struct actors {
  std::string actor;
  std::string approver;
};
actors lineActorsOf(const elevationCheck& c, http::Request& r) {
  std::string me = signedInID(r);
  if (c.Outcome == elevationOutcome::kApproved) return {me, c.ApproverID};
  return {me, {}};
}

// This till's register, or "" when it has none yet.
std::string registerIDBestEffort(const Context& ctx, const Deps& deps, const posStores& stores) {
  auto id = pos::ResolveTillRegisterID(ctx, *deps.Db, stores.Settings);
  return id ? *id : std::string();
}

void writeShrinkage(const Context& ctx, const Deps& deps, const posStores& stores, const pos::BasketLine& l,
                    std::string_view reason, double qty, money::Money value, const actors& who,
                    std::string_view register_id, std::string_view created_at) {
  reports::ShrinkageEvent e{
      .ReasonCategory = std::string(reason),
      .ItemID = l.ItemID,
      .ItemName = l.Name,
      .SKU = l.SKU,
      .Quantity = qty,
      .UnitPriceMinor = l.PriceCents.Minor(),
      .ExtendedValueMinor = value.Minor(),
      .ActorID = who.actor,
      .ApproverID = who.approver,
      .Note = "",
      .OrderType = l.OrderType,
      .RegisterID = std::string(register_id),
      .CreatedAt = std::string(created_at),
  };
  if (auto st = stores.Reports.InsertShrinkageEvent(ctx, *deps.Db, e); !st) {
    logging::L().Errorf("insert shrinkage event: {}", st.error());
  }
}

// One audit row of a removal or reduction: the approver acts for a PIN-approved one.
void writeLineAudit(const Context& ctx, const Deps& deps, const elevationCheck& check, http::Request& r,
                    std::string_view entity_id, std::string_view action, const nlohmann::json& data,
                    std::string_view elevated_log, std::string_view own_log) {
  bool approved = check.Outcome == elevationOutcome::kApproved;
  std::string me = signedInID(r);
  auto st = approved ? writeAudit(ctx, *deps.Db, check.ApproverID, me, "pos_line", entity_id, action, data)
                     : writeAudit(ctx, *deps.Db, me, "", "pos_line", entity_id, action, data);
  if (!st) logging::L().Errorf("{}: {}", approved ? elevated_log : own_log, st.error());
}

void noteTableAfter(const Context& ctx, const Deps& deps, const std::string& before) {
  if (!before.empty() && deps.Engine->TableID().empty()) checkout::releaseTableClaimWriteThrough(ctx, deps, before);
}

}  // namespace

// --- Remove ----------------------------------------------------------------

void handleRemove(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string key(TrimSpace(r.FormValue("key")));
  std::string code(TrimSpace(r.FormValue("code")));
  if (key.empty() && code.empty()) return render::RefuseText(w, "key or code required", 400);
  std::string locale = l10n::ResolveLocale(w, r);
  pos::Service& basket = *deps.Engine;
  const Context& ctx = r.context();

  std::vector<pos::BasketLine> matched;
  for (auto& l : basket.Lines()) {
    if (key.empty() ? l.SKU == code : l.LineKey == key) matched.push_back(std::move(l));
  }
  int64_t worth = 0;
  double matched_qty = 0;
  for (const auto& l : matched) {
    matched_qty += l.Qty;
    if (!l.IsGiftVoucherLine()) worth += lineValue(l).Minor();
  }
  // A manager approves what the prompt showed: when the lines changed on
  // another screen meanwhile, the approval does not carry over to them.
  if (r.form().Has("from_qty")) {
    auto fq = parseFinite(r.FormValue("from_qty"));
    if (!fq || *fq < 0) return render::RefuseText(w, "invalid from_qty", 400);
    if (matched.empty() || *fq != matched_qty) {
      w.header().Set("HX-Retarget", "#basket");
      w.header().Set("HX-Reswap", "outerHTML");
      pos::Basket b = basket.Basket();
      b.LineChangedKey = !key.empty() ? key : "code:" + code;
      return writeBasket(w, r, b, 409);
    }
  }
  if (worth != 0) {
    std::string reason = r.FormValue("reason");
    if (!validReason(reason)) return invalidReason(w, r);
    elevationCheck check = checkOrElevate(deps, r, kVoidCompWaste, r.FormValue(kOverridePINField));
    if (check.Outcome == elevationOutcome::kRefused) {
      std::string summary = l10n::Tf(locale, "elevation.summary.void_comp_waste",
                                      l10n::T(locale, "shrinkage.reason." + reason).str());
      std::vector<elevationHiddenField> hidden{{"reason", reason}, {"from_qty", plainQty(matched_qty)}};
      hidden.push_back(key.empty() ? elevationHiddenField{"code", code} : elevationHiddenField{"key", key});
      return renderElevationPrompt(w, r, "/api/pos/remove", "#shrinkage-hint", summary, hidden, check);
    }
    actors who = lineActorsOf(check, r);
    std::string now = auditTimeNow();
    std::string register_id = registerIDBestEffort(ctx, deps, stores);
    for (const auto& l : matched) {
      if (l.IsGiftVoucherLine()) continue;
      writeShrinkage(ctx, deps, stores, l, reason, l.Qty, lineValue(l), who, register_id, now);
    }
    writeLineAudit(ctx, deps, check, r, key.empty() ? code : key, reason, {{"key", key}, {"code", code}},
                   "insert elevated shrinkage audit", "insert shrinkage audit");
  }
  w.header().Set("HX-Retarget", "#basket");
  w.header().Set("HX-Reswap", "outerHTML");
  std::string table = basket.TableID();
  if (!key.empty()) {
    basket.RemoveLine(key);
  } else {
    basket.Remove(code);
  }
  noteTableAfter(ctx, deps, table);
  writeBasket(w, r, basket.Basket());
}

// --- Line edit -------------------------------------------------------------

namespace {

// The line an edit names: by key, or by SKU, then item id, then variant id —
// the first field that matches decides. Several lines sharing the code is an error.
Result<std::optional<pos::BasketLine>> lineToEdit(const std::vector<pos::BasketLine>& lines, const std::string& key,
                                                  const std::string& code) {
  if (!key.empty()) {
    for (const auto& l : lines) {
      if (l.LineKey == key) return std::optional<pos::BasketLine>(l);
    }
    return std::optional<pos::BasketLine>();
  }
  for (auto field : {&pos::BasketLine::SKU, &pos::BasketLine::ItemID, &pos::BasketLine::VariantID}) {
    std::vector<const pos::BasketLine*> hits;
    for (const auto& l : lines) {
      if (l.*field == code) hits.push_back(&l);
    }
    if (hits.size() > 1) return Fail(Error("key required: several lines share this code"));
    if (hits.size() == 1) return std::optional<pos::BasketLine>(*hits.front());
  }
  return std::optional<pos::BasketLine>();
}

// What the form asks of the line; stale when the line is no longer as the
// screen showed it.
struct lineEdit {
  bool Stale = false;
  double Qty = 0;
  money::Money Discount;
  std::string Reason;
  bool Reduction = false;  // takes quantity out of a priced line
  bool Raise = false;      // raises a priced line's discount
  bool Gated() const { return Reduction || Raise; }
};

// A typed quantity whose separators could be grouping as well as decimals.
const Error errQtyAmbiguous("invalid qty: ambiguous separators");

// The line discount the form asks for. An emptied box, like a post without
// either field, is no discount; a text that is no amount is refused, so that
// it never takes away a discount the line has.
Result<money::Money> readLineDiscount(http::Request& r) {
  auto typed = readTypedDiscount(r);
  if (!typed) return Fail(typed.error());
  if (*typed) return money::Money::FromMinor(**typed);
  if (!r.form().Has("discount")) return money::Money();
  auto minor = parseInt(std::string(TrimSpace(r.FormValue("discount"))));
  if (!minor || *minor < 0) return Fail(Error("invalid discount"));
  return money::Money::FromMinor(*minor);
}

constexpr double kMaxPieces = 1'000'000;

// The quantity typed for a line. A weighed line reads either decimal mark and
// keeps whole grams; a piece line is a count, so a single separator before
// exactly three digits ("1,000", "1.000") may be a thousands group and is
// refused like any text with two separators.
Result<double> readTypedQty(std::string_view typed, bool weighed) {
  auto q = parseTypedQty(typed);
  if (!q) return Fail(q.error() == typedQtyError::kAmbiguous ? errQtyAmbiguous : Error("invalid qty"));
  if (weighed) {
    auto grams = pos::WeighedGrams(*q);
    if (!grams) return Fail(Error("invalid qty"));
    return static_cast<double>(*grams) / 1000;
  }
  const std::string_view text = TrimSpace(typed);
  const size_t mark = text.find_first_of(".,");
  if (mark != std::string_view::npos && text.size() - mark - 1 == 3 && mark > 0) return Fail(errQtyAmbiguous);
  // Counted to the thousandth, as every quantity: 0.0005 or 1.0004 is none.
  auto exact = sales::ExactQty(*q);
  if (!exact || *exact > kMaxPieces) return Fail(Error("invalid qty"));
  return *exact;
}

// The edit read from the form; an error whose text is the answer for a field
// that cannot be read.
Result<lineEdit> readLineEdit(http::Request& r, const std::optional<pos::BasketLine>& target, bool by_key) {
  lineEdit e;
  if (r.form().Has("from_qty")) {
    auto fq = parseFinite(r.FormValue("from_qty"));
    if (!fq || *fq < 0) return Fail(Error("invalid from_qty"));
    if (!target || *fq != target->Qty) e.Stale = true;
  }
  if (r.form().Has("from_discount")) {
    auto fd = parseInt(std::string(TrimSpace(r.FormValue("from_discount"))));
    if (!fd || *fd < 0) return Fail(Error("invalid from_discount"));
    if (!target || *fd != target->LineDiscount.Minor()) e.Stale = true;
  }
  e.Qty = target ? target->Qty : 0;
  const bool weighed = target && target->IsWeighed;
  if (r.form().Has("delta") && by_key) {
    auto d = parseFinite(r.FormValue("delta"));
    if (!d || !sales::ExactQty(*d)) return Fail(Error("invalid delta"));
    // Summed in thousandths, as the till counts.
    if (target) {
      e.Qty = sales::QtyOfThousandths(
          std::max<int64_t>(0, sales::QtyThousandths(target->Qty) + sales::QtyThousandths(*d)));
    }
    // Steps of 100 g add up in whole grams, not in binary fractions.
    if (weighed) {
      auto grams = pos::WeighedGrams(e.Qty);
      if (!grams) return Fail(Error("invalid delta"));
      e.Qty = static_cast<double>(*grams) / 1000;
    }
  } else if (r.form().Has("qty")) {
    auto q = readTypedQty(r.FormValue("qty"), weighed);
    if (!q) return Fail(q.error());
    e.Qty = *q;
  }
  auto discount = readLineDiscount(r);
  if (!discount) return Fail(discount.error());
  e.Discount = *discount;
  if (!e.Stale && target && !target->IsGiftVoucherLine() && !target->PriceCents.IsZero()) {
    bool exceeds = e.Qty > 0 && pos::LineDiscountExceeds(target->PriceCents, e.Discount, e.Qty);
    e.Reduction = e.Qty < target->Qty && !exceeds;
    e.Raise = e.Qty > 0 && e.Discount > target->LineDiscount && !exceeds;
  }
  e.Reason = r.form().Has("reason") ? r.FormValue("reason") : std::string("void");
  return e;
}

// The rights a gated edit needs, from the signed-in person or a manager's PIN.
elevationCheck checkLineEdit(const Deps& deps, http::Request& r, const lineEdit& e) {
  if (!e.Gated()) return {.Outcome = elevationOutcome::kAllowed, .ActorID = signedInID(r)};
  std::string pin = r.FormValue(kOverridePINField);
  if (e.Reduction && e.Raise) {
    const std::string_view both[] = {kVoidCompWaste, kPriceOverride};
    return checkOrElevateAll(deps, r, pin, both);
  }
  return checkOrElevate(deps, r, e.Reduction ? kVoidCompWaste : kPriceOverride, pin);
}

// The manager-PIN prompt for an edit the signed-in person may not make alone.
void promptLineApproval(http::ResponseWriter& w, http::Request& r, std::string_view locale, const pos::BasketLine& target,
                        const lineEdit& e, const std::string& key, const std::string& code,
                        const elevationCheck& check) {
  std::vector<elevationHiddenField> hidden{{"qty", plainQty(e.Qty)},
                                           {"from_qty", plainQty(target.Qty)},
                                           {"discount", fmt::format("{}", e.Discount.Minor())},
                                           {"from_discount", fmt::format("{}", target.LineDiscount.Minor())}};
  if (e.Reduction) hidden.push_back({"reason", e.Reason});
  hidden.push_back(key.empty() ? elevationHiddenField{"code", code} : elevationHiddenField{"key", key});
  std::vector<std::string> parts;
  if (e.Reduction) {
    parts.push_back(l10n::Tf(locale, "elevation.summary.reduce_line_qty", target.Name, plainQty(target.Qty),
                              plainQty(e.Qty), l10n::T(locale, "shrinkage.reason." + e.Reason).str()));
  }
  if (e.Raise) {
    parts.push_back(l10n::Tf(locale, "elevation.summary.line_discount", target.Name,
                              l10n::FormatMoneyDisplay(target.LineDiscount.Minor(), locale),
                              l10n::FormatMoneyDisplay(e.Discount.Minor(), locale)));
  }
  w.header().Set("HX-Retarget", "#shrinkage-hint");
  w.header().Set("HX-Reswap", "innerHTML");
  w.header().Set("HX-Trigger-After-Settle", "cv-basket-resync");
  renderElevationPrompt(w, r, "/api/pos/line", "#shrinkage-hint", fmt::format("{}", fmt::join(parts, " ")), hidden,
                        check);
}

// The edit applied to the basket, when the line is still as the screen showed it.
Status applyLineEdit(const Context& ctx, const Deps& deps, const std::optional<pos::BasketLine>& target,
                     const lineEdit& e, bool by_key) {
  if (e.Stale) return Fail(pos::ErrBasketLineChanged);
  if (!target) return by_key ? Fail(pos::ErrBasketLineChanged) : Ok();
  pos::Service& basket = *deps.Engine;
  std::string table = basket.TableID();
  Status applied = basket.UpdateLineByKeyIf(target->LineKey, target->LineDiscount, target->Qty, e.Discount, e.Qty);
  if (applied) noteTableAfter(ctx, deps, table);
  return applied;
}

// The shrinkage record and audit rows of an applied edit.
void recordLineEdit(const Context& ctx, const Deps& deps, const posStores& stores, http::Request& r,
                    const pos::BasketLine& target, const lineEdit& e, const elevationCheck& check,
                    const std::string& key, const std::string& code) {
  if (e.Reduction) {
    actors who = lineActorsOf(check, r);
    std::string now = auditTimeNow();
    writeShrinkage(ctx, deps, stores, target, e.Reason, target.Qty - e.Qty,
                   lineValue(target).Sub(lineValue(target, e.Qty)), who, registerIDBestEffort(ctx, deps, stores), now);
    writeLineAudit(ctx, deps, check, r, target.LineKey, e.Reason,
                   {{"key", key}, {"code", code}, {"from_qty", target.Qty}, {"to_qty", e.Qty}},
                   "insert elevated line-reduction audit", "insert line-reduction audit");
  }
  if (!target.IsGiftVoucherLine() && e.Qty > 0 && e.Discount != target.LineDiscount) {
    auditValueGate(ctx, deps, r, "pos_line", target.LineKey,
                   {{"key", key},
                    {"code", code},
                    {"from_discount", target.LineDiscount.Minor()},
                    {"to_discount", e.Discount.Minor()}},
                   e.Gated() ? &check : nullptr, "line_discount");
  }
}

// The basket after the edit, or why the edit was not made.
void answerLineEdit(const Deps& deps, http::ResponseWriter& w, http::Request& r, const Status& applied,
                    const std::vector<pos::BasketLine>& before, const std::optional<pos::BasketLine>& target,
                    const std::string& key, const std::string& code) {
  pos::Basket b = deps.Engine->Basket();
  if (applied) return writeBasketAfterAdd(deps, w, r, before, std::move(b));
  if (const auto* too_large = As<pos::LineDiscountTooLargeError>(applied.error())) {
    b.DiscountErrorKey = too_large->LineKey;
    b.DiscountErrorLimit = too_large->Limit;
    return writeBasket(w, r, b);
  }
  if (Is(applied.error(), pos::ErrBasketLineChanged)) {
    b.LineChangedKey = target ? target->LineKey : (!key.empty() ? key : "code:" + code);
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    return writeBasket(w, r, b, 409);
  }
  LogAndLocalizedError(w, r, 400, "basket.error.server", "basket", applied.error());
}

}  // namespace

void handleLine(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string key(TrimSpace(r.FormValue("key")));
  std::string code(TrimSpace(r.FormValue("code")));
  if (key.empty() && code.empty()) return render::RefuseText(w, "key or code required", 400);
  std::string locale = l10n::ResolveLocale(w, r);
  const Context& ctx = r.context();

  auto target = lineToEdit(deps.Engine->Lines(), key, code);
  if (!target) return render::RefuseText(w, target.error().message(), 400);
  auto edit = readLineEdit(r, *target, !key.empty());
  if (!edit && Is(edit.error(), errQtyAmbiguous)) {
    return render::RefuseText(w, l10n::T(locale, "basket.qty_ambiguous").str(), 400);
  }
  if (!edit && Is(edit.error(), errDiscountUnreadable)) return refuseTypedDiscount(deps, w, r, locale);
  if (!edit) return render::RefuseText(w, edit.error().message(), 400);
  if (edit->Reduction && !validReason(edit->Reason)) return invalidReason(w, r);

  elevationCheck check = checkLineEdit(deps, r, *edit);
  if (edit->Gated() && check.Outcome == elevationOutcome::kRefused) {
    return promptLineApproval(w, r, locale, **target, *edit, key, code, check);
  }

  w.header().Set("HX-Retarget", "#basket");
  w.header().Set("HX-Reswap", "outerHTML");
  const std::vector<pos::BasketLine> before = linesBeforeAdd(ctx, deps);
  Status applied = applyLineEdit(ctx, deps, *target, *edit, !key.empty());
  if (applied && *target) recordLineEdit(ctx, deps, stores, r, **target, *edit, check, key, code);
  answerLineEdit(deps, w, r, applied, before, *target, key, code);
}

// --- Age check -------------------------------------------------------------

void handleAgeCheck(const Deps& deps, const posStores&, http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string key(TrimSpace(r.FormValue("key")));
  std::string outcome(TrimSpace(r.FormValue("outcome")));
  if (key.empty() || (outcome != pos::kAgeCheckAccepted && outcome != pos::kAgeCheckRefused)) {
    return render::RefuseText(w, "invalid age check", 400);
  }
  if (auto marked = pos::MarkAgeRestrictedFromDB(r.context(), *deps.Db, *deps.Engine); !marked) {
    logging::L().Errorf("age check: read age-restricted items: {}", marked.error());
    std::string locale = l10n::ResolveLocale(w, r);
    return render::RefuseText(w, l10n::T(locale, "pos.toast.tender_failed").str(), 500);
  }
  auto recorded = deps.Engine->RecordAgeCheck(key, outcome, signedInID(r));
  if (!recorded.Recorded) return render::RefuseText(w, "invalid age check", 400);
  pos::Basket b = deps.Engine->Basket();
  if (outcome == pos::kAgeCheckRefused) b.AgeCheckOpenKey = key;
  w.header().Set("Content-Type", "text/html");
  writeBasket(w, r, b);
}

}  // namespace cv::pages::salescreen
