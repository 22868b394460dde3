#pragma once
// Why an install or a package import was refused, in a manager's words and
// language: the layout a plug-in would share with another, a destination
// the till keeps in place, the one fiscal signer or layout preset, a
// signature that does not match, a tender or page that is taken, a button
// that would raise one of the till's events.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::pages::pluginmgmt {

// The sentence for err; "" when the refusal is none of those kinds.
std::string installRefusalText(std::string_view locale, const Error& err);

}  // namespace cv::pages::pluginmgmt
