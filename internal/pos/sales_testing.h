#pragma once
// The seams of CompleteSale that tests and benchmarks replace: the receipt
// and display number allocators, and a fault injected after each write of
// the transaction. Not for production code.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Tx;
}

namespace cv::pos {

using ReceiptAllocator = std::function<Result<std::string>(const Context&, db::Tx&)>;
// Called after each write with its step ("sale", "charges", "age_checks",
// "lines", "modifiers", "discounts", "stock", "vouchers", "payments",
// "redemptions", "sale_link", "audit"); an error fails the transaction there.
using CompletionFault = std::function<Status(std::string_view step)>;

// Empty functions restore the books' own allocators and no fault.
void setCompletionSeamsForTest(ReceiptAllocator receipt, ReceiptAllocator display, CompletionFault fault);

}  // namespace cv::pos
