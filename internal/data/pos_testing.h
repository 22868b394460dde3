#pragma once
// Test support for the price in force and the code resolution: the sales
// fixture with a POSRepo over its database. Header-only; tests include it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/data/pos_repo.h"
#include "internal/sales/sales_fixture_test.h"

namespace cv::data::postest {

using sales::salestest::Line;
using sales::salestest::Payment;
using sales::salestest::Sale;

class Books : public sales::salestest::SalesTest {
 protected:
  POSRepo repo_{fx_->db()};
  audit::AuditRepo audit_;
};

}  // namespace cv::data::postest
