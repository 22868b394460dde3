// tcp_open, tcp_write, tcp_read, tcp_close: plain byte connections of a
// plug-in to a device or service named by one of its "tcp:" grants. The
// grant is asked again before every write and read, so a revoked grant cuts
// off a connection that is already open.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/base/oserror.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/dial.h"
#include "internal/netaccess/netaccess.h"
#include "internal/plugins/manifest/grants.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/egress.h"
#include "internal/wasmrt/host_call.h"
#include "internal/wasmrt/host_http.h"
#include "internal/wasmrt/tcp_conns.h"

namespace cv::wasmrt {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxOpenWaitMs = 15000;
constexpr uint32_t kMaxReadWaitMs = 30000;
// This bounds a whole tcp_write, not one send: tcpWrite turns it into a single deadline before its
// loop, so a peer that takes a few bytes at a time cannot stretch the call.
constexpr auto kWriteWait = 10s;
constexpr auto kConnectAttempt = 10s;
// The capacity comes from the guest, so this also bounds the host buffer tcpRead allocates per
// call. A guest offering 1,000,000 bytes gets at most 262,144 and has to read again for the rest.
constexpr uint32_t kMaxReadChunk = 262144;

// Takes the earlier of now + d and the context's own deadline. With d at 10 s and a context that
// ends in 3 s the wait is 3 s, and a context without a deadline leaves the full 10 s.
Clock::time_point effectiveDeadline(const Context& ctx, Clock::duration d) {
  auto at = Clock::now() + d;
  if (auto dl = ctx.Deadline(); dl && *dl < at) return *dl;
  return at;
}

// An IPv6 host contains colons itself, so it is bracketed to keep the port apart: "::1" and 80
// give "[::1]:80", "localhost" and 80 give "localhost:80". The host has to arrive without
// brackets, which tcpOpen sees to; otherwise they would be doubled and the grant would not match.
std::string tcpAddr(std::string_view host, uint32_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ok means some grant covers the address. exact means the grant names this very address rather
// than "tcp:*", and it is what opens the way to a non-public address. {false, false} is a refusal.
struct Authorized {
  bool ok = false, exact = false;
};

// An exact grant is looked at before the wildcard, so a plug-in holding both counts as exact. If
// the lookup itself fails, the answer is a refusal and no permission check is made for the audit.
Authorized tcpAddrAuthorized(const Context& ctx, HostState& st, const std::string& addr) {
  auto m = plugins::manifest::tcpGrantMatch(ctx, *st.db, st.pluginID, addr);
  if (!m) return {};
  if (m->matched) return {true, true};
  if (m->wildcard) return {true, false};
  // Both refused; asked so that the denials are audited.
  plugins::CheckPermission(ctx, *st.db, st.pluginID, "tcp:" + addr)
      .Ignore("asked only for the audit row of the denial; the answer is known");
  plugins::CheckPermission(ctx, *st.db, st.pluginID, "tcp:*")
      .Ignore("asked only for the audit row of the denial; the answer is known");
  return {};
}

// The grants are looked up afresh for the address the handle was opened with. A connection to a
// non-public peer needs the exact grant for as long as it is used: if that one is withdrawn while
// "tcp:*" stays, the next write or read is refused, although the wildcard still covers the name.
bool tcpHandleAuthorized(const Context& ctx, HostState& st, const TCPConnRegistry::Conn& c) {
  Authorized a = tcpAddrAuthorized(ctx, st, c.addr);
  if (!a.ok) return false;
  if (!c.nonPublic || a.exact) return true;
  plugins::CheckPermission(ctx, *st.db, st.pluginID, "tcp:" + c.addr)
      .Ignore("asked only for the audit row of the denial; the answer is known");
  return false;
}

// Waits until the socket is ready for ev or the deadline passes.
Status waitFor(int fd, short ev, Clock::time_point until, const Context& ctx) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return Fail(Error("i/o timeout"));
    // The wait is cut into slices of at most 100 ms so that a cancelled context is noticed soon,
    // not only at the deadline. Rounding up matters at the end: 0.4 ms left becomes 1 ms, where
    // rounding down would give 0 and poll would spin until the time is over.
    int slice = static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 100));
    pollfd p{fd, ev, 0};
    int rc = ::poll(&p, 1, slice);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(OSError("poll", "", errno));
    // Any reported event ends the wait, POLLERR and POLLHUP included. The send or recv that
    // follows then yields the actual error or end of stream. A result of 0 means only that the
    // slice ran out, and the loop looks at context and deadline again.
    if (rc > 0) return Ok();
  }
}

// Resolving and admission come first, and only addresses Admitted returns are dialled, by number,
// so the name is not looked up a second time between check and connect. They are tried in order
// until one connects; if none does, the last error is returned, or "no address" for an empty list.
Result<netaccess::Socket> dialChecked(const Context& ctx, const HostState& st, std::string_view host, uint32_t port,
                                      bool exact, bool& nonPublic) {
  const EgressDialer& d = st.egress ? *st.egress : DefaultEgressDialer();
  auto addrs = d.Admitted(ctx, host, static_cast<int>(port), exact, false, false);
  if (!addrs) return Fail(addrs.error());
  static const netaccess::DialFunc dial = netaccess::DialContext(netaccess::TCPDialer(kConnectAttempt));
  std::optional<Error> last;
  for (const auto& a : *addrs) {
    std::string target = a.len == 16 ? fmt::format("[{}]:{}", a.String(), port) : fmt::format("{}:{}", a.String(), port);
    auto s = dial(ctx, "tcp", target);
    if (s) {
      // Taken from the address that really connected, as one name can have public and private
      // addresses. The value is kept with the handle for tcpHandleAuthorized; it is not set when
      // dialling fails.
      nonPublic = !IsPublicIP(a);
      return s;
    }
    last = s.error();
    // Once the open's time is up, the remaining addresses would fail too, so the last real error
    // is kept.
    if (ctx.Done()) break;
  }
  return Fail(last.value_or(Error("no address")));
}

// Checks run from cheap to costly: guard, demo mode, arguments, grant, and then the dial. The
// registry is asked for a handle only after the connection stands, so a plug-in at its limit still
// makes the connection before it is turned away.
void tcpOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  if (netaccess::Demo()) {
    logging::L().Infof("[wasm:{}] tcp egress denied: demo mode", st->pluginID);
    return host::answer(r, kRefused);
  }
  auto hv = host::readGuest(hc, host::u32(a, 0), host::u32(a, 1));
  if (!hv || hv->empty()) return host::answer(r, kBadArgument);
  std::string h(*hv);
  // "[::1]" becomes "::1", so both spellings lead to the same grant and the same dial target. "[]"
  // becomes empty and is rejected below.
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const uint32_t port = host::u32(a, 2);
  if (h.empty() || port == 0 || port > 65535) return host::answer(r, kBadArgument);
  const std::string addr = tcpAddr(h, port);
  Authorized auth = tcpAddrAuthorized(st->ctx, *st, addr);
  if (!auth.ok) return host::answer(r, kRefused);

  // A wait of 0 becomes 1 ms and 60000 becomes 15000. The timeout hangs off the call's own
  // context, so an earlier end of that context still counts.
  uint32_t ms = std::clamp<uint32_t>(host::u32(a, 3), 1, kMaxOpenWaitMs);
  auto [ctx, cancel] = WithTimeout(st->ctx, std::chrono::milliseconds(ms));
  bool nonPublic = false;
  auto sock = dialChecked(ctx, *st, h, port, auth.exact, nonPublic);
  cancel();
  if (!sock) {
    if (Is(sock.error(), ErrEgressDenied)) {
      LogEgressDenied(st->pluginID, sock.error());
      return host::answer(r, kRefused);
    }
    logging::L().Infof("[wasm:{}] tcp open {}:{} failed: {}", st->pluginID, h, port, sock.error());
    return host::answer(r, kHostFailure);
  }
  auto shared = std::make_shared<netaccess::Socket>(std::move(*sock));
  auto handle = TCPConns().Open(st->pluginID, {shared, addr, nonPublic});
  if (!handle) {
    logging::L().Infof("[wasm:{}] tcp open {}:{} refused: max {} handles", st->pluginID, h, port,
                       TCPConnRegistry::kMaxPerPlugin);
    return host::answer(r, kBadArgument);
  }
  host::answer(r, *handle);
}

void tcpWrite(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  const int32_t handle = host::s32(a, 0);
  auto c = TCPConns().Get(st->pluginID, handle);
  if (!c) return host::answer(r, kNotFound);
  // The handle is looked up before the grant, so an unknown number yields kNotFound even for a
  // plug-in without grants. c is a copy sharing the socket, which keeps the descriptor open here
  // if another call closes the handle meanwhile.
  if (!tcpHandleAuthorized(st->ctx, *st, *c)) return host::answer(r, kRefused);
  auto data = host::readGuest(hc, host::u32(a, 1), host::u32(a, 2));
  if (!data) return host::answer(r, kBadArgument);
  const auto until = effectiveDeadline(st->ctx, kWriteWait);
  const int fd = c->sock->fd();
  size_t done = 0;
  // Empty data skips the loop and answers 0. If sending fails part-way, the answer is kHostFailure
  // and the guest does not learn how many bytes had already gone out.
  while (done < data->size()) {
    if (auto w = waitFor(fd, POLLOUT, until, st->ctx); !w) {
      logging::L().Infof("[wasm:{}] tcp write handle {} failed: {}", st->pluginID, handle, w.error());
      return host::answer(r, kHostFailure);
    }
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, whose default
    // action ends the process. MSG_DONTWAIT keeps a full send buffer from blocking past the
    // deadline; EAGAIN goes back to waitFor.
    ssize_t n = ::send(fd, data->data() + done, data->size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      logging::L().Infof("[wasm:{}] tcp write handle {} failed: {}", st->pluginID, handle, OSError("write", "", errno));
      return host::answer(r, kHostFailure);
    }
    done += static_cast<size_t>(n);
  }
  host::answer(r, static_cast<int32_t>(done));
}

void tcpRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  const int32_t handle = host::s32(a, 0);
  auto c = TCPConns().Get(st->pluginID, handle);
  if (!c) return host::answer(r, kNotFound);
  if (!tcpHandleAuthorized(st->ctx, *st, *c)) return host::answer(r, kRefused);
  const uint32_t cap = host::u32(a, 2);
  if (cap == 0) return host::answer(r, kBadArgument);
  const uint32_t chunk = std::min(cap, kMaxReadChunk);
  // The output range is checked before anything is received, because bytes taken off the socket
  // for a bad range would be lost. Only chunk bytes need to lie in memory, not the full capacity
  // the guest claimed.
  if (!hc.memory().Span(host::u32(a, 1), chunk)) return host::answer(r, kBadArgument);
  const uint32_t ms = std::clamp<uint32_t>(host::u32(a, 3), 1, kMaxReadWaitMs);
  const auto until = effectiveDeadline(st->ctx, std::chrono::milliseconds(ms));
  const int fd = c->sock->fd();
  auto fail = [&](const Error& e) {
    logging::L().Infof("[wasm:{}] tcp read handle {} failed: {}", st->pluginID, handle, e);
    host::answer(r, kHostFailure);
  };
  std::string buf(chunk, '\0');
  for (;;) {
    if (auto w = waitFor(fd, POLLIN, until, st->ctx); !w) return fail(w.error());
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail(OSError("read", "", errno));
    // The peer's orderly close is reported as kHostFailure, like a timeout or an error; the log
    // line tells them apart.
    if (n == 0) return fail(Error("EOF"));
    buf.resize(static_cast<size_t>(n));
    break;
  }
  host::answer(r, WriteGuest(hc.memory(), host::u32(a, 1), chunk, buf));
}

// No grant is asked here, so a plug-in whose grant was revoked can still give up its connections.
// An unknown or already closed handle also answers 0.
void tcpClose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  TCPConns().Close(st->pluginID, host::s32(a, 0));
  host::answer(r, 0);
}

// Ends what another call may be waiting on; the descriptor itself closes
// when the last user lets go, so it is never reused under a reader.
void hangUp(const TCPConnRegistry::Conn& c) {
  if (c.sock && c.sock->fd() >= 0) ::shutdown(c.sock->fd(), SHUT_RDWR);
}

}  // namespace

// The limit is tested before the counter moves, so a refused open uses up no number. A plug-in's
// first handle is 0, the value a new map entry starts with.
std::optional<int32_t> TCPConnRegistry::Open(std::string_view plugin, Conn c) {
  std::lock_guard lk(mu_);
  auto& table = open_[std::string(plugin)];
  if (table.size() >= kMaxPerPlugin) return std::nullopt;
  int32_t& next = next_[std::string(plugin)];
  int32_t h = next++;
  table.emplace(h, std::move(c));
  return h;
}

std::optional<TCPConnRegistry::Conn> TCPConnRegistry::Get(std::string_view plugin, int32_t handle) const {
  std::lock_guard lk(mu_);
  auto t = open_.find(plugin);
  if (t == open_.end()) return std::nullopt;
  auto it = t->second.find(handle);
  if (it == t->second.end()) return std::nullopt;
  return it->second;
}

void TCPConnRegistry::Close(std::string_view plugin, int32_t handle) {
  std::optional<Conn> gone;
  {
    std::lock_guard lk(mu_);
    auto t = open_.find(plugin);
    if (t == open_.end()) return;
    auto it = t->second.find(handle);
    if (it == t->second.end()) return;
    gone = std::move(it->second);
    t->second.erase(it);
  }
  // The entry was moved out under the lock, and the shutdown happens after it is released. A call
  // blocked in waitFor on a copy of this connection wakes up, as poll reports the hang-up.
  hangUp(*gone);
}

void TCPConnRegistry::CloseAll(std::string_view plugin) {
  std::map<int32_t, Conn> gone;
  {
    std::lock_guard lk(mu_);
    auto t = open_.find(plugin);
    if (t != open_.end()) {
      gone = std::move(t->second);
      open_.erase(t);
    }
    // Dropping the counter makes the plug-in's next handle 0 again, unlike Close, after which
    // numbers go on rising.
    if (auto n = next_.find(plugin); n != next_.end()) next_.erase(n);
  }
  for (const auto& [h, c] : gone) hangUp(c);
}

// One registry serves the process, so a handle outlives the instance that opened it and works in
// the plug-in's next event.
TCPConnRegistry& TCPConns() {
  static TCPConnRegistry r;
  return r;
}

namespace host {
void TCPOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { tcpOpen(hc, a, r); }
void TCPWrite(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { tcpWrite(hc, a, r); }
void TCPRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { tcpRead(hc, a, r); }
void TCPClose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { tcpClose(hc, a, r); }
}  // namespace host

}  // namespace cv::wasmrt
