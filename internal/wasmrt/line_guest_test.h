#pragma once
// Test support: a C plug-in built once for a suite that makes one host call
// per line of its standard input and prints one line per call.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/coreviews/core_views.h"
#include "internal/wasmrt/host_module.h"
#include "platform/wasm/engine.h"
#include "platform/wasm/wasm_testing.h"

namespace cv::wasmrt::testing {

// The shop the view tests' plug-ins read through "shop.context.v1".
class CornerShop final : public coreviews::ShopFacts {
 public:
  Result<coreviews::ShopContextRow> ShopContext(const Context&, db::DB&) const override {
    return coreviews::ShopContextRow{"Corner Shop", "Till 1", "EUR", 2, "en"};
  }
  std::string SettingText(std::string_view key) const override { return std::string(key); }
};

inline std::shared_ptr<const coreviews::CoreViewSources> CornerShopViews() {
  return std::make_shared<const coreviews::CoreViewSources>(
      coreviews::CoreViewSources{.shop = std::make_shared<const CornerShop>()});
}

// Fails the calling test when the source does not build.
inline std::shared_ptr<const wasm::Module> CompileC(const char* source) {
  std::string err;
  std::string bin = wasm::testing::WasiC(source, &err);
  EXPECT_EQ(err, "");
  auto c = wasm::Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
  EXPECT_TRUE(c.module) << c.error;
  return c.module;
}

// One instance (one event) of the plug-in fed these lines; its non-empty output lines.
inline std::vector<std::string> RunLines(const wasm::Module& m, HostState* st, const std::vector<std::string>& lines) {
  wasm::RunOptions o;
  o.host = &CvHostModule();
  o.user = st;
  o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const auto& l : lines) o.wasi.stdin_data += l + "\n";
  std::string out;
  o.wasi.stdout_write = [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  };
  auto ran = wasm::Run(m, o);
  EXPECT_TRUE(ran.status == wasm::RunStatus::kReturned || ran.status == wasm::RunStatus::kExited) << ran.message;
  EXPECT_EQ(ran.exit_code, 0);
  std::vector<std::string> got;
  for (auto l : Split(out, '\n')) {
    if (!l.empty()) got.emplace_back(l);
  }
  return got;
}

// One line of a test plug-in's input and the output line it must give.
struct Step {
  const char* name;
  std::string line;
  std::string want;
};

// Runs every step's line in one instance (run: lines → output lines) and
// checks each output against its step.
template <class RunFn>
void ExpectSteps(RunFn run, const std::vector<Step>& steps) {
  std::vector<std::string> lines;
  for (const auto& s : steps) lines.push_back(s.line);
  auto got = run(lines);
  ASSERT_EQ(got.size(), steps.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], steps[i].want) << i << " " << steps[i].name;
}

}  // namespace cv::wasmrt::testing
