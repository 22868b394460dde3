// A runner for test scripts in the core test format (.wast), converted at
// test time with wast2json: modules, registrations, invocations with their
// expected results, traps, exhaustion, and modules that must be refused or
// not link. Every script runs on the engine and on the reference
// interpreter. It runs the scripts in testdata/ and, when CV_WASM_SPEC_DIR
// names a folder, every .wast file in it (in files named simd_*, the
// modules that use SIMD must be refused).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/wasm/script.h"
#include "platform/wasm/wasm_testing.h"

namespace cv::wasm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Engine {
  const char* name;
  std::unique_ptr<Script> (*make)();
};
const Engine kEngines[] = {{"engine", &NewScript}, {"reference", &reference::NewScript}};

bool isNaNBits(ValKind kind, uint64_t bits) {
  if (kind == ValKind::kF32) {
    float f;
    uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b, 4);
    return std::isnan(f);
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return std::isnan(d);
}

std::optional<ValKind> kindOf(const std::string& t) {
  if (t == "i32") return ValKind::kI32;
  if (t == "i64") return ValKind::kI64;
  if (t == "f32") return ValKind::kF32;
  if (t == "f64") return ValKind::kF64;
  if (t == "funcref") return ValKind::kFuncRef;
  if (t == "externref") return ValKind::kExternRef;
  return std::nullopt;
}

Val valueOf(const Json& v) {
  Val out;
  out.kind = kindOf(v.value("type", "")).value_or(ValKind::kI32);
  std::string text = v.value("value", "null");
  if (text == "null") {
    out.null = true;
  } else if (!text.starts_with("nan:")) {
    out.bits = std::stoull(text);
  }
  return out;
}

bool matches(const Json& want, const Val& got) {
  auto kind = kindOf(want.value("type", ""));
  if (!kind || *kind != got.kind) return false;
  std::string text = want.value("value", "");
  if (*kind == ValKind::kFuncRef || *kind == ValKind::kExternRef) {
    if (text == "null") return got.null;
    return !got.null && (*kind == ValKind::kFuncRef || text.empty() || std::stoull(text) == got.bits);
  }
  if (text.starts_with("nan:")) return isNaNBits(*kind, got.bits);
  uint64_t bits = std::stoull(text);
  uint64_t mask = *kind == ValKind::kI32 || *kind == ValKind::kF32 ? 0xffffffffu : ~uint64_t{0};
  return (got.bits & mask) == bits;
}

struct Outcome {
  int passed = 0, refused = 0;
  std::vector<std::string> failures;
  void fail(const Json& cmd, const std::string& why) {
    failures.push_back(fmt::format("line {}: {}: {}", cmd.value("line", 0), cmd.value("type", ""), why));
  }
};

// The converted commands of a script, with its folder of modules.
struct Converted {
  fs::path dir;
  Json doc;
  std::string error;
};

Converted convert(const fs::path& wast) {
  Converted c;
  c.dir = testing::TempDir() / (wast.stem().string() + "-spec");
  fs::create_directories(c.dir);
  std::string json = (c.dir / (wast.stem().string() + ".json")).string();
  c.error = testing::RunTool("cd " + c.dir.string() + " && wast2json " + wast.string() + " -o " + json);
  if (c.error.empty()) c.doc = Json::parse(testing::ReadAll(json));
  return c;
}

// Runs one converted script. In a script of a feature the engines do not
// have (simd), modules that use it are refused: the commands up to the next
// module that loads are skipped, and the modules without it run as usual.
Outcome runScript(const Converted& c, const Engine& engine, bool refused_feature) {
  Outcome s;
  auto script = engine.make();
  auto bytes = [&](const Json& cmd) { return testing::ReadAll(c.dir / cmd["filename"].get<std::string>()); };
  auto act = [&](const Json& action) {
    std::string module = action.value("module", "");
    if (action.value("type", "") == "get") return script->Get(module, action["field"]);
    std::vector<Val> args;
    for (const auto& a : action["args"]) args.push_back(valueOf(a));
    return script->Invoke(module, action["field"], args);
  };
  bool skipping = false;
  for (const auto& cmd : c.doc["commands"]) {
    const std::string type = cmd["type"];
    if (type == "module") {
      auto made = script->Load(bytes(cmd), cmd.value("name", ""));
      skipping = refused_feature && made.message.starts_with("compile: ");
      if (skipping) {
        ++s.refused;
      } else if (made.status != RunStatus::kReturned) {
        s.fail(cmd, made.message);
      } else {
        ++s.passed;
      }
      continue;
    }
    if (skipping) continue;
    if (type == "register") {
      script->Register(cmd["as"], cmd.value("name", ""));
    } else if (type == "assert_return" || type == "action") {
      auto r = act(cmd["action"]);
      if (r.status != RunStatus::kReturned) {
        s.fail(cmd, "did not return: " + r.message);
        continue;
      }
      bool ok = type == "action" || cmd["expected"].size() == r.results.size();
      for (size_t i = 0; ok && type != "action" && i < r.results.size(); ++i) ok = matches(cmd["expected"][i], r.results[i]);
      if (ok) {
        ++s.passed;
      } else {
        s.fail(cmd, "unexpected results");
      }
    } else if (type == "assert_trap" || type == "assert_exhaustion") {
      auto r = act(cmd["action"]);
      if (r.status == RunStatus::kTrapped) {
        ++s.passed;
      } else {
        s.fail(cmd, "did not trap: " + r.message);
      }
    } else if (type == "assert_invalid" || type == "assert_malformed") {
      if (cmd.value("module_type", "binary") != "binary") continue;  // text the assembler refuses
      if (script->Validate(bytes(cmd)).empty()) {
        s.fail(cmd, "module accepted");
      } else {
        ++s.passed;
      }
    } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      if (script->Load(bytes(cmd), "").status == RunStatus::kReturned) {
        s.fail(cmd, "instantiated");
      } else {
        ++s.passed;
      }
    }
  }
  return s;
}

// Runs a script on both engines; want_refused: the modules of the refused
// feature each must refuse (-1: at least one).
void runOnBoth(const fs::path& wast, bool refused_feature, int want_refused = -1) {
  auto c = convert(wast);
  ASSERT_EQ(c.error, "") << "wast2json";
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.name);
    auto s = runScript(c, engine, refused_feature);
    EXPECT_TRUE(s.failures.empty()) << fmt::format("{}", fmt::join(s.failures, "\n"));
    if (!refused_feature) continue;
    if (want_refused >= 0) {
      EXPECT_EQ(s.refused, want_refused);
    } else {
      EXPECT_GT(s.refused, 0);
    }
  }
}

fs::path testdata() {
  const char* src = std::getenv("CV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "platform/wasm/testdata";
}

TEST(SpecScripts, Core) { runOnBoth(testdata() / "core.wast", false); }

TEST(SpecScripts, SIMDIsRefused) { runOnBoth(testdata() / "simd.wast", true, 3); }

// The core test suite: every script passes on both engines, and each SIMD
// script has its SIMD modules refused.
TEST(SpecScripts, FolderNamedByTheEnvironment) {
  const char* dir = std::getenv("CV_WASM_SPEC_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "CV_WASM_SPEC_DIR names no folder of .wast files";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".wast") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << dir;
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    runOnBoth(f, f.filename().string().starts_with("simd"));
  }
}

}  // namespace
}  // namespace cv::wasm
