#pragma once
// Shared between the engine and its WASI functions (and their tests): the
// state of one run as host functions reach it.

#include <cstddef>

#include "platform/wasm/engine.h"

namespace cv::wasm::internal {

struct WasiState {
  const WasiConfig* cfg = nullptr;
  size_t stdin_pos = 0;
};

// The HostCall of every run; WASI functions reach their state through it.
class RunCall : public HostCall {
 public:
  WasiState wasi;
};

// The functions of "wasi_snapshot_preview1". A name the module lacks is
// linked by the engine to a stub answering ENOSYS.
const HostModule& WasiModule();

inline constexpr uint16_t kErrnoNoSys = 52;

}  // namespace cv::wasm::internal
