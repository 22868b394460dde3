// An action whose value the escapers would leave as it is writes the value
// without running them. Whatever the value, the page must read the same as
// when every escaper runs: a byte wrongly taken as kept would let markup, a
// quote or a space through, or drop a percent-encoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/template/escapers.h"

namespace cv::tmpl::internal {
namespace {

// The escapers that work byte by byte, in every order and up to three deep
// (more than any context chains), and some that do not.
const std::vector<Esc> kBytewise = {Esc::kHTML,      Esc::kRCDATA,       Esc::kAttr,      Esc::kAttrUnquoted,
                                    Esc::kURLFilter, Esc::kURLNormalize, Esc::kURLEscape};

std::vector<std::vector<Esc>> BytewiseChains() {
  std::vector<std::vector<Esc>> chains;
  for (Esc a : kBytewise) {
    chains.push_back({a});
    for (Esc b : kBytewise) {
      chains.push_back({a, b});
      for (Esc c : kBytewise) chains.push_back({a, b, c});
    }
  }
  return chains;
}

// Every byte at the start, in the middle and at the end of a text, and past
// the first eight bytes; a scheme, an empty text and an integer.
std::vector<Value> Probes() {
  std::vector<Value> probes;
  for (int b = 0; b < 256; ++b) {
    const std::string c(1, static_cast<char>(b));
    for (const std::string& s : {c, "ab" + c + "cd", "abcdefghij" + c, "abcdefghijklmnop" + c + "qrstuv"}) {
      probes.push_back(Value::String(s));
    }
  }
  for (const char* s : {"", "javascript:alert(1)", "/public/uploads/items/7.jpg", "12.50", "Fish & Chips 10",
                        "https://shop.example/a b?q=1&r=2", "a=b c"}) {
    probes.push_back(Value::String(s));
  }
  probes.push_back(Value::Int(-120));
  probes.push_back(Value::Bool(true));
  return probes;
}

std::string Escaped(const std::vector<Esc>& chain, const Passing* passing, const Value& v) {
  EscapeScratch scratch;
  std::string out = "<";
  RunEscapers(chain, passing, v, out, scratch);
  return out;
}

TEST(EscapersPassing, WritesWhatTheWholeChainWould) {
  const std::vector<Value> probes = Probes();
  for (const auto& chain : BytewiseChains()) {
    const Passing* passing = PassingOf(chain);
    ASSERT_NE(passing, nullptr);
    for (const Value& v : probes) {
      ASSERT_EQ(Escaped(chain, passing, v), Escaped(chain, nullptr, v))
          << "chain of " << chain.size() << " starting " << static_cast<int>(chain[0]) << ", value \""
          << (v.kind() == Kind::kString ? std::string(v.string_value()) : "non-string") << "\"";
    }
  }
}

TEST(EscapersPassing, OnlyChainsThatWorkByteByByteHaveOne) {
  const std::vector<std::vector<Esc>> without = {
      {}, {Esc::kJSVal}, {Esc::kJSStr, Esc::kAttr}, {Esc::kCSSValue}, {Esc::kElide}, {Esc::kAttrName},
      {Esc::kSrcset}, {Esc::kURLFilter, Esc::kCSSEscape}, {Esc::kJSRegexp}, {Esc::kJSTmplLit}};
  for (const auto& chain : without) EXPECT_EQ(PassingOf(chain), nullptr) << chain.size();
  // One copy per chain, however often it is asked for.
  const std::vector<Esc> url = {Esc::kURLFilter, Esc::kURLNormalize, Esc::kAttr};
  EXPECT_EQ(PassingOf(url), PassingOf(std::vector<Esc>(url)));
  EXPECT_NE(PassingOf(url), PassingOf(std::vector<Esc>{Esc::kAttr}));
}

}  // namespace
}  // namespace cv::tmpl::internal
