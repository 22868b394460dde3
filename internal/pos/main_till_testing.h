#pragma once
// Test support: the main till of a till that follows one, where the test is
// not about the main till: it holds each void in this till's own books, as
// the link does before it asks, and agrees; nothing else is asked of it.
// Header-only.

#include <string_view>

#include "internal/db/db.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/tender.h"

namespace cv::pos::postest {

class AgreeingMainTill final : public MainTill {
 public:
  explicit AgreeingMainTill(db::DB& db) : db_(db) {}
  int holds = 0, releases = 0;

  Result<VoucherHold> ReserveVoucher(const Context&, std::string_view, int64_t, std::string_view,
                                     std::string_view) override {
    return VoucherHold{};
  }
  void ReleaseVoucher(const Context&, std::string_view, std::string_view, std::string_view) override {}
  void KeepVoucherReservations(const Context&, std::string_view) override {}
  void ReleaseTable(const Context&, std::string_view) override {}
  Status HoldRefund(const Context&, const SaleInput&, int64_t, int64_t) override { return Ok(); }
  void ReleaseRefund(const Context&, std::string_view) override {}
  Status HoldVoid(const Context& ctx, std::string_view sale_id) override {
    ++holds;
    return pos::HoldVoid(ctx, db_, sale_id, "");
  }
  void ReleaseVoid(const Context& ctx, std::string_view sale_id) override {
    ++releases;
    (void)ReleaseVoidHold(ctx, db_, sale_id, "");  // the test reads the books it leaves
  }

 private:
  db::DB& db_;
};

}  // namespace cv::pos::postest
