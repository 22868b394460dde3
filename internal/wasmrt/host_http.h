#pragma once
// The pieces of a plug-in's HTTP requests that its other network functions
// share: the answer's limits, the header names, the time left for a request
// of a payment call, the demo refusal and the refusal's log line.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::wasmrt {

struct HostState;

// Of a response body; the rest is not read. A "net:validation:" host may
// answer more.
inline constexpr size_t kMaxResponseBody = 262144;
inline constexpr size_t kMaxValidationBody = 8388608;
// Streamed requests: open at once in one call, and bytes handed out per read.
inline constexpr size_t kMaxHTTPStreams = 4;
inline constexpr size_t kMaxStreamRead = 262144;

// How long a streamed body may stay silent before its read fails (30 s);
// tests shorten it.
std::chrono::milliseconds StreamIdleLimit();
void SetStreamIdleLimitForTest(std::chrono::milliseconds limit);

// "content-type" → "Content-Type"; a name that is no token stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

// How long a request of a payment call may take so that the plug-in keeps
// 5 s of its call afterwards (at least 1 ms); nullopt: no gate deadline.
std::optional<std::chrono::nanoseconds> GateRequestTimeout(Time deadline, Time now);

// "[wasm:<id>] <the refusal>" at INFO.
void LogEgressDenied(std::string_view plugin, const Error& err);

// The till's interface addresses as a JSON list: IPv4 before IPv6, each in
// numeric order, without loopback and unspecified addresses.
Result<std::string> DeviceLocalIPsJSON();
// "UTC+05:30", "UTC-03:00", "UTC+00:00".
std::string FormatUTCOffset(int offset_seconds);

// True in demo mode, after its log line.
bool HTTPEgressDemoDenied(const HostState& st);

}  // namespace cv::wasmrt
