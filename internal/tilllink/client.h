#pragma once
// An additional till's end of the till link. For as long as the server runs
// it keeps at most one link to the main till: it asks who the main till is,
// probes it, dials it, runs the link, turns the main till's announcements into
// calls of its hooks, sends this till's report, backs off with full jitter
// after failures and remembers a pairing the main till refused. It knows
// nothing of settings, pins or sales: the hooks supply all of that.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/tilllink/peer.h"

namespace cv::tilllink {

struct Target {
  std::string BaseURL;
  std::string Bearer;
  bool operator==(const Target&) const = default;
};

enum LinkMode : int32_t { LinkIdle = 0, LinkConnecting = 1, LinkNotOffered = 2, LinkUp = 3, LinkRevoked = 4 };

struct ClientOptions {
  Config config;
  nanoseconds BackoffMin{};
  nanoseconds BackoffMax{};
  nanoseconds ReportEvery{};
  nanoseconds RecheckEvery{};
  nanoseconds DialTimeout{};
  std::function<std::optional<Target>(const Context&)> TargetOf;
  std::function<Result<int>(const Context&, const Target&)> Probe;
  std::function<tilllink::Hello(const Context&)> HelloOf;
  std::function<Report(const Context&)> ReportOf;
  std::function<void(const Context&, const tilllink::Hello&, std::string_view pin)> OnHello;
  std::function<void(const Context&, const std::vector<std::string>&)> OnSync;
  std::function<void(const Context&)> OnCloudCheckin;
  std::function<void(const Context&, const FleetPayload&)> OnFleet;
  std::function<void(const Context&, std::string_view reason)> OnLost;
  std::function<void(const Context&)> OnRevoked;
  std::function<void(const Context&)> WhileLinked;
};

using TimePoint = std::chrono::system_clock::time_point;

struct ClientStatus {
  LinkMode Mode = LinkIdle;
  bool Linked = false;
  std::string MainVersion;
  TimePoint LinkedSince{}, LostAt{}, LostSeen{}, FailedAt{};
  // When the client dials again after a failed attempt (empty while it
  // dials, is linked or has nothing to dial).
  TimePoint NextDialAt{};
};

// ws:// or wss:// + path + "/api/sync/link".
Result<std::string> linkURL(std::string_view base);

class Client final : public PeerHost {
 public:
  explicit Client(ClientOptions opts);
  // Runs until ctx ends.
  void Run(const Context& ctx);
  ClientStatus Status() const;
  bool Linked() const { return linked_.load(); }
  // Waits for a change of Linked since the last wait (several changes merge
  // into one); false when ctx ended first.
  bool WaitLinkChanged(const Context& ctx);
  void Redial();
  void PairingAccepted();
  // The wait after a failed attempt k (full jitter under the ceiling).
  nanoseconds backoff(int k) const;
  const ClientOptions& options() const { return opts_; }

  // PeerHost
  void gotHello(Peer&, std::string_view, const tilllink::Hello&) override;
  void gotMessage(Peer& p, const Envelope& e) override;
  RequestHandler handler(std::string_view) override { return {}; }
  std::optional<std::string> helloFor(const Context& ctx, std::string_view till_id) override;
  bool oneWay(std::string_view) override { return false; }

 private:
  enum class End { kCancelled, kTargetChanged, kRevoked, kReplaced, kBye, kLost, kBusy };
  struct Attempt {
    nanoseconds wait;
    int n;
  };
  Attempt attempt(const Context& ctx, const Target& t, int n);
  std::pair<End, bool> runLink(const Context& ctx, const Target& t, std::unique_ptr<Conn> c);
  End classify(const Context& ctx, Peer& p);
  void markRevoked(const Context& ctx, const Target& t);
  void setMode(LinkMode m) { mode_.store(m); }
  void signal(std::atomic<bool>& flag);
  void sendReport(const Context& ctx, Peer& p, bool forced, std::optional<Report>& last);
  void setLinked(bool v);

  ClientOptions opts_;
  Config cfg_;
  std::atomic<bool> linked_{false};
  std::atomic<LinkMode> mode_{LinkIdle};
  std::atomic<uint32_t> sync_mask_{0};

  // Signals of the loop: one condition variable, one flag each.
  mutable std::mutex sig_mu_;
  std::condition_variable_any sig_cv_;
  std::atomic<bool> link_changed_{false};
  std::atomic<bool> redial_{false}, hello_in_{false}, sync_in_{false}, checkin_in_{false}, fleet_in_{false};
  std::mutex fleet_mu_;
  std::optional<FleetPayload> fleet_latest_;

  std::mutex mu_;
  std::optional<Target> revoked_for_, warned_for_;
  std::atomic<std::shared_ptr<Peer>> cur_;  // this client's own link, not a hook

  mutable std::mutex smu_;
  std::string main_version_;
  TimePoint linked_since_{}, lost_at_{}, lost_seen_{}, failed_at_{}, bye_at_{}, next_dial_at_{};
};

}  // namespace cv::tilllink
