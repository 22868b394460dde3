/*
 * Turns JSON numbers, form text in minor units and typed text in major units into bounded 64-bit
 * amounts. The two minor-unit readers check only the shape of their input and leave the range to
 * BoundedAmount. ParseAmountMajor checks the range itself, because its refusal states the limits
 * in major units. Whatever the reader, a refusal wraps the same error and carries the same detail,
 * so callers can test for one thing.
 */
#include "internal/money/amount_bound.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace cv::money {

const Error ErrAmountOutOfRange("amount out of range");

Error AmountRefusal(std::string_view field, int64_t min, int64_t max) {
  return Errorw(fmt::format("{} must be a whole number of minor units from {} to {}", field, min, max),
                {ErrAmountOutOfRange})
      .WithDetail(AmountOutOfRange{std::string(field), min, max});
}

namespace {

Error refused(std::string_view field, int64_t min, int64_t max) { return AmountRefusal(field, min, max); }

}  // namespace

Result<int64_t> BoundedAmount(std::string_view field, int64_t minor, int64_t min, int64_t max) {
  if (minor < min || minor > max) return Fail(refused(field, min, max));
  return minor;
}

Result<int64_t> AmountFromJSON(std::string_view field, const nlohmann::json& v, int64_t min, int64_t max) {
  // An unsigned value above the signed range is no amount, nor is a float
  // however whole it looks: 9.3e18 is not read as anything.
  if (!v.is_number_integer()) return Fail(refused(field, min, max));
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Compared as unsigned, for a max of zero or more, before the value is narrowed:
    // 18446744073709551615 would turn into -1 in the cast, which a range with a negative min could
    // accept.
    if (u > static_cast<uint64_t>(max)) return Fail(refused(field, min, max));
    return BoundedAmount(field, static_cast<int64_t>(u), min, max);
  }
  return BoundedAmount(field, v.get<int64_t>(), min, max);
}

Result<int64_t> ParseAmountMinor(std::string_view field, std::string_view text, int64_t min, int64_t max) {
  text = TrimSpace(text);
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character it can't use and still reports success, so "1e2" reads
  // as 1 with ptr at the "e". Only ptr at the end proves that the whole text was a number. It
  // takes a leading minus but no plus.
  if (text.empty() || ec != std::errc() || ptr != end) return Fail(refused(field, min, max));
  return BoundedAmount(field, v, min, max);
}

namespace {

// Minor units as major ones, "." as the mark: 100000000000 with two decimals
// is "1000000000.00".
std::string majorText(int64_t minor, int decimals) {
  const bool negative = minor < 0;
  // The magnitude of the most negative value does not fit in 64 signed bits.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(minor) : static_cast<uint64_t>(minor);
  std::string digits = std::to_string(magnitude);
  if (decimals > 0) {
    const auto places = static_cast<size_t>(decimals);
    // Pads so that a digit stands before the mark: 5 with two decimals becomes "005" and then
    // "0.05".
    if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
    digits.insert(digits.size() - places, ".");
  }
  return negative ? "-" + digits : digits;
}

// True for empty text, which lets an amount without a fraction through; ParseAmountMajor therefore
// tests the whole part for emptiness separately.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Error MajorAmountRefusal(std::string_view field, int decimals, int64_t min, int64_t max) {
  return Errorw(fmt::format("{} must be an amount from {} to {} with at most {} decimals", field,
                            majorText(min, decimals), majorText(max, decimals), decimals < 0 ? 0 : decimals),
                {ErrAmountOutOfRange})
      .WithDetail(AmountOutOfRange{std::string(field), min, max});
}

Result<int64_t> ParseAmountMajor(std::string_view field, std::string_view text, int decimals, int64_t min,
                                 int64_t max) {
  auto refuse = [&] { return Fail(MajorAmountRefusal(field, decimals, min, max)); };
  text = TrimSpace(text);
  const size_t places = decimals < 0 ? 0 : static_cast<size_t>(decimals);
  std::string_view whole = text, frac;
  if (size_t mark = text.find_first_of(".,"); mark != std::string_view::npos) {
    whole = text.substr(0, mark);
    frac = text.substr(mark + 1);
    // A mark needs a digit after it, and with no decimals any fraction is too long, so both "12."
    // and "5.5" in a currency without decimals end here.
    if (frac.empty() || frac.size() > places) return refuse();
  }
  // A second mark, a sign or a letter is no digit.
  if (whole.empty() || !allDigits(whole) || !allDigits(frac)) return refuse();
  int64_t v = 0;
  // Appends one decimal digit to v. After a false result v holds a wrapped number, so the caller
  // must refuse at once.
  auto push = [&v](int d) { return !__builtin_mul_overflow(v, 10, &v) && !__builtin_add_overflow(v, d, &v); };
  for (char c : whole) {
    if (!push(c - '0')) return refuse();
  }
  // Counts the currency's places, not the digits typed, so missing ones are filled with zeros:
  // "12,5" with two decimals goes from 12 to 125 to 1250.
  for (size_t i = 0; i < places; ++i) {
    if (!push(i < frac.size() ? frac[i] - '0' : 0)) return refuse();
  }
  if (v < min || v > max) return refuse();
  return v;
}

std::optional<int64_t> AddChecked(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace cv::money
