#pragma once
// Two probes of a device at "host:port": whether it accepts a TCP connection,
// and whether it answers the ESC/POS status request as a receipt printer does.
// Every failure only answers false.

#include <chrono>
#include <string_view>

#include "internal/base/context.h"
#include "internal/discovery/hooks.h"

namespace cv::discovery {

// True when a TCP connection opens within timeout; it is closed at once.
bool Listens(const Context& ctx, const Hooks& hooks, std::string_view address, std::chrono::milliseconds timeout);

// Sends DLE EOT 1 (transmit printer status) and reads one byte within the
// status limit (or the context's deadline when earlier): true when the byte
// has the fixed bits of an ESC/POS status byte, whatever the printer's
// online, cover or paper state.
bool SpeaksESCPOS(const Context& ctx, const Hooks& hooks, std::string_view address);

}  // namespace cv::discovery
