#pragma once
// An amount of money the till does not take, said in the shop's words: the
// bound written as the shop writes money, in the asked language. Screens show
// this where a refusal names the field in minor units for the program that
// sent it.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::l10n {

// The text for an error that carries money's AmountOutOfRange (an amount
// beyond the bound, below its floor, or no whole amount at all); nothing for
// any other error.
std::optional<std::string> AmountRefusalText(std::string_view locale, const Error& e);

}  // namespace cv::l10n
