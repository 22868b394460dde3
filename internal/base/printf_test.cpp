/*
 * Checks Printf and PrintfFloat against fixed expected texts. Args carries integers and strings
 * into the formatter and hands each one to PrintfInteger or PrintfText by the type it holds, so
 * the tests cover those building blocks together with the parsing of the format.
 */
#include "internal/base/printf.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace cv {
namespace {

// Integers and texts, as the smallest caller would give them.
class Args final : public PrintfArgs {
 public:
  explicit Args(std::vector<std::variant<int64_t, std::string>> v) : v_(std::move(v)) {}
  size_t size() const override { return v_.size(); }
  bool Append(std::string& out, size_t i, const PrintfDirective& d) const override {
    if (const auto* n = std::get_if<int64_t>(&v_[i])) {
      // Subtracting in unsigned arithmetic gives the magnitude even of INT64_MIN, whose negation
      // does not fit int64_t.
      return PrintfInteger(out, *n < 0, *n < 0 ? uint64_t(0) - static_cast<uint64_t>(*n) : *n, d);
    }
    return PrintfText(out, std::get<std::string>(v_[i]), d);
  }
  std::optional<int64_t> Int(size_t i) const override {
    if (const auto* n = std::get_if<int64_t>(&v_[i])) return *n;
    return std::nullopt;
  }
  std::string Describe(size_t i) const override {
    if (const auto* n = std::get_if<int64_t>(&v_[i])) return "int=" + std::to_string(*n);
    return "string=" + std::get<std::string>(v_[i]);
  }

 private:
  std::vector<std::variant<int64_t, std::string>> v_;
};

// One format, both answers to a misfit: the text fails, or carries the mark
// where the misfit stands and goes on.
TEST(Printf, AMisfitFailsOrIsMarkedWhereItStands) {
  struct Case {
    const char* format;
    std::vector<std::variant<int64_t, std::string>> args;
    const char* marked;
  } cases[] = {
      {"%d %d", {int64_t{1}}, "1 %!d(MISSING)"},
      {"%d", {int64_t{1}, int64_t{2}}, "1%!(EXTRA int=2)"},
      {"%d!", {std::string("x")}, "%!d(string=x)!"},
      {"%[3]d", {int64_t{1}}, "%!d(BADINDEX)"},
      {"%1001d", {int64_t{1}}, "%!(BADWIDTH)1"},
      {"%.5000s", {std::string("x")}, "%!(BADPREC)x"},
      {"%*d", {int64_t{4}, int64_t{7}}, "   7"},
      {"end %", {}, "end %!(NOVERB)"},
  };
  for (const auto& c : cases) {
    Args args(c.args);
    // Every row has to fail here, "%*d" too: its arguments fit, but kFail refuses "*".
    EXPECT_FALSE(Printf(c.format, args, PrintfMisfit::kFail)) << c.format;
    auto marked = Printf(c.format, args, PrintfMisfit::kMark);
    ASSERT_TRUE(marked) << c.format;
    EXPECT_EQ(*marked, c.marked) << c.format;
  }
}

TEST(Printf, FlagsWidthsAndPrecisions) {
  Args args({int64_t{-42}, int64_t{255}, int64_t{255}, std::string("héllo"), int64_t{7}});
  // -42 at width 6 gets its zeros after the sign. "%-6.2s" keeps the two characters "hé", which
  // are three bytes, and adds four spaces, so a count in bytes would show in the result.
  auto got = Printf("%06d|%#x|%.4X|%-6.2s|%+d|%%", args, PrintfMisfit::kFail);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "-00042|0xff|00FF|hé    |+7|%");
  std::string f;
  PrintfDirective d{.verb = 'g'};
  ASSERT_TRUE(PrintfFloat(f, 1e21, d));
  EXPECT_EQ(f, "1e+21");
}

}  // namespace
}  // namespace cv
