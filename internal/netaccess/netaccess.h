#pragma once
// The outbound network guard. A public demo till must reach no outside service:
// one process-wide demo flag, read atomically, makes every guarded request and
// dial fail at once, and every network service started through StartService
// stay off. The boot sets the flag at the start of its run and clears it at the
// end.

#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace cv::netaccess {

// "outbound network is disabled on the public demo till"; callers test for it with Is.
extern const Error ErrOutboundDisabled;

void SetDemo(bool on);
bool Demo();

// Starts a network service: in demo mode the start function is not called and
// "demo mode (ADR-0113): not starting network service <quoted name>" is logged
// at INFO; otherwise it is called at once in the caller's thread (it starts its
// own tasks and returns). True when the service was started.
bool StartService(std::string_view name, const std::function<void()>& start);

}  // namespace cv::netaccess
