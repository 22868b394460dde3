#pragma once
// The plug-ins' WebAssembly engine: the 2.0 core without SIMD, threads or
// 64-bit memory, compiled to machine code. A module is decoded and validated
// (wabt), then compiled once (V8) and is then immutable and shared by any
// number of threads; every run makes an instance of its own, with its own
// memory, and throws it away at the end. Runs take place on the engine's own
// threads, at most one per concurrent run; a guest that passes its deadline
// or is cancelled is stopped where it is, and the engine state it ran in is
// thrown away.
//
// This header is read as C++17 (the engine library) and as C++23 (everyone
// else); it names no type of either library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv::wasm {

// 64 MiB of linear memory at most: a larger initial size fails to
// instantiate, and memory.grow past it answers -1.
inline constexpr uint32_t kMaxMemoryPages = 1024;
// The most concurrent runs; a run beyond waits for one to end.
inline constexpr int kMaxConcurrentRuns = 16;
// Frames of nested calls and operand-stack values of one run in the
// reference interpreter; overflowing either traps. The engine traps when a
// run's machine stack is used up.
inline constexpr uint32_t kMaxCallDepth = 8192;
inline constexpr uint32_t kMaxValueStack = 256 * 1024;

enum class ValType : uint8_t { kI32, kI64, kF32, kF64 };

// The linear memory of the instance that made a host call; valid only for
// the duration of that call.
class Memory {
 public:
  virtual ~Memory() = default;
  // The bytes [ptr, ptr + len), or nullptr when they do not all lie inside
  // the memory (or the instance has none). A length of 0 is always valid.
  virtual uint8_t* Span(uint32_t ptr, uint32_t len) = 0;
  virtual uint64_t Size() const = 0;
};

// What a host function sees of the run that called it.
class HostCall {
 public:
  virtual ~HostCall() = default;
  virtual Memory& memory() = 0;
  // Ends the run as the guest's own exit with this code.
  virtual void Exit(int code) = 0;
  // Ends the run with a trap carrying this message.
  virtual void Trap(std::string message) = 0;
  // Ends the run as having reached its deadline (a host wait that ran out).
  virtual void DeadlineReached() = 0;
  // The run's deadline and cancellation, for host code that waits.
  virtual std::chrono::steady_clock::time_point Deadline() const = 0;
  virtual bool Cancelled() const = 0;
  // The run's own data (RunOptions::user).
  virtual void* User() const = 0;
};

// Arguments and results as raw bits: i32 in the low 32 bits, floats as
// their bit patterns.
using HostFn = std::function<void(HostCall&, const uint64_t* args, uint64_t* results)>;

struct HostFunc {
  std::string name;
  std::vector<ValType> params;
  std::vector<ValType> results;
  HostFn fn;
};

// A host module: the functions a guest may import under one module name.
struct HostModule {
  std::string name;
  std::vector<HostFunc> funcs;
  const HostFunc* Find(const std::string& func) const {
    for (const auto& f : funcs) {
      if (f.name == func) return &f;
    }
    return nullptr;
  }
};

class Module;

struct CompileOutcome {
  std::shared_ptr<const Module> module;  // null on failure
  std::string error;                     // the decoder's or validator's reason
};

// Decodes, validates and compiles a binary module. Refused: malformed or
// invalid modules, and features outside the supported set (SIMD, threads,
// memory64, exceptions, tail calls, ...), whatever the compiler would take.
CompileOutcome Compile(const uint8_t* data, size_t size);

// The environment of a WASI preview 1 command. Only standard input, output
// and error exist; there are no files or folders.
struct WasiConfig {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string stdin_data;
  // Receives what the guest writes to standard output; false refuses the
  // write (the guest sees an I/O error).
  std::function<bool(const char*, size_t)> stdout_write;
  std::function<void(const char*, size_t)> stderr_write;
};

enum class RunStatus {
  kReturned,     // the entry function returned
  kExited,       // the guest called proc_exit; see exit_code
  kTrapped,      // a trap (including a stack overflow: "call stack exhausted")
  kDeadline,     // the deadline passed first
  kCancelled,    // cancelled first
  kInstantiate,  // the instance could not be made (imports, limits)
};

struct RunOptions {
  std::string entry = "_start";
  std::vector<uint64_t> args;  // parameters of the entry function, as raw bits
  const HostModule* host = nullptr;  // besides WASI; may be null
  WasiConfig wasi;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Polled from another thread while the guest runs (so it must be
  // thread-safe) and by host functions that wait; may be empty.
  std::function<bool()> cancelled;
  void* user = nullptr;
  uint32_t slice = 20000;  // the reference interpreter's instructions between two checks
};

struct RunOutcome {
  RunStatus status = RunStatus::kTrapped;
  int exit_code = 0;
  std::string message;           // the trap's or the instantiation failure's text
  std::vector<uint64_t> results;  // the entry function's results when it returned
};

// Instantiates the module with its imports resolved against WASI preview 1
// and options.host, runs its start function and then options.entry.
RunOutcome Run(const Module& module, const RunOptions& options);

}  // namespace cv::wasm
