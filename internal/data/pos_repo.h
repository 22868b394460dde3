#pragma once
// The store of the till's books: sales and their rows, receipt numbers and
// sale status, the sale detail, refund legs, the audit log, shifts,
// registers, stock locations, stock movements and balances, customers,
// promotions, payment methods, the price in force and the resolution of a
// typed or scanned code to a priced sale line.
//
// Writers take an optional transaction right after the context: given one,
// every statement runs in it and commits or rolls back with the caller's work
// (the sale engine always passes its own, so a sale is written whole or not
// at all); given none, each statement commits on its own on the handle.
// Failures come back wrapped with the operation ("insert sale: ..."), never
// logged here; conditions callers act on are the Err values below, found
// with cv::Is through any wrapping.
//
// A POSRepo is a small immutable value over the shared handle, with no cache
// and no lock: make one wherever it is needed; any number may be used from
// any thread at once. All serialisation is the database's single writer.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/catalogtypes/catalogtypes.h"
#include "internal/data/cash_reconciliation.h"
#include "internal/data/code_resolution.h"
#include "internal/data/customers.h"
#include "internal/data/payment_methods.h"
#include "internal/data/promotions.h"
#include "internal/data/registers.h"
#include "internal/data/sale_detail.h"
#include "internal/data/sale_rows.h"
#include "internal/data/shifts.h"
#include "internal/data/stock_levels.h"
#include "internal/data/stock_movements.h"
#include "internal/settings/settings_repo.h"

namespace cv::db {
class DB;
class Tx;
class Querier;
}  // namespace cv::db

namespace cv::data {

struct PaymentFailure;
class repoObservability;

extern const Error ErrSaleNotFound;                   // "sale not found"
extern const Error ErrSaleStatusChangedConcurrently;  // "sale status changed concurrently"
// Closing, or loading for a close, a shift that is not open.
extern const Error ErrShiftNotOpen;  // "shift not found or already closed"
// A refund leg would send back more than its payment took in.
extern const Error ErrRefundExceedsLeg;  // "refund exceeds what is left on the payment leg"

class POSRepo {
 public:
  explicit POSRepo(db::DB& db) : db_(&db), settings_(db) {}

  db::DB& handle() const { return *db_; }
  const settings::SettingsRepo& settings() const { return settings_; }

  // --- Writing a sale --------------------------------------------------------

  // Refuses a missing required field ("insert sale: ReceiptNo is required")
  // before writing anything. The status is "completed".
  Status InsertSale(const Context& ctx, db::Tx* tx, const InsertSaleParams& p) const;
  // The batch writers bind at most 800 values per statement (47 lines, 114
  // modifiers or discounts) and write an empty list as nothing.
  Status InsertSaleLinesBatch(const Context& ctx, db::Tx* tx, std::span<const SaleLineRow> rows) const;
  Status InsertSaleLineModifiersBatch(const Context& ctx, db::Tx* tx,
                                      std::span<const SaleLineModifierRow> rows) const;
  Status InsertSaleDiscountsBatch(const Context& ctx, db::Tx* tx, std::span<const SaleDiscountRow> rows) const;
  // seq is the 0-based position in the list.
  Status InsertSaleCharges(const Context& ctx, db::Tx* tx, std::string_view sale_id,
                           std::span<const SaleCharge> charges) const;
  Status InsertPayment(const Context& ctx, db::Tx* tx, const InsertPaymentParams& p) const;
  Status InsertSaleLink(const Context& ctx, db::Tx* tx, std::string_view link_id, std::string_view sale_id,
                        std::string_view original_sale_id, std::string_view reason) const;
  // outcome is "accepted" or "refused"; an empty id draws a new one.
  Status InsertAgeVerification(const Context& ctx, db::Tx* tx, std::string_view sale_id, std::string_view item_id,
                               std::string_view item_name, std::string_view outcome, std::string_view cashier_id,
                               std::string_view created_at, std::string_view id = {}) const;
  // Which of the items need an ID check. Empty ids are dropped; none left
  // asks nothing.
  Result<std::set<std::string>> AgeRestrictedItemIDs(const Context& ctx, std::span<const std::string> item_ids) const;

  // --- Refund legs -----------------------------------------------------------

  // Records what a return sent back to each leg of the refunded sale; entries
  // without a payment id or a positive amount are skipped. Each leg must be a
  // payment of the refunded sale, and all its recorded refunds together may
  // not exceed what it took in (amount less change): ErrRefundExceedsLeg.
  // Pass the return sale's transaction so the legs commit with it; without
  // one the rows are written in a transaction of their own.
  Status InsertRefundLegRefunds(const Context& ctx, db::Tx* tx, std::string_view original_sale_id,
                                std::string_view return_sale_id, std::span<const RefundLegRefund> legs) const;
  // Payment id -> amount refunded to it; legs never refunded are absent.
  Result<std::map<std::string, int64_t>> RefundedByLeg(const Context& ctx, db::Tx* tx,
                                                       std::string_view sale_id) const;
  // What completed returns of the sale paid back through the method, per-leg
  // rows or not.
  Result<int64_t> RefundedByMethod(const Context& ctx, db::Tx* tx, std::string_view sale_id,
                                   std::string_view method_id) const;

  // --- Receipt numbers -------------------------------------------------------

  // The till's next receipt number: its prefix ("sync.receipt_prefix") and a
  // sequence of at least nine digits from the stored series, which continues
  // above the restore floor and, for a new series, above the highest number
  // already in sales and sales_archive. Draw it in the sale's transaction: a
  // rollback returns the number.
  Result<std::string> NextReceiptNo(const Context& ctx, db::Tx* tx) const;
  // Forgets the stored series of the current prefix, so the next draw seeds
  // again from the numbers issued; for a receipt number that clashed.
  Status ReseedReceiptCounter(const Context& ctx) const;
  // The next order display number ("1", "2", …) of the till's "order"
  // series; like a receipt number, drawn in the sale's transaction.
  Result<std::string> NextDisplayNo(const Context& ctx, db::Tx* tx) const;

  // --- Sale status and provenance ---------------------------------------------

  // ErrSaleNotFound for an unknown id.
  Result<std::string> SaleStatus(const Context& ctx, db::Tx* tx, std::string_view sale_id) const;
  // Compare-and-set: changes the status only while it is still expected;
  // "voided" also stamps the void time and date. ErrSaleNotFound or
  // ErrSaleStatusChangedConcurrently otherwise.
  Status UpdateSaleStatus(const Context& ctx, db::Tx* tx, std::string_view sale_id, std::string_view expected,
                          std::string_view status) const;
  // One "sale"/"payment_failed" audit row on the handle; answers the sale id
  // used (drawn when the failure names none).
  Result<std::string> RecordPaymentFailure(const Context& ctx, const PaymentFailure& f) const;
  Result<bool> SaleExists(const Context& ctx, std::string_view sale_id) const;
  // Stamps a sale replayed from another till with that till and the time it
  // was made there; a sale that already carries both is left untouched.
  Status SetSaleProvenance(const Context& ctx, std::string_view sale_id, std::string_view till_id,
                           std::string_view created_at) const;

  // --- Cash figures of the reports (store layer only) ---------------------------

  // The ids of the payment methods of type "cash".
  Result<std::set<std::string>> cashMethodIDs(const Context& ctx) const;
  // Sets CashSales (cash takings less pay-outs, less cash tips) and
  // TipsHeldOut (cash tips) of rec; on a failure rec is left as it was.
  Status applyCashSales(const Context& ctx, CashReconciliation& rec, std::span<const EODMethod> methods,
                        std::span<const EODTip> tips) const;

  // --- Shifts ----------------------------------------------------------------

  // Run the test and the insert it guards in one transaction; a second open
  // shift of a register is refused by the table as well.
  Result<std::string> FindOpenShiftForRegister(const Context& ctx, db::Tx* tx, std::string_view register_id) const;
  Status InsertShift(const Context& ctx, db::Tx* tx, std::string_view shift_id, std::string_view register_id,
                     int64_t opening_cash, std::string_view cashier_id, std::string_view opened_at) const;
  Result<bool> ShiftOpenExists(const Context& ctx, db::Tx* tx, std::string_view shift_id) const;
  // Nothing when the shift does not exist or is closed.
  Result<std::optional<int64_t>> GetShiftOpeningCash(const Context& ctx, std::string_view shift_id) const;
  // ErrShiftNotOpen unless the shift exists and is open.
  Result<ShiftForClose> LoadShiftForClose(const Context& ctx, db::Tx* tx, std::string_view shift_id) const;
  // Closes the shift only while it is open: ErrShiftNotOpen otherwise, with
  // nothing changed, so a second close never counts a skim twice.
  Status UpdateShiftClose(const Context& ctx, db::Tx* tx, const ShiftClose& c) const;
  // The float left by the register's newest closed shift (its new float, else
  // its counted cash, else 0); nothing when it has none.
  Result<std::optional<int64_t>> LastClosedShiftCarryForward(const Context& ctx, std::string_view register_id) const;
  Result<std::optional<ShiftSummary>> CurrentOpenShift(const Context& ctx) const;
  Result<std::optional<ShiftSummary>> CurrentOpenShiftForRegister(const Context& ctx,
                                                                 std::string_view register_id) const;
  // Newest first; a limit of 0 or less means 20.
  Result<std::vector<ShiftSummary>> ListRecentShifts(const Context& ctx, int limit) const;
  // The window is a register's completed sales from start to end, both
  // inclusive after datetime() normalisation; no end (or an empty one) while
  // the shift is open. Net cash = cash taken less change on sales minus the
  // same on returns.
  Result<int64_t> SumCashPaymentsForShift(const Context& ctx, std::string_view register_id, std::string_view start,
                                          std::optional<std::string_view> end) const;
  Result<int64_t> SumCashTipsForShift(const Context& ctx, std::string_view register_id, std::string_view start,
                                      std::optional<std::string_view> end) const;
  // The "amount" of the shift's "cash_adjustment" audit rows.
  Result<int64_t> SumShiftAdjustments(const Context& ctx, std::string_view shift_id) const;
  Result<ShiftCash> ShiftCashBreakdown(const Context& ctx, std::string_view shift_id, int64_t opening_cash) const;
  // ShiftCashBreakdown's Expected.
  Result<int64_t> ComputeExpectedCash(const Context& ctx, std::string_view shift_id, int64_t opening_cash) const;

  // --- Registers and start-up defaults ----------------------------------------
  // Names pass the single-line rule and are stored trimmed; a taken name is
  // the table's unique-constraint refusal. An empty location id means none.

  // Active registers by name.
  Result<std::vector<Register>> ListRegisters(const Context& ctx) const;
  // Every register by stored name, shown without a retired-in-place suffix.
  Result<std::vector<RegisterAdmin>> ListRegistersForAdmin(const Context& ctx) const;
  Result<std::string> CreateRegister(const Context& ctx, std::string_view name, std::string_view location_id) const;
  // For a name already checked.
  Result<std::string> createRegister(const Context& ctx, std::string_view name, std::string_view location_id) const;
  // A register for a till joining the fleet, under the till's name or the
  // first free "<name> (2)" … "<name> (50)".
  Result<Register> CreateRegisterForEnrolment(const Context& ctx, std::string_view till_name) const;
  Status RenameRegister(const Context& ctx, std::string_view id, std::string_view name) const;
  // Renames only when the name passes the rule, differs and is free; answers
  // whether it did.
  Result<bool> RenameRegisterToFollowTill(const Context& ctx, std::string_view id, std::string_view till_name) const;
  // The register recorded in the till's newest "till_enrolled" audit row; ""
  // when none.
  Result<std::string> EnrolledRegisterID(const Context& ctx, std::string_view till_id) const;
  // Deletes the register only while no sale, shift or no-sale event names it.
  Result<bool> DeleteUnusedEnrolmentRegister(const Context& ctx, std::string_view id) const;
  Status SetRegisterLocation(const Context& ctx, std::string_view id, std::string_view location_id) const;
  // The register's location while it exists and is active.
  Result<std::optional<std::string>> RegisterLocationID(const Context& ctx, std::string_view id) const;
  Status SetRegisterActive(const Context& ctx, std::string_view id, bool active) const;
  // Whether a shift or a sale names the register.
  Result<bool> RegisterInUse(const Context& ctx, std::string_view id) const;
  Result<int64_t> CountActiveRegisters(const Context& ctx) const;
  // A register to record against: the active one with the smallest id; else
  // "reg-default", switched back on when it exists retired, or made under the
  // till's or the shop's name.
  Result<std::string> EnsureRegister(const Context& ctx) const;
  // "till.name", else "store.name" (unless it is the seed "My Store"), else
  // "Default Register".
  Result<std::string> seedRegisterName(const Context& ctx) const;

  // --- Stock locations ---------------------------------------------------------

  // The main location ("loc_main" or one named "Main", active or not), made
  // when neither exists.
  Result<std::string> EnsureStockLocation(const Context& ctx) const;
  // The name is stored as given (callers trim it).
  Result<std::string> CreateStockLocation(const Context& ctx, std::string_view name) const;
  Status RenameStockLocation(const Context& ctx, std::string_view id, std::string_view name) const;
  Status SetStockLocationActive(const Context& ctx, std::string_view id, bool active) const;
  // Whether it holds stock (beyond rounding dust) or an active register draws
  // on it.
  Result<bool> StockLocationInUse(const Context& ctx, std::string_view id) const;
  Result<std::vector<StockLocation>> ListActiveStockLocations(const Context& ctx) const;
  Result<int64_t> CountActiveStockLocations(const Context& ctx) const;
  Result<std::vector<StockLocationAdmin>> ListStockLocationsForAdmin(const Context& ctx) const;

  // --- Stock levels ------------------------------------------------------------

  // What is below its item's reorder level: item rows first, then variant
  // rows, each by item name (variants then by name). An empty location means
  // every location, listing each item-level row (or the item once without
  // one). For a location, an item without a row there but with rows elsewhere
  // is "not stocked here" and listed only while that location exists and
  // stock may not go below zero. Untracked items are never listed; an item
  // with active variants but no item-level row is listed through them.
  Result<std::vector<LowStockItem>> LowStockItemsFor(const Context& ctx, std::string_view location_id,
                                                     bool allow_negative) const;
  // LowStockItemsFor with negative stock not allowed.
  Result<std::vector<LowStockItem>> GetLowStockItems(const Context& ctx, std::string_view location_id) const;

  // --- Payment methods ---------------------------------------------------------

  // For sales and refunds that other tills push: makes sure a payment can
  // name the method. An unknown id becomes a retired placeholder (type
  // "unknown", or "cash" for exactly "cash"), so it is never offered as a
  // tender; the call fails unless the id then exists. Never call it with an id
  // a client typed.
  Status EnsurePaymentMethod(const Context& ctx, std::string_view method_id) const;
  // Active methods by sort order, then id.
  Result<std::vector<PaymentMethod>> ListActivePaymentMethods(const Context& ctx) const;
  // The same without the types "cash" and "unknown".
  Result<std::vector<PaymentMethod>> ListActiveNonCashPaymentMethods(const Context& ctx) const;
  // Active plug-ins by id.
  Result<std::vector<PluginVersionRow>> ListActivePluginVersions(const Context& ctx, db::Tx* tx) const;

  // --- Stock movements and balances -------------------------------------------
  // A movement, its balance change and its audit row ("inventory", the
  // movement's type, {"quantity", "reason", "type"}) share one time and are
  // written together or not at all. A key names exactly one of an item and a
  // variant. Balances may go below zero; whether a shop lets them is the
  // caller's decision (CheckNegativeInventory, CheckSaleStock).

  // Answers the new movement's id. Without a transaction it runs in one of its
  // own, committed before it returns.
  Result<std::string> RecordStockMovement(const Context& ctx, db::Tx* tx, const StockMovementInput& m) const;
  // The same inside a savepoint of the caller's transaction (required): a
  // failed movement leaves nothing of itself and the transaction usable.
  Result<std::string> RecordStockMovementSavepoint(const Context& ctx, db::Tx* tx,
                                                   const StockMovementInput& m) const;
  // Moves a balance without a movement, making the row when there is none.
  Status UpsertInventory(const Context& ctx, db::Tx* tx, const StockKey& key, double change,
                         std::string_view updated_at) const;
  // The balance; nothing when the key has no row.
  Result<std::optional<double>> CurrentQty(const Context& ctx, db::Tx* tx, const StockKey& key) const;
  // The balance, 0 without a row; the key must name a location and one id.
  Result<double> AggregateInventory(const Context& ctx, db::Tx* tx, const StockKey& key) const;
  // Refuses ("insufficient stock for item …") when more is needed than the
  // key holds; needing nothing always passes. Inside a transaction (required),
  // so the balance cannot change before the caller writes.
  Status CheckNegativeInventory(const Context& ctx, db::Tx* tx, const StockKey& key, double needed) const;

  // --- A whole sale's stock, in a few statements --------------------------------
  // The sale engine calls, inside the sale's transaction: CurrentQtyBatch for
  // every line's key, UntrackedByKey for their items and variants,
  // CheckSaleStock (while the shop forbids negative stock) and
  // RecordStockMovementsBatch for the tracked lines with the balances read.

  // Keys listed twice are read once; keys without a row are absent.
  Result<StockQuantities> CurrentQtyBatch(const Context& ctx, db::Tx* tx, std::span<const StockKey> keys) const;
  // true for an item (or a variant of an item) whose stock is not tracked;
  // unknown ids are absent, which callers read as tracked.
  Result<std::map<StockTrackKey, bool>> UntrackedByKey(const Context& ctx, db::Tx* tx,
                                                       std::span<const StockTrackKey> keys) const;
  // The rows RecordStockMovement would write for each movement, except that
  // each key's balance changes once by the sum of its movements and all rows
  // share one time. known (the balances CurrentQtyBatch read in the same
  // transaction, may be null) sends keys without a row straight to the
  // insert. Answers the new ids in input order; never commits or rolls back.
  Result<std::vector<std::string>> RecordStockMovementsBatch(const Context& ctx, db::Tx* tx,
                                                             std::span<const StockMovementInput> moves,
                                                             const StockQuantities* known) const;

  // --- Customers -----------------------------------------------------------------
  // A customer with an empty name is an erased-customer shell: never found.

  // By folded name, or phone or e-mail as a plain substring; by name; a limit
  // outside 1 to 100 means 25. A blank query lists the first customers.
  Result<std::vector<CustomerSummary>> SearchCustomers(const Context& ctx, std::string_view query, int limit) const;
  // By folded name or phone; a blank query answers nothing.
  Result<std::vector<CustomerPick>> SearchCustomersForPicker(const Context& ctx, std::string_view query,
                                                             int limit) const;
  // The customer a typed or scanned code names: id or loyalty number (ASCII
  // case ignored) or the phone exactly. Never fails: an error reads as none.
  std::optional<CustomerMatch> LookupCustomer(const Context& ctx, std::string_view code) const;
  // Removes the customer and every link to them in one transaction: sales
  // and archived sales lose the customer, their promotions are switched off,
  // held sales forget them, the erasure is recorded against later imports,
  // and one "customer"/"customer_erased" audit row is written (blocked_actor
  // for a step-up approval, else empty). false, with nothing changed, for an
  // unknown id.
  Result<bool> EraseCustomer(const Context& ctx, std::string_view customer_id, std::string_view actor_id,
                             std::string_view blocked_actor_id) const;

  // --- Promotions -----------------------------------------------------------------
  // Codes are stored trimmed and compared exactly.

  // A usable promotion now for the basket's customer (empty for none): active,
  // within its window, for nobody or for that customer, with a value above 0.
  // Never fails: an error reads as none.
  std::optional<ActivePromotion> FindActivePromo(const Context& ctx, std::string_view customer_id,
                                                 std::string_view code) const;
  // ErrPromotionCodeAlreadyExists, ErrPromotionCustomerNotFound.
  Status CreatePromotion(const Context& ctx, std::string_view code, const PromotionInput& in) const;
  // Answers the fields it changed; never changes is_active. ErrPromotionNotFound,
  // ErrPromotionCustomerNotFound.
  Result<PromotionChanges> UpdatePromotion(const Context& ctx, std::string_view code,
                                           const PromotionInput& in) const;
  Status SetPromotionActive(const Context& ctx, std::string_view code, bool active) const;
  // Active first, then by code.
  Result<std::vector<PromotionAdmin>> ListPromotionsForAdmin(const Context& ctx) const;

  // --- Sale detail ------------------------------------------------------------
  // Reads only, each statement on the handle. Nothing (no error) for a sale
  // that does not exist.

  Result<std::optional<SaleDetail>> GetSaleDetail(const Context& ctx, std::string_view receipt_no) const;
  Result<std::optional<SaleDetail>> GetSaleDetailByID(const Context& ctx, std::string_view sale_id) const;
  Result<std::optional<data::SaleProvenance>> SaleProvenance(const Context& ctx, std::string_view sale_id) const;
  // Nothing for a missing sale or a null or blank time; the offset is the
  // stored one.
  Result<std::optional<ParsedTime>> SaleCompletedAt(const Context& ctx, std::string_view sale_id) const;
  // A missing sale is db::ErrNoRows.
  Result<SaleHeadline> SaleTotals(const Context& ctx, std::string_view sale_id) const;
  // The sale's stored lines in line order (none for an unknown sale), each
  // with the location its first stock movement drew on.
  Result<std::vector<SaleLineSnapshot>> ListSaleLineSnapshots(const Context& ctx, std::string_view sale_id) const;

  // --- Price in force and price history ----------------------------------------

  // The price in force now of the variant or the item (exactly one id): its
  // history row in force, else its stored price while it is active.
  Result<int64_t> ResolveCurrentPrice(const Context& ctx, std::string_view item_id,
                                      std::string_view variant_id) const;
  // A dated price change in a transaction of its own: the open rows that have
  // begun by start end at start, and a new open row starts there.
  Status AppendPriceHistoryItem(const Context& ctx, std::string_view item_id, int64_t price, Time start) const;
  Status AppendPriceHistoryVariant(const Context& ctx, std::string_view variant_id, int64_t price,
                                   Time start) const;

  // --- Code to sale line ---------------------------------------------------------
  // A code becomes a priced line by the first of: a barcode (variant before
  // item, the decoded key before the full code), a quick button, "item:<id>",
  // an item or variant SKU and, in the non-exact forms only, a name fragment.
  // The resolution never fails: a look-up that fails counts as no match. The
  // caller applies an embedded price or weight from the decoded barcode.

  std::optional<ShortcutLine> ResolveShortcutLine(const Context& ctx, std::string_view code) const;
  std::optional<ResolvedLine> ResolveShortcutLineDecoded(const Context& ctx, std::string_view code) const;
  // Without the name match: for codes from a scanner or a camera.
  std::optional<ResolvedLine> ResolveShortcutLineDecodedExact(const Context& ctx, std::string_view code) const;
  // The barcode step alone, against the given symbologies; the decoded code
  // comes back even when no catalogue row carries it.
  ScannedLine ResolveScanLine(const Context& ctx, std::string_view code, std::span<const std::string> enabled) const;
  // What else a scanned code could be; a code may be several kinds at once.
  Result<ScanKinds> ScanCodeKinds(const Context& ctx, std::string_view code, std::string_view customer_id) const;
  // Active items whose name, SKU or a barcode contains the query, by name; a
  // limit of 0 or less means 20, a negative offset 0.
  Result<std::vector<catalogtypes::ItemInput>> SearchActiveItems(const Context& ctx, std::string_view query,
                                                                int offset, int limit) const;
  Result<catalogtypes::VariantInput> LookupActiveVariant(const Context& ctx, std::string_view variant_id) const;
  // Active items whose folded name, SKU or a barcode contains the query, by
  // name; a limit of 0 or less means 10.
  Result<std::vector<ShortcutSearchResult>> SearchItemsForShortcuts(const Context& ctx, std::string_view query,
                                                                    int offset, int limit) const;

 private:
  // The transaction when one is given, else the handle.
  db::Querier& on(db::Tx* tx) const;
  // The newest open shift, of one register when one is given.
  Result<std::optional<ShiftSummary>> currentOpenShift(const Context& ctx, std::optional<std::string_view> register_id,
                                                       std::string_view context) const;
  Result<int64_t> sumShiftWindow(const Context& ctx, std::string_view expr, std::string_view register_id,
                                 std::string_view start, std::optional<std::string_view> end,
                                 std::string_view context) const;
  std::optional<ResolvedLine> resolveShortcutLineDecoded(const Context& ctx, std::string_view code,
                                                          bool allow_name) const;

  db::DB* db_;
  settings::SettingsRepo settings_;
};

inline POSRepo NewPOSRepo(db::DB& db) { return POSRepo(db); }

// The books' observability value (component "pos").
const repoObservability& posObs();

}  // namespace cv::data
