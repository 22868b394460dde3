#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/wasm/engine.h"

namespace cv::wasm {
namespace {

std::string mappedFiles() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream ss;
  ss << maps.rdbuf();
  return ss.str();
}

// Checked in a process of its own (the death test runs the program again),
// so no earlier test has compiled anything there. The process answers by its
// exit code alone and ends at once (std::_Exit): the exit handlers, a leak
// checker's among them, would otherwise walk an engine stopped mid-flight.
void compileLoadsTheEngineOnlyThen() {
  const std::string before = mappedFiles();
#ifdef CV_ENGINE_LIBRARY_PRELOADED
  // The sanitizer build loads V8's library at start (see CMakeLists.txt):
  // there only the engine's own module waits for the first compile.
  const bool library_early = false;
#else
  const bool library_early = before.find("libnode") != std::string::npos;
#endif
  if (library_early || before.find("cv_wasm_v8") != std::string::npos) std::_Exit(2);
  const std::string empty("\0asm\1\0\0\0", 8);
  CompileOutcome c = Compile(reinterpret_cast<const uint8_t*>(empty.data()), empty.size());
  if (!c.module) std::_Exit(3);
  const std::string after = mappedFiles();
  if (after.find("libnode") == std::string::npos || after.find("cv_wasm_v8") == std::string::npos) std::_Exit(4);
  std::_Exit(0);
}

// A till without plug-ins never pays for V8: the engine's module and libnode
// come in with the first compile (exit 2: loaded before it, 3: the compile
// failed, 4: not loaded by it).
TEST(EngineModule, LoadedByTheFirstCompileAndNotBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(compileLoadsTheEngineOnlyThen(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cv::wasm
