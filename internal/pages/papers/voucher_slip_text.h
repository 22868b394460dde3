#pragma once
// The shop's gift voucher slip text (a short free text under every slip) and
// the dated line a slip prints. The text is cleaned the same way wherever it
// is saved or printed, so what the designer shows is what the paper carries.
// Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::pages::papers {

inline constexpr int kVoucherSlipTextMaxLines = 4;
inline constexpr int kVoucherSlipTextMaxChars = 160;  // over all lines, line breaks not counted

// The text's lines: invalid UTF-8 dropped, every line-end form made "\n",
// tabs made spaces, other control characters and bidirectional overrides
// dropped, each line trimmed, blank lines at the start and end dropped.
std::vector<std::string> cleanVoucherSlipText(std::string_view text);
// The cleaned text, or "voucher slip text over the line or character limit".
Result<std::string> normalizeVoucherSlipText(std::string_view text);
// The cleaned text, however long.
std::string lenientVoucherSlipText(std::string_view text);
// The refusal as staff read it, in locale.
std::string voucherSlipTextTooLongMsg(std::string_view locale);

// The key's text with the stored time's date for "%s", written in the zone
// (the machine's local zone when none is given); "" when the time does not
// read or is the zero time.
std::string slipDateLineIn(std::string_view locale, std::string_view key, std::string_view stored,
                           std::optional<int> utc_offset_seconds = std::nullopt);

}  // namespace cv::pages::papers
