#pragma once
// Test support: the ledger over the voucher tables installed for the life of
// the object, so a test of the sale engine sees what a till would. Header-only.

#include "internal/pos/voucher_ledger.h"

namespace cv::pos::postest {

class ScopedStoreVoucherLedger {
 public:
  ScopedStoreVoucherLedger() { SetVoucherLedger(NewStoreVoucherLedger()); }
  ~ScopedStoreVoucherLedger() { SetVoucherLedger(nullptr); }
  ScopedStoreVoucherLedger(const ScopedStoreVoucherLedger&) = delete;
  ScopedStoreVoucherLedger& operator=(const ScopedStoreVoucherLedger&) = delete;
};

}  // namespace cv::pos::postest
