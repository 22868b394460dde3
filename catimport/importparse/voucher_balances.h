#pragma once
// The voucher balance file: a CSV of the vouchers (gift cards) customers
// already hold from another system, read into the vouchers that may be
// created as opening balances and the rows that may not, each with a reason.
// Its columns are found by their header names in several spellings,
// including those of the voucher screens' own export, so such an export
// imports as it is. Comma-separated with strict quoting; the text must be
// UTF-8. Touches no database.

#include <cstdint>
#include <string>
#include <vector>

#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::importparse {

// "no code column recognised — is this a voucher balance export?"
extern const Error ErrNoVoucherCodeColumn;

struct VoucherBalanceItem {
  int64_t RowNum = 0;  // record number, the header being 1
  std::string Code;
  int64_t BalanceMinor = 0;  // above 0
  std::string HolderLabel;
  bool operator==(const VoucherBalanceItem&) const = default;
};

// Reason: "missing_code", "single_purpose", "not_active", "bad_balance",
// "non_positive_balance" or "duplicate_code_in_file" (the import adds
// "code_exists" and "check_failed").
struct VoucherBalanceRowIssue {
  int64_t RowNum = 0;
  std::string Code;
  std::string Reason;
  bool operator==(const VoucherBalanceRowIssue&) const = default;
};

struct VoucherBalances {
  std::vector<VoucherBalanceItem> Items;  // in order of first appearance
  std::vector<VoucherBalanceRowIssue> Issues;  // row issues in file order, then the duplicates
};

// Fails with "read header: %w" (an empty file included), ErrNoVoucherCodeColumn,
// or "row %d: %w" for a malformed record, text that is not UTF-8 or a
// byte-order mark past the file's start. A code on several otherwise valid
// rows imports none of them.
Result<VoucherBalances> ParseVoucherBalances(upload::Reader& in, int decimals);

}  // namespace cv::importparse
