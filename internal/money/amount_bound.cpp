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
  if (text.empty() || ec != std::errc() || ptr != end) return Fail(refused(field, min, max));
  return BoundedAmount(field, v, min, max);
}

std::optional<int64_t> AddChecked(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace cv::money
