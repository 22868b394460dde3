#pragma once
// The trace of a tender whose payment failed, written to the audit log by
// SalesRepo::RecordPaymentFailure. A leg carries only what a later look at the
// failure needs; card data beyond a masked number never reaches the log.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv::sales {

struct PaymentFailureLeg {
  std::string MethodID;
  int64_t Amount = 0;
  std::string Status;
  // Written with every digit but the last four masked, whatever arrives.
  std::string MaskedPAN;
};

struct PaymentFailure {
  std::string SaleID;  // a new id is drawn when empty
  std::string ActorID;
  std::string Reason;
  std::vector<PaymentFailureLeg> Payments;
  nlohmann::json Lines = nlohmann::json::array();  // the basket lines, as the sale engine shapes them
  int64_t Total = 0;
  std::string Currency;
};

}  // namespace cv::sales
