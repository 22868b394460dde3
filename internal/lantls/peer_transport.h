#pragma once
// The peer transport: every request an additional till sends to its main till
// travels over TLS pinned to the main till's key, while callers keep building
// the plain "http://" addresses stored in its settings. A pin mismatch gets
// one re-proof and one retry, a 401 one retry with the previous bearer, and an
// answer asking for a fresh bearer starts a rotation in the background (at
// most one per minute). Requests to any other host go out unchanged. The four
// hooks are installed at start; each setter answers the restore function.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/lantls/peer_conn.h"
#include "internal/netaccess/http.h"

namespace cv::lantls {

struct PeerTarget {
  std::string PrimaryURL;
  std::string Pin;
  std::string NextPin;
};

using PeerSource = std::function<Result<PeerTarget>(const Context&)>;
// Proves the till at the address still holds this till's pairing and stores
// its new pin; an error keeps the stored pin.
using PeerReproof = std::function<Status(const Context&, std::string_view addr, std::string_view old_pin)>;
using BearerRotate = std::function<void(const Context&)>;
struct BearerOffer {
  std::string prev;             // the previous bearer
  std::function<bool()> adopt;  // makes it current again; whether it did
  bool ok = false;
};
using BearerFallback = std::function<BearerOffer(const Context&, std::string_view presented)>;

std::function<void()> SetPeerSource(PeerSource f);
std::function<void()> SetPeerReproof(PeerReproof f);
// Also forgets when the last rotation was triggered; the restore function
// waits until no rotation run is in progress.
std::function<void()> SetBearerRotate(BearerRotate f);
std::function<void()> SetBearerFallback(BearerFallback f);

// The process-wide peer transport.
std::shared_ptr<netaccess::Transport> PeerTransport();
// A client over the outbound guard around the peer transport (no time limit when zero).
netaccess::Client NewPeerClient(std::chrono::nanoseconds timeout);
// Whether the peer source names a main till with a pin.
bool PeerPinned(const Context& ctx);

// A raw connection to the address (http, https, ws or wss) for a link or an
// upgrade, routed as requests are: to the main till over TLS pinned to its pin
// or next pin (with one re-proof on a mismatch), elsewhere plain for http and
// ws and verified TLS for https and wss.
Result<Dialed> DialPeer(const Context& ctx, std::string_view url, std::chrono::steady_clock::time_point deadline);

// For tests: whether a rotation was triggered (forced or not) now.
void fireBearerRotate(bool forced);
// Waits until no rotation run is in progress.
void waitBearerRotations();

}  // namespace cv::lantls
