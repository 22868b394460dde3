#pragma once
// A stand-in for the page layer's rules in tests that render without the
// start: each answer is the test's own function, and one left unset answers
// as a till with every route and no plug-in (every link served, nothing
// allowed is refused, every request flag off, no rail amendment).
// PageRulesWith installs a copy of the installed stand-in with the change,
// so a test may set its rules one by one; UsePageRules(nullptr) removes them.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/render/page_rules.h"

namespace cv::render::testing {

struct FakePageRules final : PageRules {
  std::function<bool(const http::Request&, std::string_view)> allowed;
  std::function<bool(std::string_view)> serves;
  std::function<bool(const http::Request&)> translate_mode, browser_print_off, window_toggle;
  std::function<std::shared_ptr<const std::vector<uislot::Amendment>>()> rail_amendments;

  bool Allowed(const http::Request& r, std::string_view key) const override { return !allowed || allowed(r, key); }
  bool Serves(std::string_view href) const override { return !serves || serves(href); }
  bool TranslateMode(const http::Request& r) const override { return translate_mode && translate_mode(r); }
  bool BrowserPrintOff(const http::Request& r) const override { return browser_print_off && browser_print_off(r); }
  bool WindowToggle(const http::Request& r) const override { return window_toggle && window_toggle(r); }
  std::shared_ptr<const std::vector<uislot::Amendment>> RailAmendments() const override {
    return rail_amendments ? rail_amendments() : nullptr;
  }
};

inline void PageRulesWith(const std::function<void(FakePageRules&)>& change) {
  auto now = std::dynamic_pointer_cast<const FakePageRules>(CurrentPageRules());
  auto next = now ? std::make_shared<FakePageRules>(*now) : std::make_shared<FakePageRules>();
  change(*next);
  UsePageRules(std::move(next));
}

}  // namespace cv::render::testing
