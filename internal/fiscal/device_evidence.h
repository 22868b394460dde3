#pragma once
// The Turkish fiscal payment device's own receipt, as its payment plug-in
// reports it in an "okc" leg's answer ("fiscal_device"). The receipt number
// is what makes it evidence: one made only of invisible characters (Unicode
// white space, format characters) names no receipt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::fiscal {

struct DeviceEvidence {
  std::string Kind;  // "okc" when the answer names none
  std::string Maker;
  std::string Serial;
  std::string ReceiptNo;
  std::string ReceiptKind;
  int64_t ZNo = 0;
  std::string IssuedAt;
  // The receipt number holds a code point that is neither white space nor a
  // format character; invalid UTF-8 counts as visible.
  bool Valid() const;
  bool operator==(const DeviceEvidence&) const = default;
};

bool isInvisibleRune(char32_t r);

// The valid evidence in one payment answer, its receipt number trimmed of
// invisible runes at both ends; none for anything else.
std::optional<DeviceEvidence> ParseDeviceEvidence(std::string_view answer);

// The one evidence of a sale, leg by leg: the first "okc" leg's wins (a
// later one is logged), and evidence on a leg of another method is logged
// and dropped.
std::optional<DeviceEvidence> pickDeviceEvidence(std::optional<DeviceEvidence> kept, std::string_view method,
                                                 std::string_view answer);

}  // namespace cv::fiscal
