/*
 * Runs the loopback HTTP server through which the started till server reaches the shell's window.
 * New binds the port, draws the token, builds the guarded routes and hands the listener to a
 * serving thread; from then on a request passes the guard before its route method runs. The window
 * operations arrive separately through SetOps, so the routes that need them answer 503 until then.
 * Request threads and the shell share the operations, the last applied mode and the heartbeat time
 * under one shared mutex, which is not held while an operation runs.
 */
#include "desktop/control.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"

namespace cv::desktop {

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kCloseGrace = std::chrono::seconds(2);
// Compared with a strict "greater than": heartbeats exactly 120 s apart log nothing, 121 s apart
// do.
constexpr auto kHeartbeatGapWorthNoting = std::chrono::seconds(120);
constexpr std::string_view kNotReady = "desktop shell window not ready";

// Equal texts, in a time that tells nothing about where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  // A difference in length counts from the start. Otherwise the zeros that pad the shorter text
  // below would make "a" equal to "a" followed by a zero byte.
  unsigned diff = a.size() == b.size() ? 0 : 1;
  // Runs to the end of the longer text with no early exit, so the time depends on the lengths and
  // not on the first differing place.
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

Result<std::string> newToken() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so each round goes on at
  // offset got until all 32 are filled. A real error gives up, so a partly filled token is never
  // returned.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OSError("getrandom", "", errno));
    got += static_cast<size_t>(n);
  }
  return HexEncode(std::span<const unsigned char>(bytes));
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool validWindowMode(std::string_view mode) {
  return mode == "fullscreen" || mode == "kiosk" || mode == "maximized" || mode == "normal";
}

ControlServer::ControlServer(std::string addr, std::string token)
    : addr_(std::move(addr)), token_(std::move(token)), started_at_(clock::Now()) {}

Result<std::unique_ptr<ControlServer>> ControlServer::New() {
  // Port 0 lets the system choose. The real port is known only once the listener is open, so this
  // comes before the constructor, which keeps the address as a constant.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  if (!ln) return Fail(Wrap(ln.error(), "control listener"));
  auto token = newToken();
  if (!token) return Fail(Wrap(token.error(), "control token"));
  std::unique_ptr<ControlServer> s(new ControlServer(ln->addr(), std::move(*token)));
  // The routes keep a plain pointer to this object. It lives on the heap, so handing the
  // unique_ptr to the caller does not move it.
  auto handler = s->handler();
  if (!handler) return Fail(handler.error());
  s->srv_ = std::make_unique<http::Server>(std::move(*handler), http::Limits{.header_timeout = kHeaderTimeout});
  s->serving_ = std::thread([srv = s->srv_.get(), l = std::move(*ln)]() mutable {
    logging::RecoverAndLog("desktop.controlServer", [&] {
      if (auto st = srv->Serve(std::move(l)); !st) logging::L().Errorf("desktop control server: {}", st.error());
    });
  });
  logging::L().Infof("desktop control server listening on {}", s->addr_);
  return s;
}

ControlServer::~ControlServer() { Close().Ignore("a destructor has no one to tell; what it holds is let go with it"); }

Status ControlServer::Close() {
  Status result = Ok();
  // A second caller waits until the first has finished and then gets Ok, not the first caller's
  // result.
  std::call_once(closed_, [&] {
    // When building the routes fails, New destroys an object that has no server yet, and the
    // destructor comes through here.
    if (!srv_) return;
    result = srv_->Shutdown(std::chrono::steady_clock::now() + kCloseGrace);
    // Comes after Shutdown, which makes Serve return. The join is needed because destroying a
    // thread that is still joinable terminates the program.
    if (serving_.joinable()) serving_.join();
  });
  return result;
}

void ControlServer::SetOps(std::shared_ptr<const windowOps> ops) {
  std::unique_lock lock(mu_);
  ops_ = std::move(ops);
}

void ControlServer::SetAppliedMode(std::string_view mode) {
  std::unique_lock lock(mu_);
  last_applied_mode_ = mode;
}

// Hands out a shared pointer, so a route can call its operation without the lock and the
// operations stay alive even when SetOps replaces them meanwhile. Calling under the lock would
// block applyMode for good, as SetAppliedMode takes the same mutex.
std::shared_ptr<const windowOps> ControlServer::currentOps() const {
  std::shared_lock lock(mu_);
  return ops_;
}

Result<http::Handler> ControlServer::handler() {
  // Wraps the single routes and not the mux, so an unknown path gets its 404 without any look at
  // the token.
  auto guarded = [this](void (ControlServer::*route)(http::ResponseWriter&, http::Request&)) {
    return [this, route](http::ResponseWriter& w, http::Request& r) {
      // A web page can make the till's own browser post here, but never
      // without an Origin; and only the started server knows the token.
      if (!r.header().Get("Origin").empty() ||
          !constantTimeEqual(r.header().Get("X-CV-Control-Token"), token_)) {
        return http::PlainError(w, "forbidden", 403);
      }
      (this->*route)(w, r);
    };
  };
  auto mux = http::NewServeMux({{"POST /exit-to-os", guarded(&ControlServer::exitToOS)},
                                {"POST /apply-mode", guarded(&ControlServer::applyMode)},
                                {"POST /input-heartbeat", guarded(&ControlServer::inputHeartbeat)},
                                {"GET /diagnostics", guarded(&ControlServer::diagnostics)}});
  if (!mux) return Fail(Wrap(mux.error(), "control routes"));
  return http::Handler([mux = *mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); });
}

void ControlServer::exitToOS(http::ResponseWriter& w, http::Request&) {
  auto ops = currentOps();
  if (!ops || !ops->ExitToOS) return http::PlainError(w, kNotReady, 503);
  if (auto st = ops->ExitToOS(); !st) return http::PlainError(w, st.error().message(), 500);
  w.WriteHeader(204);
}

void ControlServer::applyMode(http::ResponseWriter& w, http::Request& r) {
  auto ops = currentOps();
  if (!ops || !ops->ApplyMode) return http::PlainError(w, kNotReady, 503);
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string mode = r.FormValue("mode");
  if (!validWindowMode(mode)) return http::PlainError(w, "mode must be one of fullscreen, kiosk, maximized, normal", 400);
  if (auto st = ops->ApplyMode(mode); !st) return http::PlainError(w, st.error().message(), 500);
  // Recorded only after the window accepted the mode; on a refusal diagnostics keeps showing the
  // earlier one.
  SetAppliedMode(mode);
  w.WriteHeader(204);
}

void ControlServer::inputHeartbeat(http::ResponseWriter& w, http::Request&) {
  Time now = clock::Now();
  Time previous;
  bool had = false;
  {
    // Reading the old time and storing the new one happen under one lock, so two heartbeats at
    // once cannot both count as the first. Logging waits until the lock is released.
    std::unique_lock lock(mu_);
    previous = last_input_at_;
    had = have_input_;
    last_input_at_ = now;
    have_input_ = true;
  }
  if (!had) {
    logging::L().Infof("input heartbeat: first heartbeat received");
  } else if (now - previous > kHeartbeatGapWorthNoting) {
    logging::L().Infof("input heartbeat: resumed after a {} gap",
                       FormatDuration(std::chrono::round<std::chrono::seconds>(now - previous)));
  }
  w.WriteHeader(204);
}

void ControlServer::diagnostics(http::ResponseWriter& w, http::Request&) {
  Time last_input;
  bool have_input = false;
  std::string mode;
  {
    std::shared_lock lock(mu_);
    last_input = last_input_at_;
    have_input = have_input_;
    mode = last_applied_mode_;
  }
  Time now = clock::Now();
  // The ordered kind keeps the keys in the order they are set below.
  nlohmann::ordered_json snap;
  std::string last_text = "none received";
  // Without a heartbeat the key is left out altogether; an age of 0 would read as a touch just
  // now.
  if (have_input) {
    double age = seconds(now - last_input);
    snap["last_input_age_seconds"] = age;
    last_text = fmt::format("{:.1f}s ago", age);
  }
  snap["current_window_mode"] = mode;
  double uptime = seconds(now - started_at_);
  snap["uptime_seconds"] = uptime;
  snap["addr"] = addr_;
  logging::L().Infof("diagnostics snapshot requested: uptime={:.0f}s window_mode={} last_input={}", uptime,
                     Quote(mode), last_text);
  nlohmann::ordered_json body;
  body["data"] = std::move(snap);
  body["error"] = nullptr;
  http::WriteJSON(w, 200, body);
}

}  // namespace cv::desktop
