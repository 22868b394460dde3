#pragma once
// The fiscal records of a sale (tables fiscal_tse_signatures,
// fiscal_receipt_evidence, fiscal_sign_starts, fiscal_device_receipts): the
// signing device's signature taken at the tender, what the signer asked the
// receipt to carry, the transaction the signer opened when the sale started
// and the receipt a fiscal payment device printed. Each record is written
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

class FiscalRecordsRepo {
 public:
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

  Status RecordFiscalDeviceReceipt(const Context& ctx, db::Querier& q, const FiscalDeviceReceipt& r) const;
  Result<std::optional<FiscalDeviceReceipt>> GetFiscalDeviceReceipt(const Context& ctx, db::Querier& q,
                                                                    std::string_view sale_id) const;
};

}  // namespace cv::fiscal
