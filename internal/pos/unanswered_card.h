#pragma once
// Card legs the till never hears about: paid by a card method with no card
// reader bound and no payment plug-in behind it. Their money is taken, if at
// all, on a terminal beside the till, so such a sale stands on the cashier's
// word that the customer paid there.

#include <cstddef>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pos/payment_env.h"

namespace cv::pos {

struct PaymentInput;

// The positions of such legs among legs, in order. A method is a card method
// by its type in the books ("card"; the method "card" when the books do not
// list it). Legs must already be bound to their readers (resolveReaderLegs).
Result<std::vector<size_t>> unansweredCardLegs(const Context& ctx, const PaymentEnv& env,
                                               const std::vector<pos::PaymentInput>& legs);

}  // namespace cv::pos
