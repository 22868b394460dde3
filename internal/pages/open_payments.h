#pragma once
// What a restore or a join carries over of the till's own payments: those of
// open outcome (a card payment or a refund nobody learned the end of, card
// money still to give back), which the data that replaces the till's own
// never decides (db's carrying of them), named as the screens that stage a
// restore or a join say so. Reads only; safe from any request.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace cv::pages {

struct Deps;

// One line each in locale, oldest first: "Card payment £2.19", "Refund
// £2.19 · refund of receipt 000012". Empty when none is open, or when they
// cannot be read (logged).
std::vector<std::string> openPaymentsCarried(const Context& ctx, const Deps& deps, std::string_view locale);

}  // namespace cv::pages
