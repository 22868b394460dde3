#pragma once
// The frame of the till link: one WebSocket text frame holding one JSON
// object, the Envelope, and the payload records of the till link. Payloads
// stay raw JSON text until the receiver decodes them for their type, so this
// header brings no JSON library.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::tilllink {

using std::chrono::nanoseconds;

extern const Error ErrBusy;                // "fleetlink: busy"
extern const Error ErrLinkClosed;          // "fleetlink: link closed"
extern const Error ErrMessageTooLarge;     // "fleetlink: message too large"
extern const Error ErrNotLinked;           // "fleetlink: till not linked"
extern const Error ErrUnsupportedVersion;  // "fleetlink: unsupported envelope version"
extern const Error ErrMalformedEnvelope;   // "fleetlink: malformed envelope"
extern const Error ErrNonText;             // "fleetlink: non-text frame"
extern const Error ErrRequestDeadline;     // "fleetlink: request deadline exceeded"
extern const Error ErrBearerRefused;       // "fleetlink: bearer refused by the main till"

struct Envelope {
  int v = 1;
  std::string id;
  std::string type;
  std::string reply_to;
  std::optional<std::string> payload;  // raw JSON; none: left out
};

// "v" is always written as 1; empty "reply_to" and absent payload are left out.
Result<std::string> Encode(const Envelope& e);
// On ErrUnsupportedVersion the decoded envelope comes back beside the error
// so the receiver can answer its id.
struct Decoded {
  Envelope env;
  std::optional<Error> err;
};
Decoded Decode(std::string_view bytes);

// Raw JSON or nothing; a payload that is not valid JSON fails.
Result<Envelope> newMessage(std::string id, std::string type, std::string reply_to,
                            std::optional<std::string> payload);

// At most 64 bytes, a cut that splits a character losing the broken bytes.
std::string clip(std::string_view s);

struct Cursors {
  std::string admin, plugins, stock_version;
  bool operator==(const Cursors&) const = default;
};

struct Hello {
  std::string till_id;
  std::string role;
  std::string version;
  std::string platform;
  int64_t sync_protocol = 0;
  Cursors cursors;
  std::optional<std::string> update_policy;
  std::optional<std::string> fleet_target;
  std::optional<std::string> tls_pin;
  std::string next_pin;
  std::string peer_till_id;
  std::string cloud_device_id;
  bool operator==(const Hello&) const = default;
  void clipStrings();
};
std::string EncodeHello(const Hello& h);
std::optional<Hello> DecodeHello(std::string_view raw);

struct Report {
  std::string version;
  std::string update_state;
  int64_t push_queue_depth = 0;
  bool tls_pinned = false;
  std::string name;
  std::string next_pin;
  std::chrono::system_clock::time_point ReceivedAt{};  // never serialised
  bool SameFields(const Report& o) const;
};
std::string EncodeReport(const Report& r);
// Clipped and bounded; none for an empty or undecodable payload.
std::optional<Report> decodeReport(std::string_view raw);

// The scope table: the position is the bit of a sync mask.
inline constexpr std::string_view kScopes[] = {"admin",  "plugins",      "stock",   "held_sales",
                                               "tables", "orders",       "sales_mirror", "vouchers"};
std::optional<int> scopeBit(std::string_view name);
std::vector<std::string> scopesOf(uint32_t mask);

std::string EncodeSync(const std::vector<std::string>& scopes);
// The mask of the known scope names of a "sync" payload; none when it does not decode.
std::optional<uint32_t> DecodeSyncMask(std::string_view raw);

struct CloudCheckinPayload {
  std::vector<std::string> scopes;
  int64_t link_version = 0;
  void merge(const std::vector<std::string>& more, int64_t version);
};
std::string EncodeCheckin(const CloudCheckinPayload& p);

struct FleetPayload {
  std::string target;
  bool now = false;
};
std::string EncodeFleet(const FleetPayload& p);
std::optional<FleetPayload> DecodeFleet(std::string_view raw);

std::string EncodeBye(std::string_view reason);
// The reason of a bye; empty when the payload holds none or does not decode.
std::string DecodeByeReason(const std::optional<std::string>& raw);

struct ErrorPayload {
  std::string code;
  bool retryable = false;
};
std::string EncodeError(const ErrorPayload& p);
ErrorPayload DecodeError(const std::optional<std::string>& raw);

// The error a requester gets for an "error" answer, and the one a handler
// returns to pick the code: "fleetlink: peer replied <code> (retryable=<flag>)".
struct RemoteError {
  std::string Code;
  bool Retryable = false;
  Error AsError() const;
};

// Close codes of a link end.
namespace close {
inline constexpr int kNormal = 1000;
inline constexpr int kGoingAway = 1001;
inline constexpr int kProtocol = 1002;
inline constexpr int kTryLater = 1013;
inline constexpr int kReplaced = 4001;
inline constexpr int kRevoked = 4003;
inline constexpr int kNoFrame = 4008;
inline constexpr int kWriteTimeout = 4009;
inline constexpr int kBye = -1;
}  // namespace close

struct Config {
  nanoseconds PingInterval{};
  nanoseconds PeerTimeout{};
  nanoseconds WriteTimeout{};
  int64_t ReadLimit = 0;
  int64_t QueueMessages = 0;
  int64_t QueueBytes = 0;
  int64_t MaxInFlight = 0;
  int64_t MaxConns = 0;
  nanoseconds RequestTimeout{};
  nanoseconds RetryAfter{};
  int64_t MaxReports = 0;
  nanoseconds CloudCheckinEvery{};
  bool operator==(const Config&) const = default;
};
Config DefaultConfig();
Config withDefaults(Config c);

// A link end's id prefix: the role letter, 8 random hex digits and "-".
std::string newIDPrefix(char role);
// prefix + n in base 36.
std::string idAt(std::string_view prefix, uint64_t n);

// The build's operating system and processor, as "linux/amd64".
std::string BuildPlatform();

}  // namespace cv::tilllink
