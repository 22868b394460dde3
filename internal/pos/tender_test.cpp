// The tender without HTTP: a real basket and database, a scripted payment
// plug-in, and a till around the engine that records what it is asked. What
// a sale comes to, the refusals that leave no sale and the basket as it was,
// the rights a tender asks for and when, and the order of its steps with the
// money each refusal gives back.

#include "internal/pos/tender.h"
#include "internal/money/amount_bound.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "internal/db/storage_error.h"
#include "internal/dbtest/disk_full_sql.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/identity/auth_repo.h"
#include "internal/pos/basket_keeper.h"
#include "internal/pos/payment_reversal.h"
#include "internal/pos/start_sweep.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/decline_refusal_testing.h"
#include "internal/pos/payments_fixture_testing.h"
#include "internal/pos/pricing_cases_testing.h"
#include "internal/pos/sale_bands.h"
#include "internal/pos/service.h"
#include "internal/pos/tender_errors.h"
#include "internal/pos/unrecorded_steps.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "internal/pos/decline_refusal_testing.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::pos {
namespace {

using money::Money;
using payments::testing::InstallPaymentPlugin;
using payments::testing::Script;
using payments::testing::ScriptedBus;

// The till around the engine: every question it is asked, in order, and
// the answers a test sets.
class recordingTill final : public MainTill, public FiscalSigning, public SaleAftermath {
 public:
  std::vector<std::string> asked;
  Result<Pass> gate = Pass{};
  bool cannot_sign = false;
  bool killed_at_sign = false;  // the till dies when the sale is signed: its cards charged, the sale not stored
  std::optional<Error> voucher_refusal;
  std::vector<StoredSale> stored;

  std::vector<std::string> voucher_actors;  // whom each reservation and release was for

  Result<VoucherHold> ReserveVoucher(const Context&, std::string_view voucher_id, int64_t amount_minor,
                                     std::string_view, std::string_view actor_id) override {
    asked.push_back(fmt::format("reserve {} {}", voucher_id, amount_minor));
    voucher_actors.emplace_back(actor_id);
    if (voucher_refusal) return Fail(*voucher_refusal);
    return VoucherHold{.Handled = true};
  }
  void ReleaseVoucher(const Context&, std::string_view voucher_id, std::string_view,
                      std::string_view actor_id) override {
    asked.push_back(fmt::format("release {}", voucher_id));
    voucher_actors.emplace_back(actor_id);
  }
  void KeepVoucherReservations(const Context&, std::string_view) override { asked.push_back("keep vouchers"); }
  void ReleaseTable(const Context&, std::string_view table_id) override {
    asked.push_back(fmt::format("release table '{}'", table_id));
  }
  // A tender never holds a refund or a void.
  Status HoldRefund(const Context&, const SaleInput& in, int64_t, int64_t) override {
    asked.push_back("hold refund " + in.SaleID);
    return Ok();
  }
  void ReleaseRefund(const Context&, std::string_view id) override { asked.push_back(fmt::format("release refund {}", id)); }
  Status HoldVoid(const Context&, std::string_view sale_id) override {
    asked.push_back(fmt::format("hold void {}", sale_id));
    return Ok();
  }
  void ReleaseVoid(const Context&, std::string_view sale_id) override {
    asked.push_back(fmt::format("release void {}", sale_id));
  }
  Result<Pass> Gate(const Context&) override {
    asked.push_back("gate");
    return gate;
  }
  void Announce(const Context&, SaleInput&) override { asked.push_back("announce"); }
  class signature final : public Signature {
   public:
    explicit signature(recordingTill& till) : till_(till) {}
    bool CannotSign() const override { return till_.cannot_sign; }
    void Record(const Context&, std::string_view, std::string_view, const std::optional<fiscal::DeviceEvidence>&) override {
      till_.asked.push_back("record signature");
    }

   private:
    recordingTill& till_;
  };
  std::unique_ptr<Signature> Sign(const Context&, SaleInput&) override {
    if (killed_at_sign) ::raise(SIGKILL);
    asked.push_back("sign");
    return std::make_unique<signature>(*this);
  }
  void SaleStored(const Context&, const StoredSale& sale) override {
    asked.push_back("stored");
    stored.push_back(sale);
  }
};

// Every right granted when listed; each one asked for is recorded.
class listedRights final : public TenderRights {
 public:
  explicit listedRights(std::set<std::string> granted) : granted_(std::move(granted)) {}
  bool May(std::string_view action) const override {
    asked.emplace_back(action);
    return granted_.contains(std::string(action));
  }
  mutable std::vector<std::string> asked;

 private:
  std::set<std::string> granted_;
};

class TenderTest : public postest::PaymentsTest {
 protected:
  void SetUp() override {
    PaymentsTest::SetUp();
    identity::AuthRepo users(fx_->db());
    for (auto [name, role, id] : {std::tuple{"ana", "cashier", &cashier_}, {"max", "manager", &manager_},
                                  {"ada", "admin", &admin_}}) {
      auto made = users.CreateUser(ctx_, fx_->db(), name, name, role);
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(users.SetUserPIN(ctx_, fx_->db(), *made, "pin-hash"));
      *id = *made;
    }
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES "
                                     "('item-milk', 'MILK', 'Milk', 210), ('item-0', 'item-0', 'Item 0', 100), "
                                     "('item-1', 'item-1', 'Item 1', 100), ('item-2', 'item-2', 'Item 2', 100)"));
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
    env_.Bus = bus_.get();
    basket_ = NewServiceWithResolver(Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
  }
  TenderEnv Env() {
    return {.Payments = env_,
            .Shop = shop_,
            .Main = &till_,
            .Fiscal = &till_,
            .After = &till_};
  }
  void Add(std::string item_id, int64_t price, bool age_restricted = false) {
    BasketLine line;
    line.ItemID = item_id;
    line.SKU = item_id;
    line.Name = item_id;
    line.Qty = 1;
    line.PriceCents = Money::FromMinor(price);
    line.AgeRestricted = age_restricted;
    // The basket is what the test reads back; this step's own answer is not under test.
    (void)basket_->AddLineWithModifiers({}, 1, std::move(line));
  }
  // A tender as the cashier (or another actor) with these rights.
  TenderAsk AsCashier(const TenderRights* rights = nullptr, std::string actor = {}) {
    TenderAsk t;
    t.ActorID = actor.empty() ? cashier_ : actor;
    t.Rights = rights ? rights : &no_rights_;
    return t;
  }
  Result<TenderedSale> Tender(const TenderAsk& t) {
    if (!basket_->TryBeginTender()) return Fail(Error("tender in flight"));
    auto sale = TenderBasket(ctx_, Env(), *basket_, t);
    basket_->EndTender();
    return sale;
  }
  int64_t Count(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // Runs till in a child process, as a till that stops or is killed: on a
  // handle of its own on the database file (no connection of this process
  // crosses the fork), with the register basket kept there as the start
  // keeps it; till ends the child itself. Answers the child's wait status,
  // the file open again here.
  int AsChildTill(const std::function<void(BasketKeeper&)>& till) {
    fx_->Close();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto opened = db::Open(fx_->path());
      if (!opened) ::_exit(3);
      std::shared_ptr<db::DB> db = std::move(*opened);
      auto floor = heldsales::KeptBasketRepo().Get(ctx_, *db);
      if (!floor) ::_exit(4);
      auto keeper = std::make_shared<BasketKeeper>(db);
      basket_->KeepWith(keeper, *floor ? static_cast<uint64_t>((*floor)->Seq) : 0);
      env_ = PaymentEnv{.Db = db.get()};
      till(*keeper);
      ::_exit(5);
    }
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    EXPECT_TRUE(fx_->Reopen());
    env_ = PaymentEnv{.Db = &fx_->db()};
    return status;
  }
  std::vector<std::string> Events(std::string_view suffix) {
    std::vector<std::string> out;
    for (const auto& c : bus_->Calls()) {
      if (c.event.ends_with(suffix)) out.push_back(c.event);
    }
    return out;
  }

  TenderShop shop_{.Currency = "GBP", .TaxInclusive = true, .AllowNegativeInventory = true};
  recordingTill till_;
  listedRights no_rights_{{}};
  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
  std::unique_ptr<Service> basket_;
  std::string cashier_, manager_, admin_;
};

TEST_F(TenderTest, ACashSaleOfTheBasketPaysWhatIsDueOnThisTillsRegister) {
  Add("item-milk", 210);
  Add("item-milk", 210);
  TenderAsk t = AsCashier();
  t.Note = "by the door";
  auto sale = Tender(t);
  ASSERT_TRUE(sale) << sale.error().message();
  EXPECT_TRUE(no_rights_.asked.empty()) << "a plain sale asks for no right";
  EXPECT_FALSE(sale->SaleID.empty());
  EXPECT_EQ(sale->In.SaleID, sale->SaleID);
  ASSERT_EQ(sale->Legs.size(), 1u);
  EXPECT_EQ(sale->Legs[0].MethodID, "cash");
  EXPECT_EQ(sale->Legs[0].Amount.Minor(), 420);
  EXPECT_EQ(sale->In.CashierID, cashier_);
  EXPECT_FALSE(sale->In.RegisterID.empty());
  ASSERT_EQ(sale->In.Lines.size(), 1u);
  EXPECT_FALSE(sale->In.Lines[0].LocationID.empty()) << "the goods leave a stock location";
  EXPECT_TRUE(basket_->Lines().empty()) << "a stored sale empties the basket";
  auto stored = fx_->db().QueryRow(ctx_, "SELECT note, register_id FROM sales WHERE id = ?", sale->SaleID);
  std::string note, reg;
  ASSERT_TRUE(stored.Scan(note, reg));
  EXPECT_EQ(note, "by the door");
  EXPECT_EQ(reg, sale->In.RegisterID);
  ASSERT_EQ(till_.stored.size(), 1u);
  EXPECT_EQ(till_.stored[0].SaleID, sale->SaleID);
  ASSERT_NE(till_.stored[0].Detail, nullptr) << "the rest of the till hears of the sale as stored";
  EXPECT_EQ(till_.stored[0].ReceiptNo, till_.stored[0].Detail->ReceiptNo);
  EXPECT_EQ(till_.stored[0].BasketLines.size(), 1u) << "the kitchen sees the basket as it was";
}

// What the screen shows, what the tender asks for and what the sale stores
// are one amount, to the minor unit, in every worked case of the pricing.
TEST_F(TenderTest, EveryPricingCaseAsksWhatTheSaleStores) {
  postest::ScopedStoreVoucherLedger vouchers;
  const listedRights pricer{{"price_override"}};
  int n = 0;
  for (const auto& c : postest::PricingCases()) {
    SCOPED_TRACE(c.name);
    ++n;
    shop_.TaxInclusive = c.inclusive;
    shop_.ServiceChargeRateBP = c.service_rate;
    shop_.ChargesForbidden = c.forbidden;
    basket_ = NewServiceWithResolver(Config{.TaxInclusive = c.inclusive,
                                            .TaxRateBasisPoints = c.default_rate,
                                            .ServiceChargeRateBasisPoints = c.forbidden ? 0 : c.service_rate,
                                            .ChargesForbidden = c.forbidden},
                                     nullptr);
    if (c.policy) basket_->SetChargePolicyAsker(std::make_shared<postest::FixedPolicy>(*c.policy));
    if (c.plugin_rate) {
      basket_->SetTaxRateAsker(std::make_shared<postest::ItemRate>(c.plugin_rate->first, c.plugin_rate->second));
    }
    bool sellable = true;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      BasketLine line = postest::PricingLine(c.lines[i], i);
      if (line.GiftVoucher) {
        GiftVoucherLine v = *line.GiftVoucher;
        v.Code = fmt::format("V{}-{}", i, n);
        line.GiftVoucher.reset();
        ASSERT_TRUE(basket_->AddGiftVoucherLine(line, line.PriceCents, v));
        continue;
      }
      const double qty = line.Qty;
      const Money discount = line.LineDiscount;
      // The basket is what the test reads back; this step's own answer is not under test.
      (void)basket_->AddLineWithModifiers({}, qty, std::move(line));
      if (!discount.IsPositive()) continue;
      // A discount above its line never gets into a basket, so no tender meets it.
      const bool within = discount <= Money::FromMinor(c.lines[i].price).MulQty(qty);
      EXPECT_EQ(static_cast<bool>(basket_->UpdateLineByKey(basket_->Lines().back().LineKey, discount, qty)), within);
      sellable = sellable && within;
    }
    if (!sellable) continue;
    TenderAsk ask = AsCashier();
    if (c.tender_discount) {
      ask.Discount = c.discount;
      ask.Rights = &pricer;
    } else if (c.discount_type == "percent") {
      ASSERT_TRUE(basket_->SetDiscountPercent(c.discount));
    } else if (c.discount_type == "amount") {
      ASSERT_TRUE(basket_->SetDiscount(Money::FromMinor(c.discount)));
    }
    const int64_t shown = basket_->Basket().Total.Minor();
    if (!c.tender_discount) {
      EXPECT_EQ(shown, c.want.total);
    }

    const size_t calls = bus_->Calls().size();
    auto sale = Tender(ask);
    if (!c.refused.empty()) {
      ASSERT_FALSE(sale) << "beyond the bound";
      const auto* why = As<TenderRefusal>(sale.error());
      ASSERT_NE(why, nullptr) << sale.error().message();
      EXPECT_EQ(why->Text, c.refused);
      EXPECT_EQ(bus_->Calls().size(), calls) << "refused before any money moves";
      basket_->ResetBecause({});
      continue;
    }
    ASSERT_TRUE(sale) << sale.error().message();
    int64_t asked = 0;
    for (const auto& leg : sale->Legs) asked += leg.Amount.Minor();
    auto stored = sales::SaleDetailRepo().GetSaleDetailByID(ctx_, fx_->db(), sale->SaleID);
    ASSERT_TRUE(stored && *stored);
    const sales::SaleDetail& d = **stored;
    EXPECT_EQ(asked, d.Total) << "asked for what the sale stores";
    if (!c.tender_discount) {
      EXPECT_EQ(d.Total, shown) << "stored what the screen showed";
    }
    EXPECT_EQ(d.Total, c.want.total);
    EXPECT_EQ(d.DiscountTotal, c.want.discount) << "the discount it took, never more";
    EXPECT_EQ(StoredSaleBands(d), c.bands) << "the total its bands add up to";
    EXPECT_EQ(sale->Legs.empty(), d.Total == 0) << "nothing due takes no payment";
    int64_t issued = 0;
    for (const auto& v : d.VoucherIssues) issued += v.Amount;
    int64_t sold = 0;
    for (const auto& l : c.lines) sold += l.voucher.empty() ? 0 : l.price;
    EXPECT_EQ(issued, sold) << "every voucher issued at its value";
  }
}

TEST_F(TenderTest, RefusalsSayWhyAndLeaveTheBasket) {
  using Kind = TenderRefusal::Kind;
  struct Case {
    std::string name;
    std::function<void(TenderAsk&)> ask;
    bool age_restricted = false;
    Kind kind;
    std::string what;  // the answer text or message key
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"a raised discount without the right", [](TenderAsk& t) { t.Discount = 50; }, false,
       Kind::kDiscountNotPermitted, "", {"price_override"}},
      {"a negative discount", [](TenderAsk& t) { t.Discount = -1; }, false, Kind::kBadRequest,
       "discount must be a whole number of minor units from 0 to 100000000000", {}},
      {"a discount beyond what the till takes", [](TenderAsk& t) { t.Discount = money::kMaxAmountMinor + 1; }, false,
       Kind::kBadRequest, "discount must be a whole number of minor units from 0 to 100000000000", {}},
      {"a leg the till cannot hold", [](TenderAsk& t) { t.Legs = {{.Amount = INT64_MAX, .Method = "cash"}}; }, false,
       Kind::kBadRequest, "payments[0].amount must be a whole number of minor units from 0 to 100000000000", {}},
      {"a negative leg", [](TenderAsk& t) { t.Legs = {{.Amount = 210, .Method = "cash"}, {.Amount = -1, .Method = "cash"}}; },
       false, Kind::kBadRequest, "payments[1].amount must be a whole number of minor units from 0 to 100000000000", {}},
      {"a tip beyond the bound", [](TenderAsk& t) { t.Legs = {{.Amount = 210, .Method = "card", .Tip = INT64_MAX}}; },
       false, Kind::kBadRequest, "invalid tip amount", {}},
      {"a form leg beyond the bound", [](TenderAsk& t) { t.Form = FormLegAsked{.Method = "cash", .Amount = INT64_MAX}; },
       false, Kind::kBadRequest, "amount must be a whole number of minor units from 0 to 100000000000", {}},
      {"a leg without its method", [](TenderAsk& t) { t.Legs = {{.Amount = 210}}; }, false, Kind::kBadRequest,
       "payments[0].method is required", {}},
      {"a method nobody knows", [](TenderAsk& t) { t.Legs = {{.Amount = 210, .Method = "Bitcoin"}}; }, false,
       Kind::kBadRequest, "payments[0].method \"bitcoin\" is no way to pay on this till", {}},
      {"an unchecked age-restricted line", [](TenderAsk&) {}, true, Kind::kBasket, "age_check.tender_blocked", {}},
      {"an unknown register", [](TenderAsk& t) { t.RegisterID = "reg-nope"; }, false, Kind::kBadRequest,
       "invalid register", {}},
      {"a form card leg above what is due", [](TenderAsk& t) { t.Form = FormLegAsked{.Method = "Card", .Amount = 500}; },
       false, Kind::kBadRequest, "payment card above what is left to pay (210)", {}},
      {"a card leg above what the card before it left, the cash typed between them",
       [](TenderAsk& t) {
         t.Legs = {{.Amount = 100, .Method = "card"}, {.Amount = 50, .Method = "cash"}, {.Amount = 111, .Method = "card"}};
       },
       false, Kind::kBadRequest, "payment card above what is left to pay (110)", {}},
      {"change above the leg", [](TenderAsk& t) { t.Legs = {{.Amount = 300, .Method = "cash", .Change = 301}}; },
       false, Kind::kBadRequest, "invalid change amount", {}},
      {"an unknown cashier", [](TenderAsk& t) { t.CashierID = "user-nope"; }, false, Kind::kBadRequest,
       "invalid cashier", {}},
      {"another cashier without the right", [this](TenderAsk& t) { t.CashierID = manager_; }, false,
       Kind::kBadRequest, "invalid cashier", {std::string(kSellForOtherCashierAction)}},
      {"vouchers asked for beside the basket", [](TenderAsk& t) { t.VoucherIssues = 1; }, false, Kind::kBadRequest,
       "invalid voucher issue", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    basket_->ResetBecause({});
    Add("item-milk", 210, c.age_restricted);
    listedRights rights({});
    TenderAsk t = AsCashier(&rights);
    c.ask(t);
    auto sale = Tender(t);
    ASSERT_FALSE(sale);
    const auto* why = As<TenderRefusal>(sale.error());
    ASSERT_NE(why, nullptr) << sale.error().message();
    EXPECT_EQ(why->kind, c.kind);
    EXPECT_EQ(why->kind == Kind::kBasket ? why->Key : why->Text, c.what);
    EXPECT_EQ(rights.asked, c.asked);
    EXPECT_EQ(basket_->Lines().size(), 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_TRUE(till_.asked.empty()) << "refused before the fiscal gate";
    if (c.age_restricted) {
      EXPECT_EQ(why->Arg, "item-milk");
      EXPECT_EQ(why->AgeCheckLineKey, basket_->Lines()[0].LineKey);
    }
  }
}

// A payment as the books keep it.
struct storedLeg {
  std::string method;
  int64_t amount, change, tip;
  bool operator==(const storedLeg&) const = default;
};
void PrintTo(const storedLeg& s, std::ostream* os) {
  *os << fmt::format("{} {} (change {}, tip {})", s.method, s.amount, s.change, s.tip);
}

// Each leg against what is left to pay, the cash after every other way to
// pay whichever row it was typed in: a leg that names its method and no
// amount pays what the others leave (its tip on top), cash above what is
// left is change, and a leg with nothing left to pay is dropped.
TEST_F(TenderTest, LegsPayWhatIsLeftAndCashAboveItIsChange) {
  bus_->Subscribe("payment.card.authorize", {.answer = "{}"});
  using Stored = storedLeg;
  struct Case {
    std::string name;
    std::vector<TenderLegAsked> legs;
    std::optional<FormLegAsked> form;
    std::vector<Stored> want;
  };
  const std::vector<Case> cases = {
      {"a card leg without an amount is that card's payment", {{.Method = "card"}}, {}, {{"card", 420, 0, 0}}},
      {"its tip comes on top", {{.Method = "card", .Tip = 50}}, {}, {{"card", 470, 0, 50}}},
      {"cash above what is due gives change", {{.Amount = 500, .Method = "cash"}}, {}, {{"cash", 500, 80, 0}}},
      {"change named too short is made up", {{.Amount = 500, .Method = "cash", .Change = 30}}, {},
       {{"cash", 500, 80, 0}}},
      {"cash, then a card for the rest", {{.Amount = 200, .Method = "cash"}, {.Method = "card"}}, {},
       {{"card", 220, 0, 0}, {"cash", 200, 0, 0}}},
      {"a card for the rest, then the cash", {{.Method = "card"}, {.Amount = 200, .Method = "cash"}}, {},
       {{"card", 220, 0, 0}, {"cash", 200, 0, 0}}},
      {"nothing left for the card after the cash", {{.Amount = 500, .Method = "cash"}, {.Method = "card"}}, {},
       {{"cash", 500, 80, 0}}},
      {"nothing left for the card before the cash", {{.Method = "card"}, {.Amount = 500, .Method = "cash"}}, {},
       {{"cash", 500, 80, 0}}},
      // A note handed over for the rest of what a card pays: the same change
      // whichever row the cashier typed first.
      {"cash typed first, a card for part", {{.Amount = 400, .Method = "cash"}, {.Amount = 100, .Method = "card"}}, {},
       {{"card", 100, 0, 0}, {"cash", 400, 80, 0}}},
      {"a card for part typed first, then cash", {{.Amount = 100, .Method = "card"}, {.Amount = 400, .Method = "cash"}},
       {}, {{"card", 100, 0, 0}, {"cash", 400, 80, 0}}},
      {"two cards and the cash between them",
       {{.Amount = 100, .Method = "card"}, {.Amount = 500, .Method = "cash"}, {.Amount = 120, .Method = "card"}}, {},
       {{"card", 100, 0, 0}, {"card", 120, 0, 0}, {"cash", 500, 300, 0}}},
      {"a card to the penny, its tip inside", {{.Amount = 450, .Method = "card", .Tip = 30}}, {},
       {{"card", 450, 0, 30}}},
      {"the form's cash above what is due", {}, FormLegAsked{.Method = "cash", .Amount = 1000}, {{"cash", 1000, 580, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Add("item-milk", 210);
    Add("item-milk", 210);
    TenderAsk t = AsCashier();
    t.Legs = c.legs;
    t.Form = c.form;
    auto sale = Tender(t);
    ASSERT_TRUE(sale) << sale.error().message();
    std::vector<Stored> got;
    auto rows = fx_->db().Query(ctx_, "SELECT method_id, amount, change_given, tip_amount FROM payments WHERE sale_id = ? "
                                      "ORDER BY rowid", sale->SaleID);
    while (rows && rows->Next()) {
      Stored l;
      ASSERT_TRUE(rows->Scan(l.method, l.amount, l.change, l.tip));
      got.push_back(l);
    }
    EXPECT_EQ(got, c.want);
  }
}

// A card whose outcome nobody knows locks the basket on its tender. The
// cashier who types the rows the other way round when trying again asks for
// the same tender: the card is asked again under the key it had, never as a
// second payment.
TEST_F(TenderTest, ARetryWithTheRowsSwappedIsTheSameTenderUnderTheSameKeys) {
  bus_->Subscribe("payment.card.authorize", {.refusal = postest::declineRefusal("outcome_unknown")});
  Add("item-milk", 210);
  Add("item-milk", 210);
  TenderAsk first = AsCashier();
  first.Legs = {{.Amount = 200, .Method = "cash"}, {.Amount = 220, .Method = "card"}};
  auto unknown = Tender(first);
  ASSERT_FALSE(unknown);
  ASSERT_NE(As<paymentOutcomeUnknownError>(unknown.error()), nullptr) << unknown.error().message();
  ASSERT_FALSE(basket_->TenderLock().empty());

  bus_->Subscribe("payment.card.authorize", {.answer = "{}"});
  TenderAsk again = AsCashier();
  again.Legs = {{.Amount = 220, .Method = "card"}, {.Amount = 200, .Method = "cash"}};
  auto sale = Tender(again);
  ASSERT_TRUE(sale) << sale.error().message();
  std::vector<std::string> ids;
  for (const auto& c : bus_->Calls()) {
    if (c.event == "payment.card.authorize") ids.push_back(c.id);
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]) << "the card is asked again under its own key";
  EXPECT_TRUE(Events(".refund").empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments WHERE sale_id = '" + sale->SaleID + "'"), 2);
}

TEST_F(TenderTest, TheRightsAskedForAreUsedWhenGranted) {
  Add("item-milk", 210);
  listedRights rights({"price_override", std::string(kSellForOtherCashierAction)});
  TenderAsk t = AsCashier(&rights, admin_);
  t.Discount = 10;
  t.CashierID = cashier_;
  t.Form = FormLegAsked{.Method = "CASH", .Amount = 500};
  auto sale = Tender(t);
  ASSERT_TRUE(sale) << sale.error().message();
  EXPECT_EQ(rights.asked, (std::vector<std::string>{"price_override", std::string(kSellForOtherCashierAction)}));
  EXPECT_EQ(sale->In.CashierID, cashier_);
  EXPECT_EQ(sale->In.ActorID, admin_);
  EXPECT_EQ(sale->DiscountAsked, 10);
  EXPECT_EQ(sale->DiscountBefore, 0);
  ASSERT_EQ(sale->Legs.size(), 1u);
  EXPECT_EQ(sale->Legs[0].MethodID, "cash");
  EXPECT_EQ(sale->Legs[0].Amount.Minor(), 500);
  EXPECT_EQ(sale->Legs[0].ChangeGiven.Minor(), 300) << "what a form's cash leg holds above 200 due is change";
}

TEST_F(TenderTest, ShortStockIsRefusedBeforeAnyCardAndNamesWhoMaySellAnyway) {
  shop_.AllowNegativeInventory = false;
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-milk', 'item-milk', 'loc_main', 1)"));
  Add("item-milk", 210);
  Add("item-milk", 210);
  bus_->Subscribe("payment.card.authorize");
  TenderAsk t = AsCashier();
  t.Legs = {{.Amount = 420, .Method = "card"}};
  auto sale = Tender(t);
  ASSERT_FALSE(sale);
  const auto* why = As<TenderRefusal>(sale.error());
  ASSERT_NE(why, nullptr) << sale.error().message();
  EXPECT_EQ(why->kind, TenderRefusal::Kind::kStockShort);
  ASSERT_EQ(why->Short.size(), 1u);
  EXPECT_EQ(why->Short[0].InStock, 1);
  EXPECT_EQ(why->Short[0].InSale, 2);
  EXPECT_FALSE(why->MaySellAnyway);
  EXPECT_EQ(why->WhoCan, (std::vector<std::string>{"ada", "max"}));
  EXPECT_TRUE(Events(".authorize").empty()) << "no card was charged";
}

// The steps in their order, each refusal with what it leaves: a refusal
// before the legs takes nothing; one after a capture gives it back; a stored
// sale tells the till after its records.
TEST_F(TenderTest, EachStepInItsOrderAndWhatARefusalGivesBack) {
  postest::ScopedStoreVoucherLedger vouchers;
  const Error closed("fiscal gate: fiscal-signing device is failing and no owner override is active");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<TenderLegAsked> legs;
    std::string refusal;  // the error's text, "" for a stored sale
    std::vector<std::string> asked;
    std::vector<std::string> money;  // the payment events, in order
  };
  const std::vector<Case> cases = {
      {"a stored sale",
       [] {},
       {{.Amount = 210, .Method = "card"}},
       "",
       {"gate", "announce", "sign", "record signature", "release table ''", "stored"},
       {"payment.card.authorize", "payment.card.requested", "sale.completed", "stock.adjusted"}},
      {"a voucher leg is reserved on the main till and kept",
       [this] {
         ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT OR IGNORE INTO vouchers (id, original_amount, balance, currency, "
                                              "status, created_at) VALUES ('GS-1', 5000, 5000, 'GBP', 'active', "
                                              "'2026-12-01T00:00:00Z')"));
       },
       {{.Amount = 110, .Method = "card"}, {.Amount = 100, .Method = "voucher", .VoucherID = "GS-1"}},
       "",
       {"gate", "announce", "sign", "reserve GS-1 100", "keep vouchers", "record signature", "release table ''",
        "stored"},
       {"payment.card.authorize", "payment.card.requested", "sale.completed", "stock.adjusted"}},
      {"the fiscal gate refuses: nothing is asked of the plug-ins",
       [this, &closed] { till_.gate = Fail(closed); },
       {{.Amount = 210, .Method = "card"}},
       closed.message(),
       {"gate"},
       {}},
      {"no fiscal device leg where the shop needs one",
       [this] { till_.gate = FiscalSigning::Pass{.DeviceLegRequired = true}; },
       {{.Amount = 210, .Method = "card"}},
       "fiscal gate: system-of-record sale declared no fiscal-device payment leg",
       {"gate"},
       {}},
      {"legs that do not cover the sale", [] {}, {{.Amount = 200, .Method = "card"}},
       "payments (200) do not cover total (210)", {"gate"}, {}},
      {"the signer cannot sign: the card is given back",
       [this] { till_.cannot_sign = true; },
       {{.Amount = 210, .Method = "card"}},
       "fiscal signing: sale cannot be signed as presented",
       {"gate", "announce", "sign"},
       {"payment.card.authorize", "payment.card.refund"}},
      {"the main till refuses the voucher: the card is given back",
       [this] { till_.voucher_refusal = Error("voucher balance short"); },
       {{.Amount = 110, .Method = "card"}, {.Amount = 100, .Method = "voucher", .VoucherID = "GS-1"}},
       "voucher balance short",
       {"gate", "announce", "sign", "reserve GS-1 100"},
       {"payment.card.authorize", "payment.card.refund"}},
      {"a declined card takes nothing",
       [this] {
         bus_->Subscribe("payment.card.authorize", Script{.refusal = R"({"decline_code":"card_declined"})"});
       },
       {{.Amount = 210, .Method = "card"}},
       "payment declined: card",
       {"gate", "announce"},
       {"payment.card.authorize"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    till_ = recordingTill{};
    bus_ = std::make_shared<ScriptedBus>();
    bus_->Subscribe("payment.card.authorize");
    bus_->Subscribe("payment.card.refund");
    env_.Bus = bus_.get();
    c.arrange();
    basket_->ResetBecause({});
    Add("item-milk", 210);
    const int64_t sales_before = Count("SELECT COUNT(*) FROM sales");
    TenderAsk t = AsCashier();
    t.Legs = c.legs;
    auto sale = Tender(t);
    EXPECT_EQ(till_.asked, c.asked);
    // The main till takes a voucher on the word of the person at this till.
    for (const auto& actor : till_.voucher_actors) EXPECT_EQ(actor, cashier_);
    std::vector<std::string> money;
    for (const auto& call : bus_->Calls()) money.push_back(call.event);
    EXPECT_EQ(money, c.money);
    if (c.refusal.empty()) {
      ASSERT_TRUE(sale) << sale.error().message();
      EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), sales_before + 1);
      EXPECT_TRUE(basket_->Lines().empty());
      continue;
    }
    ASSERT_FALSE(sale);
    EXPECT_NE(sale.error().message().find(c.refusal), std::string::npos) << sale.error().message();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), sales_before) << "no sale";
    EXPECT_EQ(basket_->Lines().size(), 1u) << "the basket as it was";
  }
}

// A provider that keeps one charge per idempotency key answers a key it
// approved before with that approval again, and charges nothing. A key whose
// money the till gave back is spent: the next press is a new payment under a
// new key, and the sale stores the charge that stands. A leg whose outcome
// nobody learned keeps its key, so the same press settles it without a
// second charge.
TEST_F(TenderTest, ALegKeyWhoseMoneyWentBackIsNeverAskedAgain) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "gift-pay", "gift", "payment.gift.requested"));
  const auto amount = [](int64_t minor) {
    return [minor](const std::string& payload) {
      return nlohmann::json::parse(payload, nullptr, false).value("amount", int64_t{-1}) == minor;
    };
  };
  struct Case {
    std::string name;
    Script card, gift;  // the authorisations of the first press
    std::vector<TenderLegAsked> first;
    std::string refusal;  // of the first press
    std::vector<TenderLegAsked> second;
    size_t card_charges;   // what the card's provider charged in all
    size_t given_back;     // what it gave back
    bool same_card_key;    // the second press asks the card under the first one's key
    std::string stored;    // the card payment's reference
  };
  const TenderLegAsked card400{.Amount = 400, .Method = "card"};
  const TenderLegAsked cash{.Method = "cash"};
  const std::vector<Case> cases = {
      {"a second plug-in declines",
       {.answer = R"({"transaction_ref":"txn-{charge}"})"},
       {.refusal = postest::declineRefusal("card_declined")},
       {card400, {.Amount = 213, .Method = "gift"}, cash},
       "payment declined: gift",
       {card400, cash},
       2, 1, false, "txn-2"},
      {"the same plug-in declines its second leg",
       {.answer = R"({"transaction_ref":"txn-{charge}"})", .refusal = postest::declineRefusal("card_declined"),
        .refuse_if = amount(213)},
       {},
       {card400, {.Amount = 213, .Method = "card"}, cash},
       "payment declined: card",
       {card400, cash},
       2, 1, false, "txn-2"},
      {"an outcome nobody learned is asked again under its key",
       {.answer = R"({"transaction_ref":"txn-{charge}"})"},
       {.refusal = postest::declineRefusal("outcome_unknown")},
       {card400, {.Amount = 213, .Method = "gift"}, cash},
       "payment outcome unknown",
       {card400, {.Amount = 213, .Method = "gift"}, cash},
       1, 0, true, "txn-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_ = std::make_shared<ScriptedBus>();
    bus_->Idempotent();
    bus_->Subscribe("payment.card.authorize", c.card);
    bus_->Subscribe("payment.card.refund", {.answer = "{}"});
    bus_->Subscribe("payment.gift.authorize", c.gift);
    bus_->Subscribe("payment.gift.refund", {.answer = "{}"});
    env_.Bus = bus_.get();
    basket_->ResetBecause({});
    Add("item-0", 657);
    TenderAsk t = AsCashier();
    t.Legs = c.first;
    auto refused = Tender(t);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(c.refusal), std::string::npos) << refused.error().message();

    bus_->Subscribe("payment.gift.authorize", {.answer = "{}"});
    t.Legs = c.second;
    auto sale = Tender(t);
    ASSERT_TRUE(sale) << sale.error().message();
    std::vector<std::string> card_keys;
    for (const auto& call : bus_->Calls()) {
      if (call.event == "payment.card.authorize") card_keys.push_back(call.id);
    }
    ASSERT_GE(card_keys.size(), 2u);
    EXPECT_EQ(card_keys.front() == card_keys.back(), c.same_card_key) << card_keys.front() << " " << card_keys.back();
    EXPECT_EQ(bus_->Charged("payment.card.authorize").size(), c.card_charges);
    const auto back = bus_->Charged("payment.card.refund");
    ASSERT_EQ(back.size(), c.given_back);
    if (!back.empty()) {
      EXPECT_EQ(back[0], "reversal:" + card_keys.front()) << "given back under the key it was taken under";
    }
    auto stored = fx_->db().QueryRow(ctx_, "SELECT COALESCE(trace_id, ''), amount FROM payments "
                                          "WHERE sale_id = ? AND method_id = 'card'", sale->SaleID);
    std::string ref;
    int64_t paid = 0;
    ASSERT_TRUE(stored.Scan(ref, paid));
    EXPECT_EQ(ref, c.stored) << "the sale keeps the charge that stands";
    EXPECT_EQ(paid, 400);
  }
}

// A provider that keeps its answer per key keeps a decline too: the card's
// next try (the customer moved money, tapped again) is a new payment under a
// new key, so the bank is asked again rather than the decline replayed.
TEST_F(TenderTest, ACardDeclinedIsAskedAgainAsANewPayment) {
  bus_ = std::make_shared<ScriptedBus>();
  bus_->Idempotent();
  bus_->Subscribe("payment.card.authorize", {.refusal = postest::declineRefusal("card_declined")});
  env_.Bus = bus_.get();
  basket_->ResetBecause({});
  Add("item-0", 657);
  TenderAsk t = AsCashier();
  t.Legs = {{.Amount = 657, .Method = "card"}};
  auto declined = Tender(t);
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().message().find("payment declined: card"), std::string::npos)
      << declined.error().message();

  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-{charge}"})"});
  auto sale = Tender(t);
  ASSERT_TRUE(sale) << sale.error().message();
  std::vector<std::string> keys;
  for (const auto& call : bus_->Calls()) {
    if (call.event == "payment.card.authorize") keys.push_back(call.id);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]) << "the declined key is not asked again";
  EXPECT_EQ(bus_->Charged("payment.card.authorize"), std::vector<std::string>{keys[1]});
  std::string ref;
  ASSERT_TRUE(fx_->db().QueryRow(ctx_, "SELECT COALESCE(trace_id, '') FROM payments WHERE sale_id = ?", sale->SaleID)
                  .Scan(ref));
  EXPECT_EQ(ref, "txn-1");
}

// A till that stops, or is killed, while a card payment of its sale is
// open: a child process is the till (its basket kept on the real database
// file, the tender, a provider that keeps one charge per id in books on
// disk, as an idempotent provider does), and the start takes the sale up
// on the same file. The sale is back held on that payment with its keys,
// cash is refused, the card is asked again under the key it was asked
// under, and the provider has charged the customer once.
TEST_F(TenderTest, ASalesOpenCardPaymentOutlivesItsTillsStopOrKillAndIsChargedOnce) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "gift-pay", "gift", "payment.gift.requested"));
  const TenderLegAsked card400{.Amount = 400, .Method = "card"};
  const TenderLegAsked gift257{.Amount = 257, .Method = "gift"};
  const Script answered{.answer = R"({"transaction_ref":"txn-{charge}"})"};
  postest::ScopedStoreVoucherLedger vouchers;
  struct Case {
    std::string name;
    Script card, gift;  // the provider's first answers
    bool stop;          // the till stops as it does when asked to (its basket written once more); else it is killed
    std::vector<TenderLegAsked> legs;
    size_t open, taken;  // legs of open outcome, and legs taken, as the start finds them
    int64_t card_paid = 400, card_tip = 0;  // the stored card leg
    int64_t voucher_left = 500;              // GV-1's balance after the sale
  };
  const std::vector<Case> cases = {
      {"its answer lost, the till stopped", {.answer = answered.answer, .answer_lost = true}, answered, true,
       {card400, {.Method = "cash"}}, 1, 0},
      {"its answer lost, the till killed", {.answer = answered.answer, .answer_lost = true}, answered, false,
       {card400, {.Method = "cash"}}, 1, 0},
      {"the till killed at the charge", {.answer = answered.answer, .kill_at_charge = true}, answered, false,
       {card400, {.Method = "cash"}}, 1, 0},
      {"the till killed at the second card of a split", answered, {.answer = "{}", .kill_at_charge = true}, false,
       {card400, gift257}, 1, 1},
      {"a voucher beside a tipped card, the till killed", {.answer = answered.answer, .answer_lost = true}, answered,
       false, {{.Amount = 300, .Method = "voucher", .VoucherID = "GV-1"}, {.Amount = 407, .Method = "card", .Tip = 50}},
       1, 0, 407, 50, 200},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM voucher_transactions"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM vouchers"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO vouchers (id, original_amount, balance, currency, purpose, status) "
                                     "VALUES ('GV-1', 500, 500, 'GBP', 'multi_purpose', 'active')"));
    const std::string books = fmt::format("{}/books-{}.jsonl", fx_->dir(), n++);
    basket_ = NewServiceWithResolver(Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
    const int status = AsChildTill([&](BasketKeeper& keeper) {
      ScriptedBus bus;
      bus.Idempotent(books);
      bus.Subscribe("payment.card.authorize", c.card);
      bus.Subscribe("payment.gift.authorize", c.gift);
      env_.Bus = &bus;
      Add("item-0", 657);
      TenderAsk t = AsCashier();
      t.Legs = c.legs;
      auto sale = Tender(t);
      if (c.stop) {
        // As the till stops: the basket's last change written once more.
        keeper.Flush(*basket_);
        ::_exit(sale ? 1 : 0);
      }
      ::raise(SIGKILL);
    });
    if (c.stop) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // The start.
    auto kept = heldsales::KeptBasketRepo().Get(ctx_, fx_->db());
    ASSERT_TRUE(kept && *kept) << "the till kept its basket";
    basket_ = NewServiceWithResolver(Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
    basket_->KeepWith(std::make_shared<BasketKeeper>(std::shared_ptr<db::DB>(std::shared_ptr<void>(), &fx_->db())),
                      static_cast<uint64_t>((*kept)->Seq));
    auto took = TakeUpKeptBasket(ctx_, fx_->db(), *basket_, **kept, nullptr);
    ASSERT_TRUE(took) << took.error();
    EXPECT_TRUE(took->HeldOnPayment) << "back on the sale screen, not parked";
    EXPECT_EQ(took->OpenLegs, c.open);
    EXPECT_EQ(took->TakenLegs, c.taken);
    ASSERT_EQ(basket_->Lines().size(), 1u);
    EXPECT_TRUE(basket_->Basket().HeldPayment) << "with the warning";
    EXPECT_FALSE(basket_->BeginBasketEdit()) << "the sale takes no change";

    bus_ = std::make_shared<ScriptedBus>();
    bus_->Idempotent(books);
    bus_->Subscribe("payment.card.authorize", answered);
    bus_->Subscribe("payment.gift.authorize", {.answer = "{}"});
    env_.Bus = bus_.get();
    TenderAsk cash = AsCashier();
    auto refused = Tender(cash);
    ASSERT_FALSE(refused);
    EXPECT_NE(As<paymentOutcomeUnknownError>(refused.error()), nullptr) << refused.error().message();
    EXPECT_TRUE(bus_->Calls().empty()) << "nothing is asked for a cash payment";

    const std::string asked_before = fx_->db()
                                         .QueryRow(ctx_, "SELECT idempotency_key FROM payment_attempts WHERE "
                                                         "kind = 'card' AND method = 'card' ORDER BY created_at DESC "
                                                         "LIMIT 1")
                                         .Get<std::string>()
                                         .value_or("");
    TenderAsk again = TenderAskAgain(basket_->LockedTender());
    again.ActorID = cashier_;
    again.Rights = &no_rights_;
    ASSERT_EQ(again.Legs.size(), c.legs.size());
    auto sale = Tender(again);
    ASSERT_TRUE(sale) << sale.error().message();
    ASSERT_FALSE(bus_->Calls().empty());
    EXPECT_EQ(bus_->Calls().front().id, asked_before) << "asked again under its key";
    EXPECT_EQ(bus_->Charged("payment.card.authorize").size(), 1u) << "the customer is charged once";
    if (c.legs.back().Method == "gift") {
      EXPECT_EQ(bus_->Charged("payment.gift.authorize").size(), 1u);
    }
    int64_t card_paid = 0, card_tip = -1;
    ASSERT_TRUE(fx_->db()
                    .QueryRow(ctx_, "SELECT amount, tip_amount FROM payments WHERE sale_id = ? AND method_id = 'card'",
                              sale->SaleID)
                    .Scan(card_paid, card_tip));
    EXPECT_EQ(card_paid, c.card_paid);
    EXPECT_EQ(card_tip, c.card_tip);
    EXPECT_EQ(Count("SELECT balance FROM vouchers WHERE id = 'GV-1'"), c.voucher_left) << "a voucher leg is spent";
    auto settled = heldsales::KeptBasketRepo().Get(ctx_, fx_->db());
    ASSERT_TRUE(settled && *settled);
    EXPECT_EQ((*settled)->Tender, "") << "the stored sale settles its kept payment";
  }
}

// The till's disk full, as far as its books go: every write of a payment,
// of the kept basket or of a sale fails as a full disk fails it, until the
// room is back.
void DiskFull(db::DB& db, bool full) {
  for (const char* table : {"payment_attempts", "kept_basket", "kept_basket_lines", "sales"}) {
    for (const char* on : {"INSERT", "UPDATE"}) {
      const std::string name = fmt::format("full_{}_{}", table, on);
      ASSERT_TRUE(db.Exec(Context(), full ? fmt::format("CREATE TRIGGER {} BEFORE {} ON {} BEGIN SELECT "
                                                        "cv_test_disk_full(); END",
                                                        name, on, table)
                                          : fmt::format("DROP TRIGGER {}", name)));
    }
  }
}

// A till that stops, or is killed, while it gives card money back (a later
// card declined; the sale refused by a full disk): the child process is the
// till, the provider keeps one answer per key in books on disk. The money
// under those keys went back, or is on its way back, so the start never locks
// the sale on them nor asks them again: the sale comes back free to be paid
// anew (the caller parks it), a give-back nobody saw end waits among the
// payments needing attention, and the provider ends with one charge standing
// for the sale, never asked to replay a charge it gave back.
TEST_F(TenderTest, CardMoneyOnItsWayBackWhenTheTillStoppedIsNeverTheSalesPaymentAgain) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "gift-pay", "gift", "payment.gift.requested"));
  const Script charged{.answer = R"({"transaction_ref":"txn-{charge}"})"};
  const Script declined{.refusal = postest::declineRefusal("card_declined")};
  const std::vector<TenderLegAsked> legs = {{.Amount = 300, .Method = "card"}, {.Amount = 200, .Method = "gift"},
                                            {.Method = "cash"}};
  struct Case {
    std::string name;
    Script gift;          // the second card as first asked
    Script card_back;     // the first card's plug-in as the till gives it back
    bool disk_fills;      // as the second card is charged
    bool stop;            // the tender answered, the till stops as it does when asked to; else it is killed
    bool gift_charged;    // the second card was charged (and given back) before the till stopped
    bool listed;          // the first card's give-back waits among the payments needing attention
  };
  const std::vector<Case> cases = {
      {"a decline, killed once the card went back", declined, {.answer = "{}", .kill_at_charge = true}, false, false,
       false, true},
      {"a decline, killed before the card went back", declined, {.answer = "{}", .kill_before_charge = true}, false,
       false, false, true},
      {"a full disk refused the sale and the cards went back, stopped", charged, {.answer = "{}"}, true, true, true,
       false},
      {"a full disk refused the sale and the cards went back, killed", charged, {.answer = "{}"}, true, false, true,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string books = fmt::format("{}/books-back-{}.jsonl", fx_->dir(), n);
    const std::string steps = fmt::format("{}/steps-back-{}.unrecorded", fx_->dir(), n++);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payment_attempts"));
    basket_ = NewServiceWithResolver(Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
    const int status = AsChildTill([&](BasketKeeper& keeper) {
      auto unrecorded = UnrecordedSteps::Open(steps);
      env_.Unrecorded = unrecorded.get();
      ScriptedBus bus;
      bus.Idempotent(books);
      Script gift = c.gift;
      if (c.disk_fills) gift.at_charge = [&] { DiskFull(*env_.Db, true); };
      bus.Subscribe("payment.card.authorize", charged);
      bus.Subscribe("payment.gift.authorize", gift);
      bus.Subscribe("payment.card.refund", c.card_back);
      bus.Subscribe("payment.gift.refund", {.answer = "{}"});
      env_.Bus = &bus;
      Add("item-0", 657);
      TenderAsk t = AsCashier();
      t.Legs = legs;
      auto refused = Tender(t);
      if (refused || !db::IsNoSpace(refused.error())) ::_exit(1);
      if (c.stop) {
        keeper.Flush(*basket_);
        ::_exit(0);
      }
      ::raise(SIGKILL);
    });
    if (c.stop) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    const std::string card_key = fx_->db()
                                     .QueryRow(ctx_, "SELECT idempotency_key FROM payment_attempts WHERE kind = 'card' "
                                                     "AND method = 'card'")
                                     .Get<std::string>()
                                     .value_or("");
    const std::string gift_key = fx_->db()
                                     .QueryRow(ctx_, "SELECT idempotency_key FROM payment_attempts WHERE kind = 'card' "
                                                     "AND method = 'gift'")
                                     .Get<std::string>()
                                     .value_or("");
    ASSERT_FALSE(card_key.empty());
    ASSERT_FALSE(gift_key.empty());

    // The start, the room back: the steps the storage refused are read
    // before the kept sale is taken up.
    if (c.disk_fills) {
      ASSERT_NO_FATAL_FAILURE(DiskFull(fx_->db(), false));
    }
    auto unrecorded = UnrecordedSteps::Open(steps);
    auto kept = heldsales::KeptBasketRepo().Get(ctx_, fx_->db());
    ASSERT_TRUE(kept && *kept) << "the till kept its basket";
    basket_ = NewServiceWithResolver(Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
    basket_->KeepWith(std::make_shared<BasketKeeper>(std::shared_ptr<db::DB>(std::shared_ptr<void>(), &fx_->db())),
                      static_cast<uint64_t>((*kept)->Seq));
    auto took = TakeUpKeptBasket(ctx_, fx_->db(), *basket_, **kept, unrecorded.get());
    ASSERT_TRUE(took) << took.error();
    EXPECT_TRUE(took->Restored);
    EXPECT_FALSE(took->HeldOnPayment) << "no payment of the sale is open: it is free to be paid anew";
    EXPECT_EQ(basket_->TenderLock(), "");
    EXPECT_FALSE(basket_->Basket().HeldPayment);
    unrecorded->WriteDown(ctx_, fx_->db());
    StartSweep sweep;
    sweep.BeginRun(ctx_, fx_->db());
    sweep.Arm();
    ASSERT_TRUE(sweep.Run(ctx_, fx_->db(), basket_.get(), unrecorded.get()));
    auto listed = payments::PaymentAttemptRepo().ListNeedingAttention(ctx_, fx_->db(), clock::Now(), "", 0);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> open;
    for (const auto& a : *listed) open.push_back(a.Key);
    EXPECT_EQ(open, c.listed ? std::vector<std::string>{"reversal:" + card_key} : std::vector<std::string>{})
        << "only a give-back nobody saw end waits for a person";

    bus_ = std::make_shared<ScriptedBus>();
    bus_->Idempotent(books);
    bus_->Subscribe("payment.card.authorize", charged);
    bus_->Subscribe("payment.gift.authorize", charged);
    bus_->Subscribe("payment.card.refund", {.answer = "{}"});
    bus_->Subscribe("payment.gift.refund", {.answer = "{}"});
    env_.Bus = bus_.get();
    if (!listed->empty()) {
      auto back = retryReversal(ctx_, env_, listed->front());
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->Outcome, StepOutcome::kAnswered);
    }
    TenderAsk again = AsCashier();
    again.Legs = legs;
    auto sale = Tender(again);
    ASSERT_TRUE(sale) << sale.error().message();
    for (const auto& call : bus_->Calls()) {
      if (!call.event.ends_with(".authorize")) continue;
      EXPECT_NE(call.id, card_key) << "a key whose money went back is never asked again";
      EXPECT_NE(call.id, gift_key) << "nor one declined or given back";
    }
    const auto card_charges = bus_->Charged("payment.card.authorize");
    EXPECT_EQ(card_charges.size(), 2u) << "charged, given back, and charged for the sale";
    EXPECT_EQ(bus_->Charged("payment.card.refund"), std::vector<std::string>{"reversal:" + card_key})
        << "given back once";
    EXPECT_EQ(bus_->Charged("payment.gift.authorize").size(), c.gift_charged ? 2u : 1u);
    EXPECT_EQ(bus_->Charged("payment.gift.refund"),
              c.gift_charged ? std::vector<std::string>{"reversal:" + gift_key} : std::vector<std::string>{});
    std::string card_ref;
    ASSERT_TRUE(fx_->db()
                    .QueryRow(ctx_, "SELECT COALESCE(trace_id, '') FROM payments WHERE sale_id = ? AND method_id = 'card'",
                              sale->SaleID)
                    .Scan(card_ref));
    EXPECT_EQ(card_ref, "txn-2") << "the sale stands on the charge that stands";
    auto after = payments::PaymentAttemptRepo().ListNeedingAttention(ctx_, fx_->db(), clock::Now(), "", 0);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty()) << "nothing offers to give back the stored sale's money";
  }
}

// A till killed after the card was approved and before the sale was
// stored leaves a charge without a sale: the start lists it to be given back
// ("charged, no sale stored"), and its plug-in gives it back under the key
// it was taken under.
TEST_F(TenderTest, ACardChargedForASaleTheTillNeverStoredIsListedToGiveBackAfterTheStart) {
  const std::string books = fx_->dir() + "/books.jsonl";
  const int status = AsChildTill([&](BasketKeeper&) {
    ScriptedBus bus;
    bus.Idempotent(books);
    bus.Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-{charge}"})"});
    env_.Bus = &bus;
    Add("item-0", 420);
    till_.killed_at_sign = true;
    TenderAsk t = AsCashier();
    t.Legs = {{.Amount = 420, .Method = "card"}};
    (void)Tender(t);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  const std::string key =
      fx_->db().QueryRow(ctx_, "SELECT idempotency_key FROM payment_attempts WHERE kind = 'card'").Get<std::string>().value_or("");

  // The start: the kept sale has no payment open (it is the caller's to
  // park), and the charge is owed back.
  auto kept = heldsales::KeptBasketRepo().Get(ctx_, fx_->db());
  ASSERT_TRUE(kept && *kept);
  basket_ = NewServiceWithResolver(Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
  auto took = TakeUpKeptBasket(ctx_, fx_->db(), *basket_, **kept, nullptr);
  ASSERT_TRUE(took) << took.error();
  EXPECT_TRUE(took->Restored);
  EXPECT_FALSE(took->HeldOnPayment);
  StartSweep sweep;
  sweep.BeginRun(ctx_, fx_->db());
  sweep.Arm();
  ASSERT_TRUE(sweep.Run(ctx_, fx_->db(), basket_.get(), nullptr));
  auto listed = payments::PaymentAttemptRepo().ListNeedingAttention(ctx_, fx_->db(), clock::Now(), "", 0);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const payments::PaymentAttempt owed = listed->front();
  EXPECT_EQ(owed.Key, "reversal:" + key);
  EXPECT_EQ(owed.Kind, payments::kKindReversal);
  EXPECT_EQ(owed.Reason, "no_sale_stored");
  EXPECT_EQ(owed.AmountMinor, 420);

  bus_ = std::make_shared<ScriptedBus>();
  bus_->Idempotent(books);
  bus_->Subscribe("payment.card.refund", {.answer = "{}"});
  env_.Bus = bus_.get();
  auto back = retryReversal(ctx_, env_, owed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Outcome, StepOutcome::kAnswered);
  EXPECT_EQ(bus_->Charged("payment.card.refund"), std::vector<std::string>{"reversal:" + key});
  ASSERT_EQ(bus_->Calls().size(), 1u);
  EXPECT_NE(bus_->Calls()[0].payload.find(R"("transaction_ref":"txn-1")"), std::string::npos) << bus_->Calls()[0].payload;
  auto after = payments::PaymentAttemptRepo().ListNeedingAttention(ctx_, fx_->db(), clock::Now(), "", 0);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty()) << "given back, it is settled";
}

TEST_F(TenderTest, ACardNothingAnswersForNeedsTheCashiersWord) {
  // A card terminal beside the till: no reader, no payment plug-in.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO payment_methods (id, name, type, is_active) VALUES "
                                   "('terminal', 'Terminal', 'card', 1)"));
  Add("item-milk", 210);
  TenderAsk t = AsCashier();
  t.Legs = {{.Amount = 210, .Method = "terminal"}};
  auto refused = Tender(t);
  ASSERT_FALSE(refused);
  const auto* why = As<cardUnconfirmedError>(refused.error());
  ASSERT_NE(why, nullptr) << refused.error().message();
  EXPECT_EQ(why->Method, "terminal");
  EXPECT_EQ(why->Amount, 210);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  t.CardConfirmed = true;
  auto sale = Tender(t);
  ASSERT_TRUE(sale) << sale.error().message();
  EXPECT_TRUE(Events(".authorize").empty()) << "the cashier's word, no plug-in asked";
}

TEST_F(TenderTest, ABasketAbandonedWhileACardIsTakenGetsItsMoneyBack) {
  Add("item-milk", 210);
  bus_->Subscribe("payment.card.authorize", Script{.hold = true});
  bus_->Subscribe("payment.card.refund");
  TenderAsk t = AsCashier();
  t.Legs = {{.Amount = 210, .Method = "card"}};
  ASSERT_TRUE(basket_->TryBeginTender());
  std::thread tender([&] {
    auto sale = TenderBasket(ctx_, Env(), *basket_, t);
    EXPECT_FALSE(sale);
    EXPECT_NE(As<tenderAbandonedError>(sale.error()), nullptr) << sale.error().message();
  });
  bus_->WaitHeld();
  ASSERT_TRUE(basket_->BeginAbandon());
  basket_->ResetBecause(std::string(kAbandonCleared));
  basket_->EndAbandon();
  bus_->Release();
  tender.join();
  basket_->EndTender();
  EXPECT_EQ(Events(".refund").size(), 1u) << "the capture the abandon never saw is given back";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_EQ(till_.asked, (std::vector<std::string>{"gate", "announce"}));
}

}  // namespace
}  // namespace cv::pos
