#pragma once
// Test support: the store of one core test script (.wast). A module made in
// it may import what earlier ones registered and the suite's "spectest"
// module; calls take and give typed values, floats as their exact bits. The
// engine and its reference each offer one, so the scripts hold both to the
// same results. Not thread-safe.

#include <memory>
#include <string>
#include <vector>

#include "platform/wasm/engine.h"

namespace cv::wasm {

enum class ValKind : uint8_t { kI32, kI64, kF32, kF64, kFuncRef, kExternRef };

// A number as its raw bits; an external reference as the host's number for
// it; null only for references.
struct Val {
  ValKind kind = ValKind::kI32;
  uint64_t bits = 0;
  bool null = false;
};

struct ScriptOutcome {
  RunStatus status = RunStatus::kTrapped;
  std::string message;  // "compile: ..." when a module was refused
  std::vector<Val> results;
};

class Script {
 public:
  virtual ~Script() = default;
  // Compiles only: why the module is refused, or "".
  virtual std::string Validate(const std::string& wasm) = 0;
  // Compiles, links and instantiates, start function included; kReturned
  // when the instance was made, which then is the current one and, when
  // named, found by its name.
  virtual ScriptOutcome Load(const std::string& wasm, const std::string& name) = 0;
  // Makes the exports of the named (or, for "", the current) instance
  // importable under the module name `as`.
  virtual void Register(const std::string& as, const std::string& name) = 0;
  virtual ScriptOutcome Invoke(const std::string& name, const std::string& field, const std::vector<Val>& args) = 0;
  virtual ScriptOutcome Get(const std::string& name, const std::string& field) = 0;
};

std::unique_ptr<Script> NewScript();

namespace reference {
std::unique_ptr<Script> NewScript();
}

}  // namespace cv::wasm
