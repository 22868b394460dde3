#pragma once
// Shared between the engine and its WASI functions (and their tests): the
// state of one run as host functions reach it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wasm/engine.h"

namespace cv::wasm::internal {

struct WasiState {
  const WasiConfig* cfg = nullptr;
  size_t stdin_pos = 0;
};

// How a host function ended a run, beyond a plain trap.
enum class HostEnd { kNone, kExit, kDeadline };

// The HostCall of every run, in either engine: WASI functions reach their
// state through it, and it keeps how a host function ended the run.
class RunCall : public HostCall {
 public:
  explicit RunCall(const RunOptions& o) : opts_(o) { wasi.cfg = &o.wasi; }
  void Exit(int code) override {
    end = HostEnd::kExit;
    exit_code = code;
    pending = "exit";
  }
  void Trap(std::string message) override { pending = std::move(message); }
  void DeadlineReached() override {
    end = HostEnd::kDeadline;
    pending = "deadline reached";
  }
  std::chrono::steady_clock::time_point Deadline() const override { return opts_.deadline; }
  bool Cancelled() const override { return opts_.cancelled && opts_.cancelled(); }
  void* User() const override { return opts_.user; }

  WasiState wasi;
  HostEnd end = HostEnd::kNone;
  int exit_code = 0;
  std::string pending;  // non-empty: the run ends, with this trap unless end says otherwise

 private:
  const RunOptions& opts_;
};

// LEB128 of an unsigned number, as the binary format writes it.
void PutLEB(std::string& out, uint32_t v);

// The functions of "wasi_snapshot_preview1". A name the module lacks is
// linked by the engine to a stub answering ENOSYS.
const HostModule& WasiModule();

inline constexpr uint16_t kErrnoNoSys = 52;

}  // namespace cv::wasm::internal
