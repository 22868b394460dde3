#pragma once
// The tender: a basket completed as a sale. The engine checks what refuses a
// sale before any money moves (the discount right, age checks, gift-voucher
// lines, tax rates, line discounts, the register, cashier and customer named,
// stock), chooses the legs (a leg without an amount pays what is due, none at
// all is cash), and takes the legs through the fiscal gate, the tap-to-pay
// gate, the card readers and the payment plug-ins, fiscal signing and the
// main till's voucher reservations to CompleteSale, which stores the sale
// with everything the tender records of it (its events, its tracking token,
// an override of the fiscal gate) in one commit; then it tells the rest of
// the till. Until the sale is committed, every card payment this tender took
// is given back on the way out, unless a leg's outcome is unknown: the basket
// is then locked on the tender instead.
//
// What the engine needs of the till around it (the shop's settings, the main
// till, fiscal signing, what follows a stored sale) it takes as the declared
// interfaces below, which the page layer implements; the caller holds the
// basket's tender lock (Service::TryBeginTender). Stateless otherwise.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/fiscal/device_evidence.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/payment_env.h"
#include "internal/pos/pending_tender.h"
#include "internal/pos/sales.h"
#include "internal/pos/stock_short.h"

namespace cv::sales {
struct SaleDetail;
}

namespace cv::pos {

class Service;

// The shop as a tender reads it when it starts.
struct TenderShop {
  std::string Currency;
  bool TaxInclusive = false;
  int64_t ServiceChargeRateBP = 0;
  bool ChargesForbidden = false;  // the shop's country forbids service charges
  bool AllowNegativeInventory = false;
  // This till follows a main till: the main till's books decide stock, and
  // voucher top-ups are forced.
  bool FollowsMainTill = false;
  // The shop's receipts offer the customer their order's tracking: every
  // sale is stored with its tracking token.
  bool TracksOrders = false;
};

// A till that follows a main till could not have the main till decide a
// refund or a void: it could not be reached, this till holds no bearer for
// it or the main till refused the one it holds (it must join again), or its
// answer could not be read. What other tills gave back of the sale cannot
// be known here, so nothing is paid back.
extern const Error ErrRefundUnconfirmed;  // "the main till could not confirm what is left to refund"
extern const Error ErrVoidUnconfirmed;    // "the main till could not confirm that nothing of the sale was refunded"
// The main till answered a refund's or a void's hold and took none: it no
// longer accepts this till's bearer (the till must join it again), or it
// refused or failed the hold for a reason that is not about the sale. Not
// an outage, and never told as one; nothing is paid back or voided.
extern const Error ErrMainTillRefusesTill;  // "the main till does not accept this till's bearer"
extern const Error ErrMainTillRefusedHold;  // "the main till refused the hold"
// A refusal of that kind because the main till takes this till for a
// satellite (it reported itself one), which gives no refunds and voids
// nothing: a manager changes its role there. Wraps ErrMainTillRefusedHold.
extern const Error ErrMainTillTakesTillForSatellite;  // "the main till takes this till for a satellite"

// The main till as a tender, a refund and a void reach it: the one place
// that asks it what only it can decide for the shop. On a main or single
// till each call answers at once as this till's own books decide. Safe from
// any thread.
class MainTill {
 public:
  virtual ~MainTill() = default;
  struct VoucherHold {
    bool Handled = false;  // the main till reserved it: the local balance is not tested again
  };
  // Reserves the amount of the voucher for the sale on the main till, on the
  // word of the cashier actor_id; a refusal there, or a main till that
  // cannot decide, is the error.
  virtual Result<VoucherHold> ReserveVoucher(const Context& ctx, std::string_view voucher_id, int64_t amount_minor,
                                             std::string_view sale_id, std::string_view actor_id) = 0;
  // The sale was not stored: gives the reservation back.
  virtual void ReleaseVoucher(const Context& ctx, std::string_view voucher_id, std::string_view sale_id,
                              std::string_view actor_id) = 0;
  // The sale is stored: its reservations stand.
  virtual void KeepVoucherReservations(const Context& ctx, std::string_view sale_id) = 0;
  // The basket's table is free again, here and on the main till.
  virtual void ReleaseTable(const Context& ctx, std::string_view table_id) = 0;

  // Holds the return in (its SaleID the hold's id, its OriginalSaleID the
  // sale) paying back total with tax in it or on top before any of its
  // money goes out, where every till's refunds of the sale are counted: in
  // this till's own books, and on the main till where this till follows one
  // (unless no push of this till ever carried the sale). The holding books'
  // refusals come back as ErrReturnExceedsSale, ErrReturnExceedsMethod,
  // ErrReturnOfUncompletedSale (ErrSaleBeingVoided too while a till is
  // voiding the sale), ErrReturnChangedMeanwhile or
  // ErrHoldOfAnotherTillsSale; a main till that cannot decide as
  // ErrRefundUnconfirmed (whatever it may hold is given up); one that
  // answered and held nothing as ErrMainTillRefusesTill or
  // ErrMainTillRefusedHold.
  virtual Status HoldRefund(const Context& ctx, const SaleInput& in, int64_t total, int64_t tax) = 0;
  // The refund paid nothing out: its hold is given up, here at once and on
  // the main till as soon as it answers. A return stored under the id keeps
  // it. Never fails.
  virtual void ReleaseRefund(const Context& ctx, std::string_view id) = 0;
  // Before a void of the completed sale on a till that follows a main till:
  // the void held there, against every till's refunds of the sale (nothing
  // to hold on a main or single till). Refusals: ErrSaleHasRefunds,
  // ErrSaleStatusTransition, ErrSaleBeingVoided, ErrHoldOfAnotherTillsSale,
  // ErrMainTillRefusesTill, ErrMainTillRefusedHold; a main till that cannot
  // decide: ErrVoidUnconfirmed.
  virtual Status HoldVoid(const Context& ctx, std::string_view sale_id) = 0;
  // The void did not happen: its hold is given up. Never fails.
  virtual void ReleaseVoid(const Context& ctx, std::string_view sale_id) = 0;
};

// Fiscal signing as a tender meets it. Safe from any thread.
class FiscalSigning {
 public:
  virtual ~FiscalSigning() = default;
  // What the fiscal gate decided for a sale now.
  struct Pass {
    // The shop records the fiscal payment device's receipt with every sale:
    // a leg must pay through it (method "okc").
    bool DeviceLegRequired = false;
    // An owner's override lets the sale through unsigned.
    bool Override = false;
    Time OverrideUntil{};
    std::string OverrideReason;
    std::string OverrideActor;
  };
  // The gate's decision; a refusal is the error, which the caller shows.
  virtual Result<Pass> Gate(const Context& ctx) = 0;
  // Announces the sale to the signer before any card is charged; returns at
  // once. May give the sale its id.
  virtual void Announce(const Context& ctx, SaleInput& in) = 0;
  // One sale's signature: asked just before the sale is stored.
  class Signature {
   public:
    virtual ~Signature() = default;
    // The signer refused to sign the sale as presented.
    virtual bool CannotSign() const = 0;
    // What the signer and the fiscal payment device said, kept with the
    // stored sale; never fails it.
    virtual void Record(const Context& ctx, std::string_view sale_id, std::string_view actor,
                        const std::optional<fiscal::DeviceEvidence>& device) = 0;
  };
  // Asks the signer to sign the sale; may give the sale its id.
  virtual std::unique_ptr<Signature> Sign(const Context& ctx, SaleInput& in) = 0;
};

// What the rest of the till hears once a sale is stored. Never fails.
class SaleAftermath {
 public:
  virtual ~SaleAftermath() = default;
  struct StoredSale {
    std::string SaleID;
    std::string ReceiptNo;
    std::string Actor;
    std::string CustomerLocale;
    // The stored sale as the events read it; none when it could not be read.
    std::shared_ptr<const sales::SaleDetail> Detail;
    // The basket's lines as they stood before the sale cleared it.
    std::vector<BasketLine> BasketLines;
  };
  virtual void SaleStored(const Context& ctx, const StoredSale& sale) = 0;
  // Whether SaleStored reads the sale's Detail. Where it does not (and no
  // plug-in hears the sale), the stored sale is not read back for it.
  virtual bool WantsStoredDetail() const { return true; }
};

// Everything a tender reaches. A value the caller fills for one tender; it
// owns nothing and every interface is required.
struct TenderEnv {
  PaymentEnv Payments;
  TenderShop Shop;
  MainTill* Main = nullptr;
  FiscalSigning* Fiscal = nullptr;
  SaleAftermath* After = nullptr;
};

// What the person asking may do; asked only when the tender needs it.
class TenderRights {
 public:
  virtual ~TenderRights() = default;
  virtual bool May(std::string_view action) const = 0;
};

// One payment leg as the caller asked for it. Its amounts are refused beyond
// money::kMaxAmountMinor (or below 0) with the field named; an amount of 0
// pays what the legs with amounts leave of the sale, with the tip on top. The
// cash legs are taken after every other way to pay, whatever their place in
// the ask: cash above what is left is change; any other way to pay is refused
// above it.
struct TenderLegAsked {
  int64_t Amount = 0;
  std::string Method;
  std::string Currency;  // "" for the shop's
  std::string Reference;
  int64_t Change = 0;
  int64_t Tip = 0;
  std::string VoucherID;
  std::string Reader;
};

// The single leg a form post carries: no change, no tip, the shop's currency.
struct FormLegAsked {
  std::string Method;  // "" for none: the sale is paid in cash
  int64_t Amount = 0;  // 0: what is due
  std::string VoucherID;
  std::string Reader;
};

// What the person at the till asked: complete this basket with these legs,
// as this person on this register.
struct TenderAsk {
  std::vector<TenderLegAsked> Legs;
  std::optional<FormLegAsked> Form;  // used when Legs holds no leg with a method and an amount
  size_t VoucherIssues = 0;          // vouchers asked for beside the basket's lines; any is refused
  int64_t Discount = 0;              // 0 keeps the basket's own
  std::string RegisterID;            // "" for this till's
  std::string CashierID;             // "" for the actor
  std::string CustomerID;            // "" for the basket's
  std::optional<bool> AllowNegativeInventory;
  std::string Note;
  bool Offline = false;
  // The cashier has seen the customer pay the card legs on a terminal the
  // till does not hear from (no reader, no payment plug-in).
  bool CardConfirmed = false;
  std::string ActorID;
  const TenderRights* Rights = nullptr;  // none: the actor may do nothing that needs a right
  // Rights given before, beside Rights: the tender a basket is locked on,
  // asked again, keeps those its first press was allowed (TenderRecord).
  std::vector<std::string> Granted;
};

// Why a tender was refused before any money moved; carried as the detail of
// the error TenderBasket returns.
struct TenderRefusal {
  enum class Kind {
    kBadRequest,            // Text is the answer: "invalid register", ...; with a Key, that text in
                            // the caller's words

    kDiscountNotPermitted,  // a raised discount without the right
    kBasket,                // the basket cannot be sold as it is: Key (with Arg) says why
    kEmptyBasket,           // nothing to sell: the basket has no line (a screen that outlived a
                            // restart, whose sale was parked, asks so)
    kStockShort,            // the goods of Short need more than their stock
    kUnavailable,           // a store could not be read or written; logged already
  };
  Kind kind = Kind::kUnavailable;
  std::string Text;
  std::string Key;
  std::string Arg;
  std::string AgeCheckLineKey;  // the line whose age check the screen opens
  // Which refusal of the basket, for a caller that reads codes: "age_check_required", ...
  std::string Code;
  std::vector<StockShortItem> Short;
  bool MaySellAnyway = false;       // the actor may sell beyond stock (AllowNegativeInventory)
  std::vector<std::string> WhoCan;  // otherwise the people who may
  // A leg above what is left to pay (Key "pos.toast.leg_above_due"): its
  // method and what was left, in minor units.
  std::string Method;
  int64_t Amount = 0;
};

// A stored sale and what its receipt shows of the basket before it was reset.
struct TenderedSale {
  std::string SaleID;
  SaleInput In;                   // as the tender left it
  std::vector<PaymentInput> Legs;  // as the tender left them
  std::vector<bool> Weighed;       // per sale line
  int64_t DiscountAsked = 0;
  int64_t DiscountBefore = 0;
  std::string DiscountType;
  int64_t DiscountRaw = 0;
  std::string TableLabel;
  std::string CustomerLocale;
};

// The tender a basket is locked on (Service::LockedTender), or the one last
// asked of its sale (Service::TenderAsked), asked again as its first press
// asked it: every leg as it was settled, with its voucher, tip,
// change, reference and reader, so that each is asked under the key it was
// asked under before, and the discount, note, register, cashier and
// customer asked, the stock choice and the rights that press was allowed for
// them, so that the sale stores what the first press would have. The person
// asking again is the caller's to set (ActorID, Rights). No legs for an empty
// record.
TenderAsk TenderAskAgain(const TenderRecord& locked);

// Completes the basket. A refusal before any money moved is an error with a
// TenderRefusal detail; any other error is CompleteTender's.
Result<TenderedSale> TenderBasket(const Context& ctx, const TenderEnv& env, Service& basket, const TenderAsk& ask);

// A sale whose basket checks have passed (the tender's, or the self-order
// checkout's), as CompleteTender takes it.
struct CheckedSale {
  SaleInput* In = nullptr;
  std::string Actor;  // the signed-in user, "system", or "kiosk" for self-order
  // The cashier confirmed the card legs that nothing answers for
  // (cardUnconfirmedError); without it such a leg refuses the tender.
  bool CardConfirmed = false;
  // What the ask carried beside its legs, for the record of the tender a
  // payment of open outcome locks the basket on (TenderBasket fills it; a
  // self-order checkout asks nothing beside its legs).
  TenderRecord Asked;
};

// The legs' way to a stored sale: the sale id once it is stored, else the
// error whose kind tells the answer (tender_errors.h, cardReaderError,
// tapStartFailedError). legs are amended in place (tips, references,
// terminal ids, tip recipients).
Result<std::string> CompleteTender(const Context& ctx, const TenderEnv& env, Service& basket,
                                   std::vector<PaymentInput>& legs, const CheckedSale& sale);

}  // namespace cv::pos
