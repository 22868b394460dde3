#pragma once
// Test support for the tender's payment steps: a real database and the
// payment surroundings a test fills in (its bus, readers and phone reader
// service). For tests only.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pos/payment_env.h"
#include "internal/pos/pending_tender.h"

namespace cv::pos::postest {

// A leg a plug-in captured in pounds, without a tip.
inline CapturedLeg TestCapture(std::string method, std::string request, int64_t amount, std::string ref = "",
                               std::string reader = "") {
  return {std::move(method), "GBP", std::move(request), Money::FromMinor(amount), std::move(ref),
          Money::FromMinor(0), std::move(reader)};
}

class PaymentsTest : public ::testing::Test {
 protected:
  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  // What the steps reach; tests point Bus, Readers and ReaderPay at their fakes.
  PaymentEnv env_{.Db = &fx_->db()};
};

}  // namespace cv::pos::postest
