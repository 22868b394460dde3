#pragma once
// The fiscal records of a sale (tables fiscal_tse_signatures,
// fiscal_receipt_evidence, fiscal_sign_starts, fiscal_order_starts,
// fiscal_device_receipts, fiscal_tse_reconciled_signatures): the signing
// device's signature taken at the tender, what the signer asked the receipt
// to carry, the transaction the signer opened when the sale (or the parked
// order it completes) started, the receipt a fiscal payment device printed
// and a signature found later for a sale that completed unsigned. Each record is written
// once: the first write for a sale wins and a later one changes nothing and
// succeeds. A read that finds no row answers none, never an error.
//
// FiscalRecordsRepo holds nothing; every operation is one statement on the
// querier it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::fiscal {

struct FiscalTSESignature {
  std::string SaleID;
  int64_t TransactionNumber = 0;
  int64_t SignatureCounter = 0;
  std::string SerialNumber;
  std::string StartTime;
  std::string LogTime;
  std::string Signature;
  std::string SignatureAlgorithm;
  std::string CreatedAt;  // set by the database; ignored when recording
  bool operator==(const FiscalTSESignature&) const = default;
};

struct FiscalReceiptEvidence {
  std::string SaleID;
  std::string QRPayload;
  std::vector<std::string> Lines;
  std::string CreatedAt;
  bool operator==(const FiscalReceiptEvidence&) const = default;
};

struct FiscalSignStart {
  std::string SaleID;
  std::string TxID;
  int64_t TxRevision = 0;
  std::string CreatedAt;
};

struct FiscalOrderStart {
  std::string OrderID;
  std::string OrderKind;  // "held" or "counter"
  std::string TxID;
  int64_t TxRevision = 0;
  std::string CreatedAt;
};

struct FiscalDeviceReceipt {
  std::string SaleID;
  std::string DeviceKind;  // "okc" when recorded empty
  std::string Maker;
  std::string Serial;
  std::string ReceiptNo;
  std::string ReceiptKind;  // "mali_fis" when recorded empty
  int64_t ZNo = 0;
  std::string IssuedAt;
  std::string CreatedAt;
  bool operator==(const FiscalDeviceReceipt&) const = default;
};

struct FiscalTSEReconciledSignature {
  std::string SaleID;
  std::string TxID;       // the kept start's transaction; empty for tier "window"
  std::string CheckTier;  // "exact" or "window"
  int64_t TransactionNumber = 0;
  int64_t SignatureCounter = 0;
  std::string SerialNumber;
  std::string StartTime;
  std::string LogTime;
  std::string Signature;
  std::string SignatureAlgorithm;
  std::string CreatedAt;
  bool operator==(const FiscalTSEReconciledSignature&) const = default;
};

// A sale declared unsigned because the signing back end did not answer, not
// yet reconciled.
struct FiscalSignReconcileCandidate {
  std::string SaleID;
  std::string FailedAt;  // the declaration's "failed_at", else its row's time
  int64_t RowID = 0;     // the declaration's audit row, a cursor
};

// Which of a sale's signing notes (its audit rows) and fiscal records are
// stored, as one read finds them.
struct SaleFiscalRecordsPresent {
  bool UnsignedOverride = false;   // audit "unsigned_override"
  bool UnsignedCannotSign = false;  // audit "unsigned_fiscal_cannot_sign"
  bool UnsignedSigning = false;     // audit "unsigned_fiscal_signing"
  bool SigningResolved = false;     // audit "fiscal_signing_resolved"
  bool TSE = false;                 // fiscal_tse_signatures
  bool Receipt = false;             // fiscal_receipt_evidence
  bool Device = false;              // fiscal_device_receipts
};

class FiscalRecordsRepo {
 public:
  // One statement for all of them: most sales have none, and a receipt asks
  // of every sale.
  Result<SaleFiscalRecordsPresent> SaleRecordsPresent(const Context& ctx, db::Querier& q,
                                                      std::string_view sale_id) const;

  Status RecordFiscalTSESignature(const Context& ctx, db::Querier& q, const FiscalTSESignature& s) const;
  Result<std::optional<FiscalTSESignature>> GetFiscalTSESignature(const Context& ctx, db::Querier& q,
                                                                  std::string_view sale_id) const;

  Status RecordFiscalReceiptEvidence(const Context& ctx, db::Querier& q, const FiscalReceiptEvidence& e) const;
  // A stored lines_json that is not an array of strings fails the read.
  Result<std::optional<FiscalReceiptEvidence>> GetFiscalReceiptEvidence(const Context& ctx, db::Querier& q,
                                                                        std::string_view sale_id) const;

  Status RecordFiscalSignStart(const Context& ctx, db::Querier& q, std::string_view sale_id, std::string_view tx_id,
                               int64_t revision) const;
  Result<std::optional<FiscalSignStart>> GetFiscalSignStart(const Context& ctx, db::Querier& q,
                                                            std::string_view sale_id) const;

  Status RecordFiscalOrderStart(const Context& ctx, db::Querier& q, std::string_view order_id,
                                std::string_view order_kind, std::string_view tx_id, int64_t revision) const;
  Result<std::optional<FiscalOrderStart>> GetFiscalOrderStart(const Context& ctx, db::Querier& q,
                                                              std::string_view order_id) const;

  Status RecordFiscalTSEReconciledSignature(const Context& ctx, db::Querier& q,
                                            const FiscalTSEReconciledSignature& s) const;
  Result<std::optional<FiscalTSEReconciledSignature>> GetFiscalTSEReconciledSignature(
      const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // The declarations "unsigned_fiscal_signing" with outcome "backend", not
  // known offline, made at or after since, with an audit row above after_row
  // and no "fiscal_signing_reconciled" row for their sale; oldest first, at
  // most limit.
  Result<std::vector<FiscalSignReconcileCandidate>> ListFiscalSignReconcileCandidates(const Context& ctx,
                                                                                     db::Querier& q,
                                                                                     std::string_view since_rfc3339,
                                                                                     int64_t after_row,
                                                                                     int limit) const;

  Status RecordFiscalDeviceReceipt(const Context& ctx, db::Querier& q, const FiscalDeviceReceipt& r) const;
  Result<std::optional<FiscalDeviceReceipt>> GetFiscalDeviceReceipt(const Context& ctx, db::Querier& q,
                                                                    std::string_view sale_id) const;
  // The receipt stored last (greatest created_at, then row id), if any.
  Result<std::optional<FiscalDeviceReceipt>> LatestFiscalDeviceReceipt(const Context& ctx, db::Querier& q) const;
  // The receipts stored at or after since.
  Result<int64_t> CountFiscalDeviceReceiptsSince(const Context& ctx, db::Querier& q, Time since) const;
};

}  // namespace cv::fiscal
