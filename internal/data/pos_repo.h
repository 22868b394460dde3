#pragma once
// The store of the till's books: sales and their rows, receipt numbers and
// sale status, refund legs, the audit log, shifts, registers, stock locations
// and payment methods.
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
#include "internal/data/audit_log.h"
#include "internal/data/cash_reconciliation.h"
#include "internal/data/payment_methods.h"
#include "internal/data/registers.h"
#include "internal/data/sale_rows.h"
#include "internal/data/settings_repo.h"
#include "internal/data/shifts.h"

namespace cv::db {
class DB;
class Tx;
class Querier;
}  // namespace cv::db

namespace cv::data {

struct PaymentFailure;

extern const Error ErrSaleNotFound;                   // "sale not found"
extern const Error ErrSaleStatusChangedConcurrently;  // "sale status changed concurrently"
// Closing, or loading for a close, a shift that is not open.
extern const Error ErrShiftNotOpen;  // "shift not found or already closed"
// A refund leg would send back more than its payment took in.
extern const Error ErrRefundExceedsLeg;  // "refund exceeds what is left on the payment leg"

// The audit export carries at most this many rows.
inline constexpr int kAuditExportCeiling = 10000;

class POSRepo {
 public:
  explicit POSRepo(db::DB& db) : db_(&db), settings_(db) {}

  db::DB& handle() const { return *db_; }
  const SettingsRepo& settings() const { return settings_; }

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

  // --- Audit log -------------------------------------------------------------

  // One row: details as compact JSON (a null value gives "null", a value that
  // cannot be encoded an empty text), an empty actor as NULL, created_at as
  // given (RFC 3339 UTC), a new id unless one is given.
  Status InsertAudit(const Context& ctx, db::Tx* tx, std::string_view actor_id, std::string_view entity_type,
                     std::string_view entity_id, std::string_view action, const nlohmann::json& details,
                     std::string_view created_at, std::string_view id = {}) const;
  // For an action approved by step-up elevation: actor_id is the approver,
  // blocked_actor_id the signed-in user whose own rights did not allow it.
  Status InsertAuditElevated(const Context& ctx, db::Tx* tx, std::string_view actor_id,
                             std::string_view blocked_actor_id, std::string_view entity_type,
                             std::string_view entity_id, std::string_view action, const nlohmann::json& details,
                             std::string_view created_at, std::string_view id = {}) const;
  // The writer behind both, for the store layer itself.
  Status insertAudit(const Context& ctx, db::Tx* tx, std::string_view actor_id, std::string_view blocked_actor_id,
                     std::string_view entity_type, std::string_view entity_id, std::string_view action,
                     const nlohmann::json& details, std::string_view created_at, std::string_view id) const;
  Result<bool> HasAuditEntry(const Context& ctx, std::string_view entity_type, std::string_view entity_id,
                             std::string_view action) const;
  // Distinct entity ids with one of the actions since the time, leaving out
  // those that also carry a "fiscal_signing_resolved" row.
  Result<int64_t> CountUnresolvedAuditActionsSince(const Context& ctx, std::string_view entity_type,
                                                   std::span<const std::string> actions, Time since) const;
  // Newest first.
  Result<std::vector<AuditEntry>> ListAudit(const Context& ctx, const AuditFilters& f) const;
  // Like ListAudit without paging, at most kAuditExportCeiling rows.
  Result<AuditExport> ListAuditForExport(const Context& ctx, const AuditFilters& f) const;
  Result<AuditExport> listAuditForExportWithCeiling(const Context& ctx, int ceiling, const AuditFilters& f) const;
  // In byte order.
  Result<std::vector<std::string>> DistinctAuditEntityTypes(const Context& ctx) const;
  // Rows per (actor, entity type, action) from 00:00 UTC of the date `days`
  // days ago, largest groups first, at most limit groups.
  Result<std::vector<AuditActionCount>> AuditActionSummary(const Context& ctx, int days, int limit) const;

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
  // The active user with the smallest id; else a new "cashier-default".
  Result<std::string> EnsureUser(const Context& ctx) const;
  Result<std::optional<std::string>> LookupUserRole(const Context& ctx, std::string_view user_id) const;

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

 private:
  // The transaction when one is given, else the handle.
  db::Querier& on(db::Tx* tx) const;
  // The newest open shift, of one register when one is given.
  Result<std::optional<ShiftSummary>> currentOpenShift(const Context& ctx, std::optional<std::string_view> register_id,
                                                       std::string_view context) const;
  Result<int64_t> sumShiftWindow(const Context& ctx, std::string_view expr, std::string_view register_id,
                                 std::string_view start, std::optional<std::string_view> end,
                                 std::string_view context) const;

  db::DB* db_;
  SettingsRepo settings_;
};

inline POSRepo NewPOSRepo(db::DB& db) { return POSRepo(db); }

}  // namespace cv::data
