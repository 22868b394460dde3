// The argument rules of the core views: one JSON object of whole numbers.
#include <charconv>
#include <cmath>
#include <sstream>

#include "internal/base/text.h"
#include "internal/coreviews/core_views_internal.h"

namespace cv::coreviews {

namespace {

// Inclusive bound on both sides: 2147483648 passes and 2147483649 does not. It also keeps the cast
// to int64_t in strictInt in range.
constexpr double kMaxMagnitude = 2147483648.0;

// Reads one JSON value and keeps, of a top-level object, each member's name
// and its raw text when it is a number (a marker that no number has when it
// is anything else). Members of nested values are not kept.
class MemberCollector final : public nlohmann::json_sax<nlohmann::json> {
 public:
  struct Member {
    std::string name;
    std::string raw;
  };
  // In document order, with a repeated name kept twice, so ParseArgs checks both values.
  std::vector<Member> members;
  bool object = false;  // the value was an object (or null)
  std::string error;

  // A top-level null counts as an object without members, so ParseArgs answers it with the
  // defaults alone. A null member is still refused as not an integer.
  bool null() override { return scalar("null", true); }
  bool boolean(bool) override { return scalar("true", false); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v), false); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v), false); }
  // Keeps the number as it was written, not its parsed value, so strictInt can still tell 1e3 from
  // 1000.
  bool number_float(number_float_t, const string_t& s) override { return scalar(s, false); }
  bool string(string_t&) override { return scalar("\"", false); }
  bool binary(binary_t&) override { return scalar("\"", false); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool scalar(std::string raw, bool is_null) {
    if (depth_ == 0) {
      object = is_null;
      if (!is_null) error = "not an object";
      return is_null;
    }
    if (depth_ == 1) members.push_back({key_, std::move(raw)});
    return true;
  }
  // A nested object or array at depth 1 leaves one "{" marker under its own name, so {"days": [7]}
  // becomes a days member that strictInt refuses. What lies deeper only moves depth_.
  bool open(bool is_object) {
    if (depth_ == 0) {
      if (!is_object) {
        error = "not an object";
        return false;
      }
      object = true;
    } else if (depth_ == 1) {
      members.push_back({key_, "{"});
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

}  // namespace

// Accepts whole numbers even when written with a fraction: "2.0" gives 2, while "2.5", "1e3" and
// "0x10" give nullopt. The check of the first character turns away the collector's markers as well
// as "inf" and "nan", which from_chars would read.
std::optional<int64_t> strictInt(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty() || !(t[0] == '-' || IsDigit(t[0]))) return std::nullopt;
  if (t.find_first_of("eE") != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  if (std::trunc(v) != v || std::fabs(v) > kMaxMagnitude) return std::nullopt;
  return static_cast<int64_t>(v);
}

Result<CoreViewArgs> CoreView::ParseArgs(std::string_view raw) const {
  std::vector<MemberCollector::Member> members;
  if (!TrimSpace(raw).empty()) {
    std::istringstream in{std::string(raw)};
    MemberCollector collect;
    // The last argument lets the parser stop after the first value and leave the rest in the
    // stream. The check below can then report trailing data as its own error.
    bool ok = nlohmann::json::sax_parse(in, &collect, nlohmann::json::input_format_t::json, false);
    if (!ok || !collect.object) {
      return Fail(Errorf("view {}: arguments must be a JSON object: {}", Name,
                         collect.error.empty() ? "not an object" : collect.error));
    }
    std::string rest(std::istreambuf_iterator<char>(in), {});
    if (!TrimSpace(rest).empty()) return Fail(Errorf("view {}: trailing data after the arguments object", Name));
    members = std::move(collect.members);
  }
  CoreViewArgs out;
  // Every declared argument gets a value before the input is applied, so a view can rely on
  // finding it. For items.top.v1, {"limit": 5} gives days 14 and limit 5.
  for (const CoreViewArg& a : Args) out[a.Name] = a.Default;
  for (const auto& m : members) {
    auto decl = std::find_if(Args.begin(), Args.end(), [&](const CoreViewArg& a) { return a.Name == m.name; });
    if (decl == Args.end()) return Fail(Errorf("view {}: unknown argument {}", Name, Quote(m.name)));
    auto v = strictInt(m.raw);
    if (!v) return Fail(Errorf("view {}: argument {}: must be an integer", Name, m.name));
    if (*v < decl->Min || *v > decl->Max) {
      return Fail(Errorf("view {}: argument {} = {} is outside {}-{}", Name, m.name, *v, decl->Min, decl->Max));
    }
    // Of a name given twice the later value stays, but an earlier one out of range has already
    // failed the call.
    out[m.name] = *v;
  }
  return out;
}

}  // namespace cv::coreviews
