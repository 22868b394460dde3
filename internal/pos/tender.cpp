// The basket's checks and legs: each step either hands the next what it
// needs or refuses with a TenderRefusal; nothing is written before
// CompleteTender, so a refusal leaves no sale and the basket as it was.

#include "internal/pos/tender.h"

#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/customers/customers_repo.h"
#include "internal/db/db.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/money/amount_bound.h"
#include "internal/payments/event_dispatch.h"
#include "internal/pos/age_restricted.h"
#include "internal/pos/charges.h"
#include "internal/pos/gift_voucher_split.h"
#include "internal/pos/payment_env.h"
#include "internal/pos/service.h"
#include "internal/pos/tax.h"
#include "internal/pos/tender_errors.h"
#include "internal/pos/till_register.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/tills/registers_repo.h"

namespace cv::pos {

using money::Money;

const Error ErrRefundUnconfirmed("the main till could not confirm what is left to refund");
const Error ErrVoidUnconfirmed("the main till could not confirm that nothing of the sale was refunded");
const Error ErrMainTillRefusesTill("the main till does not accept this till's bearer");
const Error ErrMainTillRefusedHold("the main till refused the hold");
const Error ErrMainTillTakesTillForSatellite("the main till takes this till for a satellite");

namespace {

constexpr size_t kMaxLegVoucherBytes = 64;
constexpr std::string_view kPriceOverrideAction = "price_override";

Error refused(TenderRefusal r) {
  std::string what = r.Text.empty() ? r.Key : r.Text;
  return Error("tender refused: " + what).WithDetail(std::move(r));
}
Error badRequest(std::string text) { return refused({.kind = TenderRefusal::Kind::kBadRequest, .Text = std::move(text)}); }
Error basketRefused(std::string code, std::string key, std::string arg = {}, std::string age_line = {}) {
  return refused({.kind = TenderRefusal::Kind::kBasket, .Key = std::move(key), .Arg = std::move(arg),
                  .AgeCheckLineKey = std::move(age_line), .Code = std::move(code)});
}
// A store that failed: logged here with what was being read, answered as a failed tender.
Error unavailable(std::string_view what, const Error& err) {
  logging::L().Errorf("{}: {}", what, err);
  return refused({.kind = TenderRefusal::Kind::kUnavailable, .Text = std::string(what)});
}

bool may(const TenderAsk& t, std::string_view action) {
  if (std::find(t.Granted.begin(), t.Granted.end(), action) != t.Granted.end()) return true;
  return t.Rights && t.Rights->May(action);
}

// The goods short of stock, with the way on for the person at the till: sell
// anyway with the right to, else the names of those who have it.
Error stockRefused(const Context& ctx, const TenderEnv& env, const TenderAsk& t, std::vector<StockShortItem> items,
                   const Error& cause) {
  logging::L().Warnf("tender rejected: {}", cause);
  TenderRefusal r{.kind = TenderRefusal::Kind::kStockShort, .Key = "pos.toast.insufficient_stock",
                  .Code = "insufficient_stock", .Short = std::move(items)};
  r.MaySellAnyway = may(t, kSellBeyondStockAction);
  if (!r.MaySellAnyway) r.WhoCan = peopleWhoMaySellShort(ctx, *env.Payments.Db);
  return Errorw("tender refused: " + cause.message(), {cause}).WithDetail(std::move(r));
}

// Every age-restricted line needs an accepted check of its item; the basket's checks.
Result<std::vector<AgeCheck>> ageChecksPassed(const Context& ctx, db::DB& db, Service& basket,
                                              const std::vector<BasketLine>& lines) {
  auto restricted = MarkAgeRestrictedFromDB(ctx, db, basket);
  if (!restricted) return Fail(unavailable("tender: age-restricted items", restricted.error()));
  std::vector<AgeCheck> checks = basket.AgeChecks();
  std::set<std::string> accepted;
  for (const auto& c : checks) {
    if (c.Outcome == kAgeCheckAccepted) accepted.insert(c.ItemID);
  }
  for (const auto& l : lines) {
    bool is_restricted = l.AgeRestricted || (!l.ItemID.empty() && restricted->contains(l.ItemID));
    if (is_restricted && (l.ItemID.empty() || !accepted.contains(l.ItemID))) {
      return Fail(basketRefused("age_check_required", "age_check.tender_blocked", l.Name, l.LineKey));
    }
  }
  return checks;
}

// The vouchers the basket sells are issued by the sale, not sold as goods.
// Without a voucher store nothing they sell would be recorded: the customer
// would pay for a voucher that does not exist. Vouchers are sold through the
// basket's lines only: issues asked for beside them would go unchecked by the
// popup's limits.
Result<GiftVoucherSplit> splitVouchers(const std::vector<BasketLine>& lines, const Service& basket,
                                       const TenderAsk& t) {
  GiftVoucherSplit split = SplitGiftVoucherLines(lines, basket);
  if (t.VoucherIssues > 0 || ((!split.Issues.empty() || !split.Untaxed.empty()) && !VoucherLedgerInstalled())) {
    return Fail(badRequest("invalid voucher issue"));
  }
  if (!split.Untaxed.empty()) {
    logging::L().Warnf("tender rejected: single-purpose voucher {} has no tax rate",
                       Quote(split.Untaxed[0].GiftVoucher->Code));
    return Fail(basketRefused("tax_unavailable", "pos.toast.tax_unavailable", split.Untaxed[0].Name));
  }
  return split;
}

// The register asked for must be one of the shop's; none asked is this till's.
Result<std::string> tenderRegister(const Context& ctx, db::DB& db, const std::string& asked) {
  if (asked.empty()) {
    auto id = ResolveTillRegisterID(ctx, db, settings::SettingsRepo(db));
    return id ? *id : std::string();
  }
  auto regs = tills::RegistersRepo().ListRegisters(ctx, db);
  if (!regs) return Fail(unavailable("tender rejected: read registers", regs.error()));
  bool known = std::any_of(regs->begin(), regs->end(), [&](const tills::Register& g) { return g.ID == asked; });
  if (!known) return Fail(badRequest("invalid register"));
  return asked;
}

struct saleLines {
  std::vector<SaleLineInput> Lines;
  std::vector<bool> Weighed;
};

// The goods as sale lines with their tax rates, taken from the location's stock.
Result<saleLines> taxedSaleLines(const Service& basket, const std::vector<BasketLine>& lines,
                                 const std::string& location) {
  saleLines out;
  std::vector<const BasketLine*> untaxed;
  for (const auto& l : lines) {
    LineTaxRate rate = basket.EffectiveLineTaxRateBP(l);
    if (rate.Broken) {
      untaxed.push_back(&l);
      continue;
    }
    out.Lines.push_back(SaleLineOf(l, rate.RateBP, location));
    out.Weighed.push_back(l.IsWeighed);
  }
  if (!untaxed.empty()) {
    logging::L().Warnf("tender rejected: {} of {} lines have no tax rate (first {}, tax code {})", untaxed.size(),
                       lines.size(), Quote(untaxed[0]->Name), Quote(untaxed[0]->TaxCodeID));
    if (untaxed.size() == 1) return Fail(basketRefused("tax_unavailable", "pos.toast.tax_unavailable", untaxed[0]->Name));
    return Fail(basketRefused("tax_unavailable", "pos.toast.tax_unavailable_all"));
  }
  for (const auto& s : out.Lines) {
    if (LineDiscountExceeds(s.UnitPrice, s.LineDiscount, s.Qty)) {
      logging::L().Warnf("tender rejected: line discount {} on {} exceeds the line", s.LineDiscount.Minor(),
                         Quote(s.Name));
      return Fail(basketRefused("line_discount_too_large", "pos.toast.line_discount_too_large", s.Name));
    }
  }
  return out;
}

struct askedLeg {
  PaymentInput Leg;
  bool Cash = false;  // drawer cash: what it holds above what is left is change
};
struct askedLegs {
  std::vector<askedLeg> Legs;
  bool FromForm = false;
};

Error amountRefused(const Error& err) { return badRequest(err.message()); }

// The method of a leg as the books know it: an active tender, or one a
// payment plug-in owns (switched off or gone too: its own refusal follows
// when the leg is taken). A method nobody knows is no way to pay.
Result<bool> knownMethod(const Context& ctx, const PaymentEnv& env, const std::string& method, bool& cash) {
  db::DB& db = *env.Db;
  auto type = sales::PaymentMethodsRepo().ActiveMethodType(ctx, db, method);
  if (!type) return Fail(unavailable(fmt::format("tender rejected: payment method {}", Quote(method)), type.error()));
  cash = *type && ToLowerASCII(TrimSpace(**type)) == "cash";
  if (*type) return true;
  auto route = payments::RoutePaymentAction(ctx, db, PaymentBusOf(env), method, "authorize");
  if (!route) return Fail(unavailable(fmt::format("tender rejected: payment method {}", Quote(method)), route.error()));
  return !route->PluginID.empty();
}

// A leg's field as the request names it: "payments[1].amount" in a JSON
// body, "amount" in a form.
std::string fieldOf(std::string_view leg, std::string_view name) {
  return leg.empty() ? std::string(name) : fmt::format("{}.{}", leg, name);
}

// One leg asked for, as its method takes it: each amount within the bound,
// the method one the till knows, in the books.
Result<askedLeg> takeLeg(const Context& ctx, const PaymentEnv& env, const TenderLegAsked& p, std::string_view field) {
  std::string method = ToLowerASCII(TrimSpace(p.Method));
  if (method.empty()) return Fail(badRequest(fieldOf(field, "method") + " is required"));
  auto amount = money::BoundedAmount(fieldOf(field, "amount"), p.Amount);
  if (!amount) return Fail(amountRefused(amount.error()));
  auto change = money::BoundedAmount(fieldOf(field, "change"), p.Change);
  auto tip = money::BoundedAmount(fieldOf(field, "tip"), p.Tip);
  // A leg without an amount pays what is left: no change can come of it.
  if (!change || (p.Amount > 0 ? p.Change > p.Amount : p.Change > 0)) return Fail(badRequest("invalid change amount"));
  if (!tip || (p.Amount > 0 && p.Tip > p.Amount - p.Change)) return Fail(badRequest("invalid tip amount"));
  std::string voucher(TrimSpace(p.VoucherID));
  if (voucher.size() > kMaxLegVoucherBytes) return Fail(badRequest("invalid voucher id"));
  askedLeg out;
  auto known = knownMethod(ctx, env, method, out.Cash);
  if (!known) return Fail(known.error());
  if (!*known) return Fail(badRequest(fmt::format("{} {} is no way to pay on this till", fieldOf(field, "method"), Quote(method))));
  if (auto st = sales::PaymentMethodsRepo().EnsurePaymentMethod(ctx, *env.Db, method); !st) {
    return Fail(unavailable(fmt::format("tender rejected: ensure payment method {}", Quote(method)), st.error()));
  }
  PaymentInput& leg = out.Leg;
  leg.MethodID = std::move(method);
  leg.Amount = Money::FromMinor(*amount);
  leg.Currency = p.Currency;
  leg.Reference = p.Reference;
  leg.ChangeGiven = Money::FromMinor(*change);
  leg.TipAmount = Money::FromMinor(*tip);
  leg.VoucherID = std::move(voucher);
  leg.ReaderRowID = std::string(TrimSpace(p.Reader));
  return out;
}

// The legs asked for. A form's leg counts only when the body names none;
// a form without a method is paid in cash.
Result<askedLegs> paymentLegs(const Context& ctx, const PaymentEnv& env, const TenderAsk& t,
                              const std::string& currency) {
  askedLegs out;
  for (size_t i = 0; i < t.Legs.size(); ++i) {
    auto leg = takeLeg(ctx, env, t.Legs[i], fmt::format("payments[{}]", i));
    if (!leg) return Fail(leg.error());
    out.Legs.push_back(std::move(*leg));
  }
  if (!out.Legs.empty() || !t.Form) return out;
  const FormLegAsked& f = *t.Form;
  if (std::string(TrimSpace(f.VoucherID)).size() > kMaxLegVoucherBytes) return Fail(badRequest("invalid voucher id"));
  if (TrimSpace(f.Method).empty()) return out;
  auto leg = takeLeg(ctx, env, {.Amount = f.Amount, .Method = f.Method, .VoucherID = f.VoucherID, .Reader = f.Reader},
                     "");
  if (!leg) return Fail(leg.error());
  leg->Leg.Currency = currency;
  out.Legs.push_back(std::move(*leg));
  out.FromForm = true;
  return out;
}

// The legs against what is left to pay. Every way to pay but drawer cash
// comes first, in the order asked, and the cash after it: only cash gives
// change, so a note handed over for what a card leaves is change wherever
// its row was typed, and the same amounts always give the same answer. The
// payment loop takes the legs in this order too, so a leg's key and the
// tender's signature do not change when a retry types the rows the other
// way round. A leg without an amount pays what the legs with amounts leave
// (with its tip on top), the first such leg only; cash above what is left is
// change; any other way to pay may take no more than is left (a card is
// never charged above the sale); none at all is cash for what is due, and a
// sale with nothing due and nothing asked takes no payment at all. A leg
// with nothing left to pay is dropped.
Result<std::vector<PaymentInput>> settleLegAmounts(askedLegs& asked, Money due, const std::string& currency) {
  std::vector<PaymentInput> legs;
  if (asked.Legs.empty()) {
    if (!due.IsPositive()) return legs;
    PaymentInput cash;
    cash.MethodID = "cash";
    cash.Amount = due;
    cash.Currency = currency;
    legs.push_back(std::move(cash));
    return legs;
  }
  // Each amount is within the bound, so the sum of a request's legs cannot
  // overflow.
  Money named;
  for (const auto& a : asked.Legs) {
    if (!a.Leg.Amount.IsZero()) named = named.Add(a.Leg.Amount.Sub(a.Leg.ChangeGiven).Sub(a.Leg.TipAmount));
  }
  Money rest = named >= due ? Money() : due.Sub(named);
  std::vector<askedLeg*> order;
  for (auto& a : asked.Legs) {
    PaymentInput& leg = a.Leg;
    if (leg.Amount.IsZero()) {
      if (!rest.IsPositive()) continue;
      leg.Amount = rest.Add(leg.TipAmount);
      rest = Money();
    }
    order.push_back(&a);
  }
  std::stable_partition(order.begin(), order.end(), [](const askedLeg* a) { return !a->Cash; });
  Money left = due;
  for (askedLeg* a : order) {
    PaymentInput& leg = a->Leg;
    const Money net = leg.Amount.Sub(leg.ChangeGiven).Sub(leg.TipAmount);
    if (net > left) {
      if (a->Cash) {
        leg.ChangeGiven = leg.ChangeGiven.Add(net.Sub(left));
      } else if (leg.VoucherID.empty()) {
        return Fail(refused({.kind = TenderRefusal::Kind::kBadRequest,
                             .Text = fmt::format("payment {} above what is left to pay ({})", leg.MethodID, left.Minor()),
                             .Key = "pos.toast.leg_above_due",
                             .Code = "payment_above_due",
                             .Method = leg.MethodID,
                             .Amount = left.Minor()}));
      }
    }
    left = net >= left ? Money() : left.Sub(net);
    legs.push_back(std::move(leg));
  }
  return legs;
}

// Selling for another cashier needs the right and an active cashier.
Result<std::string> tenderCashier(const Context& ctx, db::DB& db, const TenderAsk& t) {
  if (t.CashierID.empty() || t.CashierID == t.ActorID) return t.ActorID;
  auto user = identity::AuthRepo(db).GetUser(ctx, db, t.CashierID);
  if (!user) return Fail(unavailable("tender rejected: read cashier", user.error()));
  bool active = user->has_value() && (*user)->IsActive;
  if (!active || !may(t, kSellForOtherCashierAction)) return Fail(badRequest("invalid cashier"));
  return t.CashierID;
}

Result<std::string> tenderCustomer(const Context& ctx, db::DB& db, const Service& basket, const TenderAsk& t) {
  if (t.CustomerID.empty()) return basket.CustomerID();
  auto ok = customers::liveCustomerExists(ctx, db, t.CustomerID);
  if (!ok) return Fail(unavailable("tender rejected: read customer", ok.error()));
  if (!*ok) return Fail(badRequest("invalid customer"));
  return t.CustomerID;
}

std::string saleOrderType(const Service& basket, const std::vector<BasketLine>& lines) {
  if (lines.empty()) return basket.OrderType() == kTakeaway ? "takeaway" : "";
  size_t takeaway = std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.OrderType == kTakeaway; });
  return takeaway == lines.size() ? "takeaway" : takeaway > 0 ? "mixed" : "";
}

// The checks the sale keeps: every refusal, and the acceptances of what it sells.
std::vector<AgeCheck> storedAgeChecks(const std::vector<AgeCheck>& checks,
                                           const std::vector<BasketLine>& lines) {
  std::set<std::string> in_basket;
  for (const auto& l : lines) in_basket.insert(l.ItemID);
  std::vector<AgeCheck> out;
  for (const auto& c : checks) {
    if (c.Outcome == kAgeCheckRefused || in_basket.contains(c.ItemID)) out.push_back(c);
  }
  return out;
}


// The discount asked for, as the receipt will show it: raising the basket's
// own needs the right, which the tender's record keeps.
Status takeDiscount(Service& basket, const TenderAsk& t, TenderedSale& sale, TenderRecord& asked) {
  if (auto d = money::BoundedAmount("discount", t.Discount); !d) return Fail(amountRefused(d.error()));
  sale.DiscountAsked = t.Discount;
  sale.DiscountBefore = basket.SaleDiscount().Minor();
  asked.Discount = t.Discount;
  if (t.Discount > sale.DiscountBefore) {
    if (!may(t, kPriceOverrideAction)) return Fail(refused({.kind = TenderRefusal::Kind::kDiscountNotPermitted}));
    asked.Granted.emplace_back(kPriceOverrideAction);
  }
  // The receipt shows the discount as the cashier gave it; the basket is
  // reset by the time the receipt is drawn.
  Basket before = basket.Basket();
  sale.DiscountType = before.DiscountType;
  sale.DiscountRaw = before.DiscountRaw;
  return Ok();
}

// The basket as the sale takes it: its goods at the register's location with
// their tax rates, the vouchers it sells and the age checks it keeps.
struct basketGoods {
  std::vector<BasketLine> lines;  // the goods, gift vouchers taken out
  saleLines goods;
  std::vector<VoucherIssueInput> issues;
  std::vector<AgeCheck> checks;
  std::string register_id;
};
Result<basketGoods> takeGoods(const Context& ctx, db::DB& db, Service& basket, const TenderAsk& t) {
  basketGoods out;
  out.lines = basket.Lines();
  if (out.lines.empty() && t.VoucherIssues == 0) {
    return Fail(refused({.kind = TenderRefusal::Kind::kEmptyBasket, .Text = "no items in basket"}));
  }
  auto checks = ageChecksPassed(ctx, db, basket, out.lines);
  if (!checks) return Fail(checks.error());
  out.checks = std::move(*checks);
  auto split = splitVouchers(out.lines, basket, t);
  if (!split) return Fail(split.error());
  out.lines = std::move(split->Others);
  out.issues = std::move(split->Issues);
  auto register_id = tenderRegister(ctx, db, t.RegisterID);
  if (!register_id) return Fail(register_id.error());
  out.register_id = std::move(*register_id);
  auto location = ResolveStockLocationID(ctx, db, out.register_id);
  if (!location) return Fail(unavailable("tender rejected: ensure stock location", location.error()));
  auto goods = taxedSaleLines(basket, out.lines, *location);
  if (!goods) return Fail(goods.error());
  out.goods = std::move(*goods);
  return out;
}

// What the sale comes to, priced as the sale will store it: legs that name
// no amount pay exactly that.
Status priceAndSettleLegs(const TenderShop& shop, const Service& basket, const TenderAsk& t, basketGoods& g,
                          askedLegs& legs, TenderedSale& sale) {
  SaleInput& in = sale.In;
  in.TaxInclusive = shop.TaxInclusive;
  in.Discount = Money::FromMinor(t.Discount != 0 ? t.Discount : sale.DiscountBefore);
  in.Lines = std::move(g.goods.Lines);
  in.VoucherIssues = std::move(g.issues);
  in.Charges = SaleCharges(in, {.ServiceChargeRateBP = shop.ServiceChargeRateBP,
                                .Forbidden = shop.ChargesForbidden,
                                .Policy = basket.ChargePolicy()});
  auto priced = PriceSale(in);
  if (!priced) return Fail(priced.error());
  if (auto st = CheckSaleWithinBound(in, *priced); !st) return Fail(amountRefused(st.error()));
  // The discount as the sale takes it, for the signer and the receipt too.
  in.Discount = priced->Discount;
  auto settled = settleLegAmounts(legs, priced->Total, shop.Currency);
  if (!settled) return Fail(settled.error());
  sale.Legs = std::move(*settled);
  return Ok();
}

// Who sells, to whom, on which register, and whether beyond stock; the
// tender's record keeps them as asked, with the right a sale beyond stock
// took.
Status takeParties(const Context& ctx, const TenderEnv& env, Service& basket, const TenderAsk& t, basketGoods& g,
                   TenderedSale& sale, TenderRecord& asked) {
  db::DB& db = *env.Payments.Db;
  std::string reg = g.register_id;
  if (reg.empty()) {
    if (auto ensured = tills::RegistersRepo().EnsureRegister(ctx, db)) reg = *ensured;
  }
  bool allow_negative = env.Shop.AllowNegativeInventory;
  if (t.AllowNegativeInventory && may(t, kSellBeyondStockAction)) {
    allow_negative = *t.AllowNegativeInventory;
    asked.Granted.emplace_back(kSellBeyondStockAction);
  }
  if (env.Shop.FollowsMainTill) allow_negative = true;  // the main till's books decide
  auto cashier = tenderCashier(ctx, db, t);
  if (!cashier) return Fail(cashier.error());
  auto customer = tenderCustomer(ctx, db, basket, t);
  if (!customer) return Fail(customer.error());
  asked.Note = t.Note;
  asked.RegisterID = t.RegisterID;
  // As asked: a sale is recorded under whoever stores it, so one asked again
  // by another person is theirs unless it named its cashier, which needs
  // that person's own right (the sale store asks it again as it writes).
  asked.CashierID = t.CashierID;
  asked.CustomerID = t.CustomerID;
  asked.AllowNegativeInventory = t.AllowNegativeInventory;
  asked.Offline = t.Offline;
  asked.CardConfirmed = t.CardConfirmed;

  SaleInput& in = sale.In;
  in.SaleType = "sale";
  in.Currency = env.Shop.Currency;
  in.OrderType = saleOrderType(basket, g.lines);
  in.TableID = basket.TableID();
  in.Note = t.Note;
  in.RegisterID = reg;
  in.CashierID = *cashier;
  in.ActorID = t.ActorID;
  in.CustomerID = *customer;
  in.AllowNegativeInventory = allow_negative;
  in.Offline = t.Offline;
  in.AgeChecks = storedAgeChecks(g.checks, g.lines);
  sale.Weighed = std::move(g.goods.Weighed);
  sale.TableLabel = basket.TableLabel();
  sale.CustomerLocale = basket.CustomerLocale();
  return Ok();
}

}  // namespace

TenderAsk TenderAskAgain(const TenderRecord& locked) {
  TenderAsk t;
  for (const auto& l : locked.Legs) {
    t.Legs.push_back({.Amount = l.Amount.Minor(),
                      .Method = l.MethodID,
                      .Currency = l.Currency,
                      .Reference = l.Reference,
                      .Change = l.ChangeGiven.Minor(),
                      .Tip = l.TipAmount.Minor(),
                      .VoucherID = l.VoucherID,
                      .Reader = l.ReaderRowID});
  }
  t.Discount = locked.Discount;
  t.Note = locked.Note;
  t.RegisterID = locked.RegisterID;
  t.CashierID = locked.CashierID;
  t.CustomerID = locked.CustomerID;
  t.AllowNegativeInventory = locked.AllowNegativeInventory;
  t.Offline = locked.Offline;
  t.CardConfirmed = locked.CardConfirmed;
  t.Granted = locked.Granted;
  return t;
}

Result<TenderedSale> TenderBasket(const Context& ctx, const TenderEnv& env, Service& basket, const TenderAsk& t) {
  db::DB& db = *env.Payments.Db;
  TenderedSale sale;
  TenderRecord asked;
  if (auto st = takeDiscount(basket, t, sale, asked); !st) return Fail(st.error());
  auto goods = takeGoods(ctx, db, basket, t);
  if (!goods) return Fail(goods.error());
  auto legs = paymentLegs(ctx, env.Payments, t, env.Shop.Currency);
  if (!legs) return Fail(legs.error());
  if (auto st = priceAndSettleLegs(env.Shop, basket, t, *goods, *legs, sale); !st) return Fail(st.error());
  if (auto st = takeParties(ctx, env, basket, t, *goods, sale, asked); !st) return Fail(st.error());

  // Short stock is refused here, before any card is charged; the sale store
  // checks again as it writes.
  SaleInput& in = sale.In;
  if (auto st = CheckSaleStockNow(ctx, db, in); !st) {
    if (auto items = shortItemsOf(st.error(), in.Lines)) return Fail(stockRefused(ctx, env, t, std::move(*items), st.error()));
    return Fail(unavailable("tender rejected: read stock", st.error()));
  }

  // What a panel's "Try again" asks should this tender's tap payment not
  // be paid or not start: this tender again, not a leg rebuilt from the panel.
  basket.NoteTenderAsked(recordTender(asked, sale.Legs));
  auto sale_id = CompleteTender(ctx, env, basket, sale.Legs,
                                {.In = &in, .Actor = t.ActorID, .CardConfirmed = t.CardConfirmed,
                                 .Asked = std::move(asked)});
  if (!sale_id) {
    if (auto items = shortItemsOf(sale_id.error(), in.Lines)) {
      return Fail(stockRefused(ctx, env, t, std::move(*items), sale_id.error()));
    }
    return Fail(sale_id.error());
  }
  sale.SaleID = *sale_id;
  return sale;
}

}  // namespace cv::pos
