#pragma once
// What a restore or a join carries over of the till's own payments: those of
// open outcome (a card payment or a refund nobody learned the end of, card
// money still to give back) and card money charged for a sale that was never
// stored (which the start after it owes back), which the data that replaces
// the till's own never decides (db's carrying of them), named as the screens
// that stage a restore or a join say so. Reads only; safe from any request.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace cv::pages {

struct Deps;

// One line each in locale, oldest first, the charges without their sale
// after those of open outcome: "Card payment £2.19", "Refund £2.19 · refund
// of receipt 000012", "Card money to give back £3.00 · charged, no sale
// stored". Empty when there are none, or when they cannot be read (logged).
std::vector<std::string> openPaymentsCarried(const Context& ctx, const Deps& deps, std::string_view locale);

}  // namespace cv::pages
