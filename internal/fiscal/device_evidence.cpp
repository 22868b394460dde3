/*
 * Extracts a fiscal device's receipt from a payment answer and settles which leg's receipt counts
 * for the sale. pickDeviceEvidence takes the result of the previous leg as kept and hands the
 * answer to ParseDeviceEvidence, which reads the JSON members, asks Valid whether the receipt
 * number shows anything, and only then trims it. Valid and the trimming judge runes alike, so a
 * number that passes never trims to nothing.
 */
#include "internal/fiscal/device_evidence.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logging/logger.h"

namespace cv::fiscal {

namespace {

// A text member; false when present with another type.
bool text(const nlohmann::json& o, const char* key, std::string& into) {
  // An absent or null member leaves the target at its default and still counts as success.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

// The receipt number without invisible runes at either end.
std::string trimInvisible(std::string_view s) {
  size_t begin = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t r = DecodeRune(s, i);
    // begin stays at the first visible rune and end moves past each later one, so inner blanks
    // survive: " A 12 " gives the range 1 to 5, "A 12".
    if (r != kInvalidRune && isInvisibleRune(r)) continue;
    if (begin == std::string_view::npos) begin = at;
    end = i;
  }
  return begin == std::string_view::npos ? std::string() : std::string(s.substr(begin, end - begin));
}

}  // namespace

bool isInvisibleRune(char32_t r) {
  auto c = static_cast<UChar32>(r);
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_charType(c) == U_FORMAT_CHAR;
}

bool DeviceEvidence::Valid() const {
  for (size_t i = 0; i < ReceiptNo.size();) {
    char32_t r = DecodeRune(ReceiptNo, i);
    if (r == kInvalidRune || !isInvisibleRune(r)) return true;
  }
  return false;
}

std::optional<DeviceEvidence> ParseDeviceEvidence(std::string_view answer) {
  if (answer.empty()) return std::nullopt;
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto dev = doc.find("fiscal_device");
  if (dev == doc.end() || !dev->is_object()) return std::nullopt;
  DeviceEvidence e;
  bool ok = text(*dev, "kind", e.Kind) && text(*dev, "maker", e.Maker) && text(*dev, "serial", e.Serial) &&
            text(*dev, "receipt_no", e.ReceiptNo) && text(*dev, "receipt_kind", e.ReceiptKind) &&
            text(*dev, "issued_at", e.IssuedAt);
  if (auto z = dev->find("z_no"); ok && z != dev->end() && !z->is_null()) {
    // An unsigned value above INT64_MAX is turned away before the conversion, which could not
    // represent it. 12.0 is refused too, since it parses as a float.
    ok = z->is_number_integer() && !(z->is_number_unsigned() && z->get<uint64_t>() > INT64_MAX);
    if (ok) e.ZNo = z->get<int64_t>();
  }
  if (!ok || !e.Valid()) return std::nullopt;
  e.ReceiptNo = trimInvisible(e.ReceiptNo);
  if (e.Kind.empty()) e.Kind = "okc";
  return e;
}

std::optional<DeviceEvidence> pickDeviceEvidence(std::optional<DeviceEvidence> kept, std::string_view method,
                                                 std::string_view answer) {
  auto found = ParseDeviceEvidence(answer);
  if (!found) return kept;
  // The comparison is exact, so "OKC" is rejected like "card". It comes before the look at kept,
  // so a wrong method is logged as such even when a receipt is already held.
  if (method != "okc") {
    logging::L().Warnf(
        "fiscal device: payment method {} (not \"okc\") returned a fiscal_device object claiming receipt {} — "
        "rejected, not persisted",
        Quote(method), found->ReceiptNo);
    return kept;
  }
  if (!kept) return found;
  logging::L().Warnf(
      "fiscal device: a second payment leg returned receipt {} after {} was already recorded for this sale — keeping "
      "the first",
      found->ReceiptNo, kept->ReceiptNo);
  return kept;
}

}  // namespace cv::fiscal
