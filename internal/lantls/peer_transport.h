#pragma once
// The peer transport: every request an additional till sends to its main till
// travels over TLS pinned to the main till's key, while callers keep building
// the plain "http://" addresses stored in its settings. A pin mismatch gets
// one re-proof and one retry, a 401 one retry with the previous bearer, and an
// answer asking for a fresh bearer starts a rotation in the background (at
// most one per minute). Requests to any other host go out unchanged. What the
// transport needs to know of the main till it asks of a MainTillPeer, which
// the program installs at start (UseMainTillPeer).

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

struct BearerOffer {
  std::string prev;             // the previous bearer
  std::function<bool()> adopt;  // makes it current again; whether it did
  bool ok = false;
};
// The function types of the bearer rotation (pages::fleet::SyncBearerRotator
// and SyncBearerFallback), which a MainTillPeer may hand on to.
using BearerRotate = std::function<void(const Context&)>;
using BearerFallback = std::function<BearerOffer(const Context&, std::string_view presented)>;

// What the peer transport asks of the till it runs in. lantls is below the
// settings, the fleet and the page layer that know the answers, so the
// program implements it (internal/app, over the settings store, the page
// layer's main-till watch and the fleet screens' bearer rotation) and
// installs the one of the process. Implementations are safe from any thread.
class MainTillPeer {
 public:
  virtual ~MainTillPeer() = default;
  // Where the main till is and which keys it may present, read afresh for
  // every request; all empty on a till that follows none.
  virtual Result<PeerTarget> Target(const Context& ctx) const = 0;
  // Proves the till at the address still holds this till's pairing and stores
  // its new pin; an error keeps the stored pin.
  virtual Status Reproof(const Context& ctx, std::string_view addr, std::string_view old_pin) const = 0;
  // Whether this till rotates its bearer when the main till asks it to.
  virtual bool RotatesBearer() const = 0;
  virtual void RotateBearer(const Context& ctx) const = 0;
  // After a 401 to the presented bearer: the previous one on offer.
  virtual BearerOffer PreviousBearer(const Context& ctx, std::string_view presented) const = 0;
};

// Installs the peer (null: none, so nothing is pinned, re-proved or
// rotated) and forgets when the last rotation was triggered; answers the
// restore function, which puts the one before back and waits until no
// rotation run is in progress.
std::function<void()> UseMainTillPeer(std::shared_ptr<const MainTillPeer> peer);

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
