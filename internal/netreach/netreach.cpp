/*
 * Keeps a cached up or down state per endpoint and refreshes it by probes that run apart from the
 * read that wants the answer. New reduces the endpoint to a probe URL and fills in the defaults. A
 * read decides under the monitor's mutex whether the state is stale, claims the one probe slot
 * through inFlight_ and starts the probe after unlocking; the probe task then takes the same mutex
 * to store its outcome. A Set shares one monitor per URL text, and its refresh loop merely reads
 * them all.
 */
#include "internal/netreach/netreach.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/netaccess.h"

namespace cv::netreach {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(5);
constexpr auto kDefaultTTL = std::chrono::seconds(60);
constexpr int kDefaultMax = 16;
constexpr size_t kProbeBodyLimit = 4096;

bool IsLoopbackHost(const std::string& host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Rebuilds the URL from scheme, host and port alone, so user info, path, query and fragment of the
// endpoint stay out of the probe. An empty result marks the monitor as disabled, which read checks
// first.
std::string ProbeURL(std::string_view endpoint, const std::string& path, bool allow_loopback) {
  auto u = boost::urls::parse_uri(TrimUnicodeSpace(endpoint));
  if (!u) return {};
  std::string scheme = ToLowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return {};
  // This form of the host has no brackets around an IPv6 address, as inet_pton needs it; the URL
  // built below uses the form that keeps them.
  std::string host(std::string_view(u->encoded_host_address()));
  if (host.empty()) return {};
  if (!allow_loopback && IsLoopbackHost(host)) return {};
  return scheme + "://" + std::string(std::string_view(u->encoded_host_and_port())) + path;
}

// The failure means the network itself is down, not just this endpoint.
bool NetworkDown(const Error& err) {
  return Is(err, netaccess::ErrDNS) || Is(err, netaccess::ErrTimeout) || Is(err, ErrDeadlineExceeded) ||
         Is(err, netaccess::ErrNetworkUnreachable) || Is(err, netaccess::ErrHostUnreachable);
}

Time SystemNow() { return ToTime(std::chrono::system_clock::now()); }

}  // namespace

std::optional<bool> Reachable(State s) {
  switch (s) {
    case State::kUp: return true;
    case State::kDown: return false;
    default: return std::nullopt;
  }
}

std::shared_ptr<Monitor> New(std::string_view endpoint, MonitorOptions opts) {
  // A shared_ptr must own the monitor before its first read, because read calls shared_from_this;
  // the private constructor rules out make_shared.
  std::shared_ptr<Monitor> m(new Monitor());
  m->ctx_ = opts.Ctx;
  m->client_ = opts.Client ? *opts.Client : netaccess::Client(std::make_shared<netaccess::guardTransport>());
  m->now_ = opts.Now ? opts.Now : SystemNow;
  m->run_ = std::move(opts.Run);
  m->timeout_ = opts.Timeout > std::chrono::nanoseconds::zero() ? opts.Timeout : kDefaultTimeout;
  m->ttl_ = opts.TTL > std::chrono::nanoseconds::zero() ? opts.TTL : kDefaultTTL;
  m->downOnly_ = opts.DownOnly;
  m->probeURL_ = ProbeURL(endpoint, opts.Path.empty() ? "/healthz" : opts.Path, opts.allowLoopback);
  return m;
}

State Monitor::read(bool fresh) {
  if (probeURL_.empty() || netaccess::Demo()) return State::kUnknown;
  bool start = false;
  State answer;
  {
    std::lock_guard lock(mu_);
    // A zero checked_ means no probe has finished yet. An age equal to the TTL is already stale:
    // with 60 s, an outcome 59 s old is fresh and one 60 s old is not.
    bool stale = checked_ == Time{} || now_() - checked_ >= ttl_;
    // Check and claim happen under one lock, so of several threads that find the state stale just
    // one starts a probe.
    if (stale && !inFlight_) {
      inFlight_ = true;
      start = true;
    }
    answer = fresh && stale ? State::kUnknown : state_;
  }
  if (start) {
    auto task = [self = shared_from_this()] {
      State outcome = State::kDown;
      logging::RecoverAndLog("netreach.probe", [&] { outcome = self->probe(); });
      std::lock_guard lock(self->mu_);
      self->state_ = outcome;
      self->checked_ = self->now_();
      self->inFlight_ = false;
    };
    // The lock is released by now, since a run_ that executes the task in this thread locks mu_
    // again.
    if (run_) {
      run_(std::move(task));
    } else {
      std::thread(std::move(task)).detach();
    }
  }
  return answer;
}

State Monitor::probe() const {
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::duration_cast<Context::Clock::duration>(timeout_));
  netaccess::Request req{.url = probeURL_, .max_response_body = kProbeBodyLimit};
  auto res = client_->Do(ctx, req);
  cancel();
  // Any answer, whatever its status, proves the endpoint is there.
  if (res) return State::kUp;
  // In down-only mode a refused connection or a failed TLS handshake reads as up, since the
  // network carried it; ErrBadRequest still falls through to down.
  if (downOnly_ && !Is(res.error(), netaccess::ErrBadRequest)) {
    return NetworkDown(res.error()) ? State::kDown : State::kUp;
  }
  return State::kDown;
}

Set::Set(SetOptions opts) : opts_(std::move(opts)) {
  if (opts_.Max <= 0) opts_.Max = kDefaultMax;
}

std::shared_ptr<Monitor> Set::For(std::string_view url) {
  std::lock_guard lock(mu_);
  // Looked up before the limit is checked, so a full set still serves the URLs it knows; a new one
  // gets a null pointer.
  if (auto it = mons_.find(url); it != mons_.end()) return it->second;
  if (static_cast<int>(mons_.size()) >= opts_.Max) return nullptr;
  auto m = New(url, MonitorOptions{.Ctx = opts_.Ctx,
                                   .Client = opts_.Client,
                                   .Now = opts_.Now,
                                   .Timeout = opts_.Timeout,
                                   .TTL = opts_.TTL,
                                   .Path = opts_.Path,
                                   .DownOnly = opts_.DownOnly,
                                   .allowLoopback = opts_.allowLoopback});
  mons_.emplace(std::string(url), m);
  return m;
}

void Set::Refresh() {
  // Copied out so that mu_ is free again while the monitors are asked and their threads started.
  std::vector<std::shared_ptr<Monitor>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [url, m] : mons_) all.push_back(m);
  }
  // Asking re-probes a stale monitor; its state is read where it is wanted.
  for (const auto& m : all) (void)m->Status();
}

void Set::RunRefresh(const Context& ctx, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) return;
  while (ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(period))) Refresh();
}

}  // namespace cv::netreach
