#pragma once
// The engine's V8 side, shared by its runs and its test scripts. Includes
// V8's headers: only platform/wasm's own .cpp files include it.

#include <v8.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/wasm/decode.h"
#include "platform/wasm/engine.h"

namespace cv::wasm {

class Module {
 public:
  internal::Decoded info;
  std::string memory_error;  // non-empty: no instance of it can be made
  std::unique_ptr<v8::CompiledWasmModule> compiled;
  uint64_t serial = 0;  // unique in the process; names the module in the engine threads' caches
};

namespace internal {

// One engine thread with the isolate it alone enters; runs come to it one
// at a time through Do.
class Worker {
 public:
  virtual ~Worker() = default;
  // Runs fn on the thread inside the isolate and its context, and waits.
  virtual void Do(const std::function<void(Worker&)>& fn) = 0;
  virtual v8::Local<v8::Context> context() = 0;
  virtual v8::Local<v8::Function> instanceConstructor() = 0;
  // Asks for a full collection once the current job has ended.
  virtual void CollectAfter() = 0;
  // The module's object in this isolate, made once: making it compiles the
  // wrappers of its exports.
  virtual v8::MaybeLocal<v8::WasmModuleObject> ModuleObject(const Module& m) = 0;

  v8::Isolate* iso = nullptr;
  // A run of it was stopped by TerminateExecution: the isolate is not used
  // again. Touched only by the holder of the lease.
  bool poisoned = false;
};

// An engine thread held for as long as the lease lives.
struct Lease {
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Worker* w;
};

// Watches a run on a worker for its deadline and cancellation (null or
// empty: none) while it lives; a run it stopped leaves the worker poisoned.
class Watched {
 public:
  Watched(Worker& w, std::chrono::steady_clock::time_point deadline, const std::function<bool()>* cancelled);
  ~Watched();
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  bool Fired() const;

 private:
  void* watch_;
  Worker& w_;
};

// V8's text of what was thrown, without the error class and API name.
std::string ExceptionText(v8::Isolate* iso, const v8::TryCatch& tc);
std::shared_ptr<Module> CompileModule(const uint8_t* data, size_t size, bool any_imports, std::string& error);

v8::Local<v8::Value> ToJS(v8::Isolate* iso, uint64_t bits, ValType t);
uint64_t FromJS(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType t);

}  // namespace internal
}  // namespace cv::wasm
