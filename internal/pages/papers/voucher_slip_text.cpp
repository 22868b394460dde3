/*
 * Cleans the shop's free text for voucher slips and builds the dated line on a slip.
 * cleanVoucherSlipText first flattens the text to one string with uniform line breaks, then splits
 * and trims it. The strict and the lenient form both join its lines again, and only the strict one
 * applies the limits. The date line is built apart from this and comes out empty when there is no
 * date to show.
 */
#include "internal/pages/papers/voucher_slip_text.h"

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/translate.h"

namespace cv::pages::papers {

std::vector<std::string> cleanVoucherSlipText(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // DecodeRune moves i past what it read, so the loop header has no step, and after a '\r' the
    // '\n' of a pair is already at text[i].
    const char32_t r = DecodeRune(text, i);
    if (r == static_cast<char32_t>(-1)) continue;
    if (r == U'\r') {
      if (i < text.size() && text[i] == '\n') ++i;
      flat.push_back('\n');
    } else if (r == U'\n' || r == U'\u2028' || r == U'\u2029') {
      flat.push_back('\n');
    } else if (r == U'\t') {
      flat.push_back(' ');
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E)) {
      continue;
    } else {
      AppendRune(flat, r);
    }
  }
  std::vector<std::string> lines;
  for (auto line : Split(flat, '\n')) lines.emplace_back(TrimUnicodeSpace(line));
  // Only the ends lose blank lines; one in the middle stays and counts towards the limit of 4.
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  size_t last = lines.size();
  while (last > first && lines[last - 1].empty()) --last;
  return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(last)};
}

namespace {

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<std::string> normalizeVoucherSlipText(std::string_view text) {
  const auto lines = cleanVoucherSlipText(text);
  size_t chars = 0;
  for (const auto& l : lines) chars += RuneCount(l);
  if (lines.size() > static_cast<size_t>(kVoucherSlipTextMaxLines) ||
      chars > static_cast<size_t>(kVoucherSlipTextMaxChars)) {
    return Fail(Error("voucher slip text over the line or character limit"));
  }
  return joinLines(lines);
}

std::string lenientVoucherSlipText(std::string_view text) { return joinLines(cleanVoucherSlipText(text)); }

std::string voucherSlipTextTooLongMsg(std::string_view locale) {
  return l10n::Tf(locale, "designer.receipt.voucher_slip_text_too_long", kVoucherSlipTextMaxLines,
                   kVoucherSlipTextMaxChars);
}

std::string slipDateLineIn(std::string_view locale, std::string_view key, std::string_view stored,
                           std::optional<int> utc_offset_seconds) {
  // The zero time may come as the epoch or, from a peer, as year one, which
  // lies outside what a time here can hold; no slip was dated before 1970.
  const std::string_view text = TrimUnicodeSpace(stored);
  // Four digits sort as text the way they do as numbers, so "0001" stops here before parsing; the
  // epoch passes as "1970" and is caught by the next test.
  if (text.size() < 4 || !IsDigit(text[0]) || text.substr(0, 4) < "1970") return {};
  const auto t = l10n::ParseStoredTime(text);
  if (!t || t->time == Time{}) return {};
  const auto zoned =
      utc_offset_seconds ? l10n::ZonedTime::Fixed(t->time, *utc_offset_seconds) : l10n::ZonedTime::Local(t->time);
  return l10n::Tf(locale, key, l10n::FormatDateLatin(zoned, locale));
}

}  // namespace cv::pages::papers
