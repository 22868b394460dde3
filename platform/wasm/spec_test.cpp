// A runner for test scripts in the core test format (.wast), converted at
// test time with wast2json: modules, invocations with their expected
// results, traps, exhaustion, and modules that must be refused. It runs the
// scripts in testdata/ and, when CV_WASM_SPEC_DIR names a folder, every
// .wast file in it (files named simd_* must have every module refused).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/wasm/engine.h"
#include "platform/wasm/wasm_testing.h"

namespace cv::wasm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool isNaNBits(const std::string& type, uint64_t bits) {
  if (type == "f32") {
    float f;
    uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b, 4);
    return std::isnan(f);
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return std::isnan(d);
}

struct Script {
  int passed = 0;
  std::vector<std::string> failures;
  void fail(const Json& cmd, const std::string& why) {
    failures.push_back(fmt::format("line {}: {}: {}", cmd.value("line", 0), cmd.value("type", ""), why));
  }
};

std::shared_ptr<const Module> load(const fs::path& dir, const std::string& file, std::string* error) {
  std::string bin = testing::ReadAll(dir / file);
  auto c = Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
  if (error) *error = c.error;
  return c.module;
}

// Runs one converted script; every module must be refused when refuse_all.
Script runScript(const fs::path& wast, bool refuse_all) {
  Script s;
  fs::path out = testing::TempDir() / (wast.stem().string() + "-spec");
  fs::create_directories(out);
  std::string json = (out / (wast.stem().string() + ".json")).string();
  std::string err = testing::RunTool("cd " + out.string() + " && wast2json " + wast.string() + " -o " + json);
  if (!err.empty()) {
    s.failures.push_back("wast2json: " + err);
    return s;
  }
  auto doc = Json::parse(testing::ReadAll(json));
  std::unique_ptr<Instance> current;
  auto invoke = [&](const Json& action) -> RunOutcome {
    if (!current) return RunOutcome{RunStatus::kInstantiate, 0, "no module", {}};
    std::vector<uint64_t> args;
    for (const auto& a : action["args"]) args.push_back(std::stoull(a["value"].get<std::string>()));
    return current->Call(action["field"].get<std::string>(), args);
  };
  for (const auto& cmd : doc["commands"]) {
    const std::string type = cmd["type"];
    if (type == "module") {
      std::string why;
      auto m = load(out, cmd["filename"], &why);
      if (refuse_all) {
        if (m) {
          s.fail(cmd, "module accepted");
        } else {
          ++s.passed;
        }
        current.reset();
        continue;
      }
      if (!m) {
        s.fail(cmd, "compile: " + why);
        current.reset();
        continue;
      }
      RunOptions o;
      o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto made = Instantiate(m, o);
      if (!made.instance) s.fail(cmd, "instantiate: " + made.failure.message);
      current = std::move(made.instance);
      continue;
    }
    if (refuse_all) continue;
    if (type == "assert_return" || type == "action") {
      auto r = invoke(cmd["action"]);
      if (r.status != RunStatus::kReturned) {
        s.fail(cmd, "did not return: " + r.message);
        continue;
      }
      if (type == "action") {
        ++s.passed;
        continue;
      }
      const auto& expected = cmd["expected"];
      bool ok = expected.size() == r.results.size();
      for (size_t i = 0; ok && i < expected.size(); ++i) {
        std::string t = expected[i]["type"], v = expected[i]["value"];
        if (v.starts_with("nan:")) {
          ok = isNaNBits(t, r.results[i]);
        } else {
          uint64_t want = std::stoull(v);
          uint64_t got = t == "i32" || t == "f32" ? (r.results[i] & 0xffffffffu) : r.results[i];
          ok = want == got;
        }
      }
      if (ok) {
        ++s.passed;
      } else {
        s.fail(cmd, "unexpected results");
      }
    } else if (type == "assert_trap" || type == "assert_exhaustion") {
      auto r = invoke(cmd["action"]);
      if (r.status == RunStatus::kTrapped) {
        ++s.passed;
      } else {
        s.fail(cmd, "did not trap");
      }
    } else if (type == "assert_invalid" || type == "assert_malformed") {
      if (cmd.value("module_type", "binary") != "binary") continue;  // text the assembler refuses
      if (load(out, cmd["filename"], nullptr)) {
        s.fail(cmd, "module accepted");
      } else {
        ++s.passed;
      }
    } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      auto m = load(out, cmd["filename"], nullptr);
      RunOptions o;
      if (m && Instantiate(m, o).instance) {
        s.fail(cmd, "instantiated");
      } else {
        ++s.passed;
      }
    }
  }
  return s;
}

fs::path testdata() {
  const char* src = std::getenv("CV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "platform/wasm/testdata";
}

TEST(SpecScripts, Core) {
  auto s = runScript(testdata() / "core.wast", false);
  EXPECT_TRUE(s.failures.empty()) << fmt::format("{}", fmt::join(s.failures, "\n"));
  EXPECT_GT(s.passed, 0);
}

TEST(SpecScripts, SIMDIsRefused) {
  auto s = runScript(testdata() / "simd.wast", true);
  EXPECT_TRUE(s.failures.empty()) << fmt::format("{}", fmt::join(s.failures, "\n"));
  EXPECT_EQ(s.passed, 3);
}

TEST(SpecScripts, FolderNamedByTheEnvironment) {
  const char* dir = std::getenv("CV_WASM_SPEC_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "CV_WASM_SPEC_DIR names no folder of .wast files";
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".wast") continue;
    SCOPED_TRACE(e.path().filename().string());
    auto s = runScript(e.path(), e.path().filename().string().starts_with("simd"));
    EXPECT_TRUE(s.failures.empty()) << fmt::format("{}", fmt::join(s.failures, "\n"));
  }
}

}  // namespace
}  // namespace cv::wasm
