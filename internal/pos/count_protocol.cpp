// The count protocol of a shift close: checked strictly before it is stored,
// read leniently for display, since a stored text may come from an older or
// newer till.
#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/money/amount_bound.h"
#include "internal/pos/shifts.h"

namespace cv::pos {

namespace {

using json = nlohmann::json;

// The member's value as a piece count: a JSON integer that fits int64 and is
// at least 0. Fractions, exponents and non-numbers are not counts.
struct Pieces {
  std::optional<int64_t> value;
};

// Walks one JSON text as events. Members of the outer object are handed to
// on_member (name, pieces or none for a value that is no count); a nested
// value becomes one member without a count. Refuses anything but one object.
template <class OnMember>
class protocolWalker : public nlohmann::json_sax<json> {
 public:
  explicit protocolWalker(OnMember on) : on_(std::move(on)) {}

  bool null() override { return scalar({}); }
  bool boolean(bool) override { return scalar({}); }
  bool number_integer(number_integer_t v) override {
    return scalar(v >= 0 ? std::optional<int64_t>(v) : std::optional<int64_t>());
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                      ? std::optional<int64_t>(static_cast<int64_t>(v))
                      : std::optional<int64_t>());
  }
  bool number_float(number_float_t, const string_t&) override { return scalar({}); }
  bool string(string_t&) override { return scalar({}); }
  bool binary(binary_t&) override { return scalar({}); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The text was one object.
  bool object() const { return object_; }

 private:
  bool scalar(std::optional<int64_t> pieces) {
    if (depth_ == 0) return false;  // a top-level scalar
    if (depth_ == 1) return on_(key_, Pieces{pieces});
    return true;
  }
  bool open() {
    if (depth_ == 0 && !started_) {
      started_ = true;
      ++depth_;
      // Only an object opens the text; the matching close tells it was one.
      return true;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) return on_(key_, Pieces{});
    if (depth_ == 0) object_ = true;
    return true;
  }

  OnMember on_;
  int depth_ = 0;
  bool started_ = false;
  bool object_ = false;
  std::string key_;
};

// Whether the text opens with an object, after leading whitespace.
bool opensObject(std::string_view text) {
  auto t = TrimSpace(text);
  return !t.empty() && t.front() == '{';
}

std::optional<int64_t> product(int64_t denom, int64_t pieces) {
  int64_t out = 0;
  if (__builtin_mul_overflow(denom, pieces, &out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<int64_t> parseDenomKey(std::string_view name) {
  if (name.empty() || name.front() == '0') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || v < 1) return std::nullopt;
  // from_chars takes a leading '-', which the check above already refused.
  return v;
}

bool ValidCountProtocol(std::string_view text) {
  if (text.size() > kCountProtocolMaxBytes || !opensObject(text)) return false;
  std::set<std::string> seen;
  int64_t sum = 0;
  auto on = [&](const std::string& name, Pieces p) {
    if (!seen.insert(name).second) return false;
    auto denom = parseDenomKey(name);
    if (!denom || !p.value) return false;
    // A count is money the drawer holds: within the one bound on amounts.
    auto line = product(*denom, *p.value);
    return line && !__builtin_add_overflow(sum, *line, &sum) && sum <= money::kMaxAmountMinor;
  };
  protocolWalker<decltype(on)> walker(on);
  bool ok = json::sax_parse(text.begin(), text.end(), &walker, json::input_format_t::json, true);
  return ok && walker.object();
}

CountReading ReadCountProtocol(std::string_view text) {
  CountReading out;
  auto t = TrimSpace(text);
  if (t.empty()) return out;
  CountReading unreadable;
  unreadable.Recorded = unreadable.Unreadable = true;
  if (t.size() > kCountProtocolMaxBytes || !opensObject(t)) return unreadable;

  struct entry {
    int64_t denom;
    int64_t pieces;
    int64_t total;
  };
  std::vector<entry> entries;
  int skipped = 0;
  auto on = [&](const std::string& name, Pieces p) {
    auto denom = parseDenomKey(name);
    std::optional<int64_t> line;
    if (denom && p.value) line = product(*denom, *p.value);
    if (!line) {
      ++skipped;
    } else if (*p.value > 0) {
      entries.push_back({*denom, *p.value, *line});
    }
    return true;
  };
  protocolWalker<decltype(on)> walker(on);
  if (!json::sax_parse(t.begin(), t.end(), &walker, json::input_format_t::json, true) || !walker.object()) {
    return unreadable;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.denom > b.denom; });
  int64_t total = 0;
  for (const auto& e : entries) {
    int64_t next = 0;
    if (__builtin_add_overflow(total, e.total, &next)) {
      ++skipped;
      continue;
    }
    total = next;
    out.Lines.push_back({Money::FromMinor(e.denom), e.pieces, Money::FromMinor(e.total)});
  }
  out.Total = Money::FromMinor(total);
  bool lines = !out.Lines.empty();
  out.Recorded = lines || skipped > 0;
  out.Partial = lines && skipped > 0;
  out.Unreadable = !lines && skipped > 0;
  return out;
}

}  // namespace cv::pos
