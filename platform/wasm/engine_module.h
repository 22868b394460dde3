#pragma once
// What the program and the compiling engine's module (platform/wasm/v8, built
// as a shared module of its own and loaded on the first compile) hand each
// other when the module is loaded: the module's three entry points, and the
// program's decoder and WASI functions, which the module calls back. Both
// sides are built by the same compiler in the same build, so the records
// cross as they are.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/wasm/decode.h"
#include "platform/wasm/engine.h"

namespace cv::wasm {

class Script;

namespace internal {

// The program's side, lent to the module for as long as the process lives.
struct HostLink {
  Decoded (*decode)(const uint8_t* data, size_t size, bool any_imports);
  std::string (*with_host_exports)(std::string_view wasm, const Decoded& d);
  const HostModule& (*wasi_module)();
  void (*put_leb)(std::string& out, uint32_t v);
};

// The module's side.
struct EngineEntry {
  CompileOutcome (*compile)(const uint8_t* data, size_t size);
  RunOutcome (*run)(const Module& module, const RunOptions& options);
  std::unique_ptr<Script> (*new_script)();
};

// The module's one exported function: takes the program's side, gives its own.
inline constexpr const char* kEngineEntrySymbol = "cv_wasm_v8_engine";
using EngineEntryFn = const EngineEntry* (*)(const HostLink* host);

}  // namespace internal
}  // namespace cv::wasm
