#pragma once
// wabt's interpreter behind the engine's own types: the reference the tests
// hold the compiling engine to (the same modules, WASI and host functions,
// the same outcomes). Not for plug-ins: it runs guest code some hundred
// times slower. Thread-safe like the engine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wasm/engine.h"

namespace cv::wasm::reference {

class Module;

struct CompileOutcome {
  std::shared_ptr<const Module> module;
  std::string error;
};

CompileOutcome Compile(const uint8_t* data, size_t size);
// Guest code runs in slices of options.slice instructions with the deadline
// and the cancellation checked between them.
RunOutcome Run(const Module& module, const RunOptions& options);

}  // namespace cv::wasm::reference
