#pragma once
// The main till's vouchers on the tills that follow it. A voucher's balance
// counts on the main till; another till keeps the main till's vouchers as it
// last pulled them, so the balances it shows and lists are the main till's,
// and the main till's ledger beside its own (voucher_ledger_copy), so that a
// till promoted to main till can carry every voucher's history on.
//
// Part of the voucher ledger's package: these are its only other writers of
// "vouchers" and "voucher_transactions". Functions that write take the
// caller's transaction where they say so; none keeps state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::db {
class Querier;
}

namespace cv::vouchers {

// Every voucher of the main till (by id) and every row of its ledger (in the
// order it was written).
struct VoucherCopy {
  std::vector<Voucher> Vouchers;
  std::vector<VoucherTransaction> Ledger;
  bool operator==(const VoucherCopy&) const = default;
};

// On the main till: its vouchers and ledger as the other tills copy them.
Result<VoucherCopy> ReadVoucherCopy(const Context& ctx, db::Querier& q);
// {"vouchers": [...], "ledger": [...]}, the same bytes for the same copy.
std::string VoucherCopyJSON(const VoucherCopy& c);
// The fingerprint of a copy's JSON.
std::string VoucherCopyFingerprint(std::string_view copy_json);
// A short text that changes with every write of a voucher or of the ledger,
// read in one query: the main till builds the copy again only when it moved.
Result<std::string> VoucherCopySignature(const Context& ctx, db::Querier& q);
// A copy as VoucherCopyJSON wrote it; a row without an id, a voucher or an
// amount refuses the whole copy.
Result<VoucherCopy> ParseVoucherCopy(std::string_view json_text);

// On a till that follows a main till, in the caller's transaction: each
// voucher of the copy takes the main till's balance and status here (a
// voucher the main till does not hold yet, one this till sold and has not
// pushed, is left alone), and the main till's ledger replaces the kept one.
// Answers how many vouchers changed here.
Result<int64_t> ApplyVoucherCopy(const Context& ctx, db::Querier& q, const VoucherCopy& c);
// One voucher as the main till just answered it, copied over this till's row.
Status RefreshVoucherCopy(const Context& ctx, db::Querier& q, const Voucher& v);

// What a promoted till's ledger took over.
struct LedgerAdoption {
  int64_t FromCopy = 0;       // rows of the main till's ledger this till lacked
  int64_t FromSales = 0;      // redemptions of sales in these books that no ledger held
  int64_t Rebalanced = 0;     // vouchers whose balance changed to their ledger's sum
  int64_t WithoutIssue = 0;   // vouchers whose ledger holds no issue: their balance only lost what was added
  int64_t Unknown = 0;        // vouchers the sales paid with that this till holds no row of
  bool operator==(const LedgerAdoption&) const = default;
};
// On a till promoted to main till, in the caller's transaction: every row of
// the kept copy of the old main till's ledger that this ledger lacks, and a
// redemption for every voucher payment of the sales in these books that no
// ledger row accounts for, each once; then every voucher with an issue row
// takes the balance its ledger sums to (issue, less redemptions, plus
// top-ups and corrections). A reservation this till made itself for a sale
// it never stored is left out: that money was never spent. The kept copy is
// emptied, so a later run adds only what later adopted sales carry.
Result<LedgerAdoption> AdoptVoucherLedgerCopy(const Context& ctx, db::Querier& q);

}  // namespace cv::vouchers
