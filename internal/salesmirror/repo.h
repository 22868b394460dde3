#pragma once
// The sales copy: the main till's change log of its sales and day closes
// (written by triggers), the position each following till acknowledged, the
// records built from the log for the followers, the day closes of the other
// tills, and on a following till the copy itself with its cursor. The copy
// tables are read by nothing that counts sales, so a copied sale can never be
// counted twice. SalesMirrorRepo holds only the database handle; safe from
// any thread (a page apply takes the write lock for its transaction).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/void_holds_repo.h"

namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db

namespace cv::salesmirror {

using OptText = std::optional<std::string>;

struct MirrorLineModifier {
  std::string ID;
  OptText GroupID, OptionID;
  std::string GroupNameSnapshot, OptionNameSnapshot;
  int64_t PriceDeltaMinor = 0;
  bool operator==(const MirrorLineModifier&) const = default;
};

struct MirrorSaleLine {
  std::string ID;
  int64_t LineNo = 0;
  OptText ItemID, VariantID;
  std::string NameSnapshot;
  OptText SKUSnapshot, BarcodeSnapshot;
  double Quantity = 0;
  int64_t UnitPrice = 0, LineDiscount = 0, TaxRateBP = 0, TaxAmount = 0, TotalBeforeTax = 0, TotalAfterTax = 0;
  std::string OrderType;
  OptText RefundOfLineID;
  std::vector<MirrorLineModifier> Modifiers;
  bool operator==(const MirrorSaleLine&) const = default;
};

struct MirrorPayment {
  std::string ID, MethodID;
  int64_t Amount = 0;
  std::string Currency;
  int64_t ChangeGiven = 0, TipAmount = 0;
  std::string TipRecipient, PaidAt, LocalDate;
  OptText VoucherID, Reference, MaskedPAN, AuthCode, TerminalID, TraceID;
  bool operator==(const MirrorPayment&) const = default;
};

struct MirrorSaleCharge {
  int64_t Seq = 0;
  std::string Key, Label;
  int64_t AmountMinor = 0, TaxBasisBP = 0;
  std::string Base;
  bool operator==(const MirrorSaleCharge&) const = default;
};

// One rate of the bands the sale was priced with.
struct MirrorTaxBand {
  int64_t RateBP = 0, Net = 0, Tax = 0, Gross = 0;
  bool operator==(const MirrorTaxBand&) const = default;
};

struct MirrorSaleDiscount {
  std::string ID;
  OptText LineID;
  std::string Type;
  int64_t Value = 0, Amount = 0;
  OptText Reason;
  bool operator==(const MirrorSaleDiscount&) const = default;
};

struct MirrorSaleLink {
  std::string ID, OriginalSaleID;
  OptText Reason;
  bool operator==(const MirrorSaleLink&) const = default;
};

struct MirrorSale {
  std::string ID, OriginTillID, OriginTillName, ReceiptNo;
  OptText DisplayNo;
  std::string Status, SaleType, TenderType, OrderType;
  OptText RegisterID, CashierID, CustomerID, TableID;
  std::string Currency;
  int64_t Subtotal = 0, DiscountTotal = 0, TaxTotal = 0, Total = 0, Rounding = 0, ServiceChargeAmount = 0,
          ServiceChargeTaxBasisBP = 0, VoucherIssueTotal = 0;
  OptText Note;
  bool Offline = false;
  std::string CreatedAt;
  OptText CompletedAt, VoidedAt;
  std::string LocalDate;
  OptText VoidedLocalDate;
  std::vector<MirrorSaleLine> Lines;
  std::vector<MirrorPayment> Payments;
  std::vector<MirrorSaleCharge> Charges;
  std::vector<MirrorSaleDiscount> Discounts;
  std::vector<MirrorSaleLink> Links;
  // None for a sale stored before sales kept their bands.
  std::vector<MirrorTaxBand> TaxBands;
  // What the main till holds back of the sale for the refunds and the void
  // that tills are making of it, so that a till promoted after it died holds
  // them back too. Holds in the order they were taken, each with the till
  // that took it (the main till's own under its id) and neither a sale nor a
  // place of the main till's order; the void's hold (its till and time, no
  // sale), when a till is voiding it.
  std::vector<sales::RefundHold> RefundHolds;
  std::optional<sales::VoidHold> VoidHold;
  bool operator==(const MirrorSale&) const = default;
};

// The reduced sale sent to the till that made it: that till holds the whole
// sale; it learns the main till's completion time and local date, and what
// the main till holds back of it for other tills' refunds and voids.
MirrorSale OwnSaleStub(const MirrorSale& s);

struct MirrorClose {
  std::string ID, OriginTillID, OriginTillName, Kind, Period;
  std::optional<int64_t> ZNumber, PrevZNumber;
  OptText PrevClosedAt, FirstReceipt, LastReceipt;
  std::string ContentJSON, CreatedAt;
  bool operator==(const MirrorClose&) const = default;
};

struct MirrorRecord {
  int64_t Seq = 0;
  std::string Op;  // "sale" or "close"
  std::optional<MirrorSale> Sale;
  std::optional<MirrorClose> Close;
  std::string ID;  // gone records only
  bool Gone = false;
};

// One record as the pages carry it; a page's "records" is these joined.
std::string MirrorRecordJSON(const MirrorRecord& r);
std::string MirrorCloseJSON(const MirrorClose& c);

// A page as the main till answers it (the envelope's "data").
struct MirrorPage {
  int FeedVersion = 0;
  std::string Epoch, MainTillID;
  int64_t FromSeq = 0, ToSeq = 0, HeadSeq = 0, Horizon = 0;  // feed pages
  int64_t ResumeSeq = 0;                                     // state pages
  std::string NextCursor;
  bool More = false;
  std::vector<MirrorRecord> Records;
};
// Reads the "data" object of a feed or state page. Records that cannot be
// read as records keep their place with an empty op, so the apply rejects
// and counts them.
Result<MirrorPage> ParseMirrorPage(std::string_view data_json);
// A JSON array of closes (the day-close push); origin fields are ignored.
Result<std::vector<MirrorClose>> ParseMirrorCloses(std::string_view json_array);
std::string MirrorClosesJSON(const std::vector<MirrorClose>& closes);

struct MirrorLogEntry {
  int64_t Seq = 0;
  std::string Op, RefID, OriginTillID, LoggedAt;
  bool operator==(const MirrorLogEntry&) const = default;
};

struct MirrorAck {
  std::string TillID, Epoch;
  int64_t AckedSeq = 0;
  std::string AckedAt;
};

struct MirrorPeerCloseKey {
  std::string TillID, ID;
  auto operator<=>(const MirrorPeerCloseKey&) const = default;
};

struct PruneResult {
  int64_t Floor = 0;
  int64_t Deleted = 0;
  std::vector<std::string> CutOff;
};

struct StateSales {
  std::vector<std::string> IDs, LocalDates;
  std::vector<int64_t> RowIDs;
  std::vector<bool> Own;
};
struct StateCloses {
  std::vector<std::string> IDs, CreatedAts;
};
struct StatePeerCloses {
  std::vector<MirrorPeerCloseKey> Keys;
  std::vector<std::string> CreatedAts;
  std::vector<int64_t> RowIDs;
};

struct MirrorState {
  std::string Epoch;
  int64_t Cursor = 0, Horizon = 0;
  std::string MainTillID, LastApplyAt;
  int64_t Rejected = 0;
  std::string PausedReason, ResyncEpoch;
  int64_t ResyncResumeSeq = 0;
  std::string ResyncCursor;
};

struct MirrorApplyOptions {
  std::string OwnTillID;
  std::string WindowStart;  // YYYY-MM-DD; sales dated before it are not copied
  Time ApplyTime{};
  // The main till sent this till's own sales whole (it asked so after a
  // restore): those its books lack are copied as another till's would be.
  bool OwnWhole = false;
};

struct MirrorStatePage {
  std::string Epoch, MainTillID;
  int64_t ResumeSeq = 0;
  std::string NextCursor;
  bool More = false;
  std::vector<MirrorRecord> Records;
  MirrorApplyOptions Options;
};

// The size of the copy, read in one query.
struct MirrorCopyStats {
  int64_t Sales = 0, Lines = 0, Payments = 0, Closes = 0, CloseBytes = 0;
  std::string OldestLocalDate;  // "" without a copied sale
  // Rows by their usual size on disk, the closes' reports by their length.
  int64_t BytesEstimate() const { return 600 * Sales + 260 * Lines + 200 * Payments + 300 * Closes + CloseBytes; }
};

// Why a copied sale stays in the copy rather than in this till's books.
enum class AdoptRefusal {
  kSaleNotHeld,       // a return of a sale these books do not hold (yet)
  kLineNotHeld,       // a return of goods its sale here has no line of
  kReceiptTaken,      // another sale here has its receipt number
  kUnknownReference,  // an item, staff member, customer, register or table these books lack
};
struct RefusedSale {
  std::string ID, ReceiptNo, SaleType;
  AdoptRefusal Why = AdoptRefusal::kUnknownReference;
  bool operator==(const RefusedSale&) const = default;
};

struct AdoptCounts {
  int64_t Adopted = 0, Failed = 0, Voided = 0;
  // The refund and void holds of the copy taken into these books: those of
  // refunds and voids still in the making, and those of returns already
  // made (stored here or in the copy), kept with them as the order of their
  // sale's parts.
  int64_t HoldsCarried = 0;
  int64_t HoldsOfMadeReturns = 0;
  std::vector<RefusedSale> Refused;  // Failed of them, in the order they were tried
};

struct ApplyCounts {
  int64_t Applied = 0, Skipped = 0, Rejected = 0;
  bool operator==(const ApplyCounts&) const = default;
};

// "sales mirror: page does not continue the cursor"; test with Is.
extern const Error ErrMirrorCursorMismatch;

bool validMirrorSale(const MirrorSale& s);
bool validMirrorClose(const MirrorClose& c);
// A close another till may push: id, kind and period present, unpadded and at
// most 128 bytes, created_at "YYYY-MM-DD HH:MM:SS", the report valid JSON.
bool validPeerClose(const MirrorClose& c);

class SalesMirrorRepo {
 public:
  explicit SalesMirrorRepo(db::DB& db) : db_(&db) {}

  // The log (main till).
  Result<int64_t> LogHead(const Context& ctx) const;
  Result<int64_t> LogHorizon(const Context& ctx) const;
  Result<std::vector<MirrorLogEntry>> ReadLog(const Context& ctx, int64_t after, int limit) const;
  Result<int64_t> LogCount(const Context& ctx) const;
  // Never moves an acknowledgement back within one epoch.
  Status UpsertAck(const Context& ctx, std::string_view till_id, std::string_view epoch, int64_t seq, Time at) const;
  Result<std::vector<MirrorAck>> Acks(const Context& ctx) const;
  Result<PruneResult> PruneLog(const Context& ctx, std::string_view epoch, int max_days, int64_t max_rows,
                               Time now) const;

  // Records (main till). Ids not found are absent from the maps.
  Result<std::map<std::string, MirrorSale>> LoadMirrorSaleHeaders(const Context& ctx,
                                                                  const std::vector<std::string>& ids,
                                                                  std::string_view own_id,
                                                                  std::string_view own_name) const;
  Result<std::map<std::string, MirrorSale>> LoadMirrorSales(const Context& ctx, const std::vector<std::string>& ids,
                                                            std::string_view own_id, std::string_view own_name) const;
  Result<std::map<std::string, MirrorClose>> LoadMirrorCloses(const Context& ctx,
                                                              const std::vector<std::string>& ids,
                                                              std::string_view own_id,
                                                              std::string_view own_name) const;
  Result<std::map<MirrorPeerCloseKey, MirrorClose>> LoadMirrorPeerCloses(
      const Context& ctx, const std::vector<MirrorPeerCloseKey>& keys) const;

  // The keyset lists of a state transfer (main till).
  Result<StateSales> StateSaleIDs(const Context& ctx, std::string_view start, std::string_view cursor_date,
                                  int64_t cursor_row, int limit, std::string_view asking_till) const;
  Result<StateCloses> StateCloseIDs(const Context& ctx, std::string_view start, std::string_view cursor_time,
                                    std::string_view cursor_id, int limit) const;
  Result<StatePeerCloses> StatePeerCloseKeys(const Context& ctx, std::string_view start,
                                             std::string_view cursor_time, int64_t cursor_row, int limit,
                                             std::string_view asking_till) const;

  // Day closes of the other tills (main till): stored whole or not at all;
  // answers how many were new. A till files only its own closes: one this
  // till holds as its own or under another till is not filed again under
  // till_id (its id lands in others, when given).
  Result<int64_t> InsertPeerCloses(const Context& ctx, std::string_view till_id,
                                   const std::vector<MirrorClose>& closes, Time now,
                                   std::vector<std::string>* others = nullptr) const;
  // This till's own closes after a position (the day-close push).
  Result<std::vector<MirrorClose>> OwnClosesAfter(const Context& ctx, std::string_view after_time,
                                                  std::string_view after_id, int limit) const;

  // The same by the numbers of this till's push outbox, each with its number.
  Result<std::vector<std::pair<int64_t, MirrorClose>>> OwnClosesAfterSeq(const Context& ctx, int64_t after,
                                                                         int limit) const;

  // The copy (following till).
  Result<MirrorState> State(const Context& ctx) const;
  Status SetPaused(const Context& ctx, std::string_view reason) const;
  Result<ApplyCounts> ApplyFeedPage(const Context& ctx, std::string_view epoch, std::string_view main_till_id,
                                    int64_t from, int64_t to, int64_t horizon, const std::vector<MirrorRecord>& records,
                                    const MirrorApplyOptions& opt) const;
  Result<ApplyCounts> ApplyStatePage(const Context& ctx, std::string_view request_cursor,
                                     const MirrorStatePage& page) const;
  Status StartResync(const Context& ctx, std::string_view epoch) const;

  // Keeps the copy inside its window: sales dated before sales_before (with
  // their rows and arrivals), closes made before closes_before; "" leaves
  // that part alone. Answers the sales deleted.
  Result<int64_t> PruneCopyBefore(const Context& ctx, std::string_view sales_before,
                                  std::string_view closes_before) const;

  Result<MirrorCopyStats> CopyStats(const Context& ctx) const;

  // Adoption into this till's own books (a promoted till).
  // When the main till named in the copy made its last Z ("" without one).
  Result<std::string> PreviousMainLastClose(const Context& ctx) const;
  // This till's own sales made before last_close (and not before own_last_z
  // when given) that the previous main till received only at or after it:
  // stamped with that arrival, so this till's next Z counts them.
  Result<int64_t> MarkOwnLateArrivals(const Context& ctx, std::string_view last_close,
                                      std::string_view own_last_z) const;
  Status ClearOwnArrivals(const Context& ctx) const;
  struct OutsideZ {
    int64_t Own = 0, Late = 0;
  };
  // Sales no Z may cover: this till's own made before last_close that never
  // reached the main till (after push_cursor, a push-outbox number, when
  // given), and copied sales made before it that reached the main till after
  // its close.
  Result<OutsideZ> SalesOutsideAnyZ(const Context& ctx, std::string_view last_close, std::string_view own_last_z,
                                    std::string_view push_cursor) const;
  Result<bool> HasCopy(const Context& ctx) const;
  Result<bool> HasUnadopted(const Context& ctx) const;
  // The tills whose records the copy holds, this till's own aside: each by
  // the id these books file its sales under (the old main till's by their
  // register, as AdoptCopy files them), with the name the copy gives it, the
  // newest of its sales and voids there (UTC RFC 3339), and whether it is
  // the old main till; by name.
  struct CopiedTill {
    std::string TillID, Name, NewestAt;
    bool Main = false;
    bool operator==(const CopiedTill&) const = default;
  };
  Result<std::vector<CopiedTill>> CopiedTills(const Context& ctx) const;
  // Without a copy: the tills whose records these books hold as the join's
  // snapshot brought them, this till's own aside, the same way (a till the
  // books know by no roster row, retired one or former id is the old main
  // till, which files its sales under their register: named after it); by
  // name.
  Result<std::vector<CopiedTill>> BookedTills(const Context& ctx) const;
  // When the newest Z these books archived before `before` (SQLite UTC
  // text) was made, in the same form ("" without one): a join's snapshot
  // carries the main till's Z archives, so this is the main till's last Z
  // this till knows of.
  Result<std::string> LastCloseBefore(const Context& ctx, std::string_view before) const;
  // Every copied sale these books lack, each once: a return of a line these
  // books hold under another id than the copy's (the main till stores the
  // sales other tills push under ids of its own) names the line of its sale
  // here that sold the same goods; a return of a sale these books do not
  // hold stays in the copy until they do (its link would be lost). Then the
  // voids the copy shows, then the copy's refund and void holds that these
  // books lack (each taken once: the copy keeps none once they are here).
  // Counts what it reached, also when it stops with an error; batch_held (when
  // set) hears how long each batch held the write lock.
  Status AdoptCopy(const Context& ctx, AdoptCounts& n,
                   const std::function<void(Time::duration)>& batch_held = nullptr) const;

 private:
  db::DB* db_;
};

// Prunes delete this many rows per statement, each its own transaction on
// the pool: a long backlog never holds the write lock from a sale for long.
inline constexpr int64_t kPruneBatch = 500;
Result<int64_t> deleteLogUpTo(const Context& ctx, db::Querier& q, int64_t upto, int64_t batch = kPruneBatch);
Result<MirrorState> readMirrorState(const Context& ctx, db::Querier& q);
Status putMirrorState(const Context& ctx, db::Querier& q, const std::map<std::string, std::string>& kv);
// Receipt prefixes ("T2-", "1-") found in the copy of the other tills' sales.
Result<std::vector<std::string>> mirrorReceiptPrefixesInUse(const Context& ctx, db::Querier& q);

}  // namespace cv::salesmirror
