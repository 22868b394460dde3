#include "internal/discovery/scan.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/discovery/lan_switch.h"
#include "internal/logging/logger.h"

namespace cv::discovery {

const Error ErrBrowsePanicked("discovery: browse panicked");

namespace {

// What the query and the waiting caller share; the query may outlive the wait.
struct ScanState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<MDNSAnswer> kept;  // guarded by mu
  bool finished = false;         // guarded by mu
  std::optional<Error> err;      // guarded by mu: the query's error
};

}  // namespace

bool entryMatchesService(const MDNSAnswer& answer, std::string_view service) {
  std::string name = ToLowerASCII(answer.full_name);
  return name.find("." + ToLowerASCII(service) + ".") != std::string::npos;
}

bool detectIPv6Support() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  ::close(fd);
  return ok;
}

Result<std::vector<MDNSAnswer>> scanOnce(const Context& ctx, const Hooks& hooks, std::chrono::nanoseconds timeout,
                                         std::string_view service, bool ipv4_only,
                                         std::function<bool(const MDNSAnswer&)> keep) {
  auto state = std::make_shared<ScanState>();
  MDNSQuery query{.service = std::string(service), .domain = "local", .timeout = timeout, .ipv6 = !ipv4_only};
  // Detached: when the caller's context ends it answers at once, and the
  // query, bounded by its own time-out and the same context, ends on its own.
  std::thread([state, browser = hooks.browser, query, keep = std::move(keep), ctx] {
    auto deliver = [&](MDNSAnswer answer) {
      logging::RecoverAndLog("discovery.browseCollect", [&] {
        if (!entryMatchesService(answer, query.service) || !keep(answer)) return;
        std::lock_guard lock(state->mu);
        if (state->kept.size() < kMaxScanRecords) state->kept.push_back(std::move(answer));
      });
    };
    std::optional<Error> err = ErrBrowsePanicked;
    logging::RecoverAndLog("discovery.browseQuery", [&] {
      Status st = browser->Browse(ctx, query, deliver);
      err = st ? std::nullopt : std::optional<Error>(st.error());
    });
    std::lock_guard lock(state->mu);
    state->finished = true;
    state->err = err;
    state->cv.notify_all();
  }).detach();

  std::unique_lock lock(state->mu);
  if (!WaitUntil(ctx, state->cv, lock, [&] { return state->finished; })) {
    return Fail(ctx.Err().value_or(ErrCanceled));
  }
  if (state->err && state->kept.empty()) return Fail(*state->err);
  return state->kept;
}

Result<std::vector<MDNSAnswer>> scanAnswers(const Context& ctx, const Hooks& hooks, std::chrono::nanoseconds timeout,
                                            std::string_view service, std::function<bool(const MDNSAnswer&)> keep) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (LANDisabled()) return std::vector<MDNSAnswer>{};
  if (hooks.ipv6_supported()) {
    auto both = scanOnce(ctx, hooks, timeout, service, false, keep);
    if (both) return both;
    if (auto err = ctx.Err()) return Fail(*err);
    auto v4 = scanOnce(ctx, hooks, timeout, service, true, keep);
    if (v4) return v4;
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(Errorw(fmt::format("lan scan failed (v4+v6: {}; v4-only retry: {})", both.error(), v4.error()),
                       {both.error(), v4.error()}));
  }
  auto v4 = scanOnce(ctx, hooks, timeout, service, true, keep);
  if (v4) return v4;
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(Errorw(fmt::format("lan scan failed (v4-only, no IPv6 support: {})", v4.error()), {v4.error()}));
}

}  // namespace cv::discovery
