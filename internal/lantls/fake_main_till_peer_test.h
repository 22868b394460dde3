#pragma once
// A stand-in for the program's main-till peer in tests of the peer
// transport and of what travels over it: each answer is the test's own
// function, and one left unset answers as a till without that part would (no
// main till, the re-proof failed, no bearer rotation, no previous bearer).

#include <functional>
#include <memory>
#include <string_view>

#include "internal/lantls/peer_transport.h"

namespace cv::lantls::testing {

struct FakeMainTillPeer final : MainTillPeer {
  std::function<Result<PeerTarget>(const Context&)> target;
  std::function<Status(const Context&, std::string_view addr, std::string_view old_pin)> reproof;
  BearerRotate rotate;
  BearerFallback previous;

  Result<PeerTarget> Target(const Context& ctx) const override { return target ? target(ctx) : PeerTarget{}; }
  Status Reproof(const Context& ctx, std::string_view addr, std::string_view old_pin) const override {
    return reproof ? reproof(ctx, addr, old_pin) : Fail(Error("no main-till watch"));
  }
  bool RotatesBearer() const override { return static_cast<bool>(rotate); }
  void RotateBearer(const Context& ctx) const override {
    if (rotate) rotate(ctx);
  }
  BearerOffer PreviousBearer(const Context& ctx, std::string_view presented) const override {
    return previous ? previous(ctx, presented) : BearerOffer{};
  }
};

// The peer at the main till target names; answers the restore function.
inline std::function<void()> UseMainTillAt(std::function<Result<PeerTarget>(const Context&)> target) {
  auto peer = std::make_shared<FakeMainTillPeer>();
  peer->target = std::move(target);
  return UseMainTillPeer(std::move(peer));
}

}  // namespace cv::lantls::testing
