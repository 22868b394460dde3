/*
 * Serves the till's window mode over HTTP and takes in signs that someone is using it. The shell's
 * poll reports which mode it shows and may be held until the mode changes, while other callers get
 * a plain answer that hides full screen and kiosk. The toggle route writes a new mode into the
 * same shell channel, from which the held poll is answered, and then records the change in the
 * audit log. Heartbeats update one process-wide time under a lock and are passed on to the window
 * controller.
 */
#include "internal/pages/window_state.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <semaphore>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/languard/ip.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/shell_channel.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages {

namespace {

constexpr auto kLongestPoll = std::chrono::seconds(25);
constexpr auto kHeartbeatGapWorthNoting = std::chrono::seconds(120);
// Held polls at once in the whole process; one more is answered at once.
constexpr std::ptrdiff_t kPollPlaces = 4;

bool hidesDesktop(std::string_view mode) { return mode == "fullscreen" || mode == "kiosk"; }

// The whole text must be a number: "12" gives 12, while "12x", "-1", an empty text and a number
// too large for 64 bits all give 0.
uint64_t parseSince(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

std::mutex heartbeat_mu;
Time last_heartbeat{};  // heartbeat_mu; zero until the first one

void noteHeartbeat() {
  Time now = clock::Now();
  Time previous;
  {
    std::lock_guard lock(heartbeat_mu);
    // Reading the old time and storing the new one is a single step under the lock, so two
    // heartbeats at once cannot both count as the first. Logging happens after the lock is
    // released.
    previous = std::exchange(last_heartbeat, now);
  }
  if (previous == Time{}) {
    logging::L().Infof("input heartbeat: first heartbeat received");
  } else if (now - previous > kHeartbeatGapWorthNoting) {
    auto gap = std::chrono::round<std::chrono::seconds>(now - previous);
    logging::L().Infof("input heartbeat: resumed after a {} gap", FormatDuration(gap));
  }
}

void answerMode(http::ResponseWriter& w, std::string_view mode, bool launch, uint64_t rev) {
  nlohmann::ordered_json data;
  data["window_mode"] = mode;
  data["launch_on_startup"] = launch;
  data["rev"] = rev;
  http::WriteData(w, 200, data);
}

void answerToggle(http::ResponseWriter& w, std::string_view mode, bool applied, std::string_view reason) {
  nlohmann::ordered_json data;
  data["window_mode"] = mode;
  data["applied"] = applied;
  data["reason"] = reason;
  http::WriteData(w, 200, data);
}

}  // namespace

void resetInputHeartbeatForTest() {
  std::lock_guard lock(heartbeat_mu);
  last_heartbeat = Time{};
}

// An address that does not split into host and port is tried whole, and text that is no IP address
// counts as not loopback.
bool isLoopbackAddr(std::string_view addr) {
  std::string_view host = addr;
  if (auto split = languard::SplitHostPort(addr)) host = split->first;
  auto ip = languard::IP::Parse(host);
  return ip && ip->IsLoopback();
}

std::chrono::nanoseconds longPollWait(std::string_view wait) {
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(wait.data(), wait.data() + wait.size(), secs);
  if (ec != std::errc() || end != wait.data() + wait.size() || secs <= 0) return {};
  // Seconds are capped at 3600 before the conversion, since a huge count would overflow in
  // nanoseconds; the 25 s limit then applies. "10" waits 10 s and "40" waits 25 s.
  return std::min<std::chrono::nanoseconds>(std::chrono::seconds(std::min<int64_t>(secs, 3600)), kLongestPoll);
}

bool windowToggleShellReady(const DeviceServices& devices, const http::Request& r) {
  // The order matters: Shell may be null and is tested before it is used.
  return isLoopbackAddr(r.remote_addr()) && devices.Shell && devices.Shell->IsExitPath() &&
         devices.Shell->Attached(kShellAttachedWithin);
}

bool windowToggleOffered(const Deps& deps, const DeviceServices& devices, const http::Request* r) {
  if (!r || r->path().starts_with("/self-order")) return false;
  // The rendering hook hands the request over as read-only; the permission
  // look-up only caches the user's grants on it.
  return windowToggleShellReady(devices, *r) && canPerform(deps, const_cast<http::Request&>(*r), "settings");
}

// The handler keeps references to deps and devices, so both must outlive the router.
void registerWindowToggle(auth::Router& router, const Deps& deps, const DeviceServices& devices) {
  router.Handle(
      "POST /api/settings/window-mode/toggle",
      [&deps, &devices](http::ResponseWriter& w, http::Request& r) {
        // The same-origin rule was applied before the route: a page elsewhere never gets here.
        if (!canPerform(deps, r, "settings")) {
          return http::WriteJSONError(w, 403, "forbidden", "manager or admin required");
        }
        if (!windowToggleShellReady(devices, r)) {
          return answerToggle(w, devices.Shell ? devices.Shell->Snapshot().mode : "", false, "no_shell");
        }
        std::string current = devices.Shell->Snapshot().mode;
        std::string_view next;
        // Maximized is not remembered: from maximized, one toggle gives full screen and the next
        // gives normal.
        if (current == "normal" || current == "maximized") {
          next = "fullscreen";
        } else if (current == "fullscreen") {
          next = "normal";
        } else {
          // Kiosk is entered and left only through the settings, never by a key.
          return answerToggle(w, current, false, "kiosk_locked");
        }
        // Another request may have changed the mode since the snapshot. The swap succeeds only if
        // it is still current, so a kiosk mode set meanwhile is not overwritten.
        if (!devices.Shell->CompareAndSetMode(current, next)) {
          return answerToggle(w, devices.Shell->Snapshot().mode, false, "kiosk_locked");
        }
        auto user = auth::FromContext(r);
        std::string actor = user ? user->ID : "system";
        if (deps.Db) {
          auto st = writeAudit(r.context(), *deps.Db, actor, "", "settings", "display.window_mode",
                               "window_mode_toggled", {{"mode", next}, {"via", "f11"}});
          // The mode has changed by now, so a failed audit write is logged and the toggle still
          // reports success.
          if (!st) logging::L().Errorf("audit window_mode_toggled: {}", st.error());
        }
        // Here applied means that the channel took the mode; the handler does not wait for the
        // shell to show it.
        answerToggle(w, next, true, "");
      },
      auth::kSignedInRoute);
}

void registerWindowState(auth::Router& router, const Deps& deps, const DeviceServices& devices) {
  registerWindowToggle(router, deps, devices);

  // Shared ownership lets the handler be copied, which a semaphore itself cannot be, and all
  // copies count the same places.
  auto places = std::make_shared<std::counting_semaphore<kPollPlaces>>(kPollPlaces);
  router.Handle(
      "GET /api/window-mode",
      [&deps, &devices, places](http::ResponseWriter& w, http::Request& r) {
        RuntimeState state = deps.CurrentState();
        const http::Values& q = r.query();
        // Asking for live control is not enough; the request must also come from this machine.
        bool live = q.Get("control") == "live" && isLoopbackAddr(r.remote_addr());
        if (!devices.Shell) {
          std::string mode(ClampWindowMode(state.WindowMode));
          if (!live && hidesDesktop(mode)) mode = "normal";
          return answerMode(w, mode, state.LaunchOnStartup, 1);
        }
        ShellChannel& ch = *devices.Shell;
        // These callers leave no trace in the channel: they are not noted as a shell and cannot
        // set its mode.
        if (!live || !ch.IsExitPath()) {
          ShellChannel::State s = ch.Snapshot();
          return answerMode(w, hidesDesktop(s.mode) ? "normal" : s.mode, state.LaunchOnStartup, s.rev);
        }
        std::string applied(q.Get("applied"));
        // False when the server side chose a mode already: that one stays.
        (void)ch.AdoptIfUntouched(applied);
        // Noting the poll marks the shell as attached and passes on its applied mode, which is
        // what a waiting ExitToOS looks for. It has to come before the wait below, which may last
        // 25 s.
        ch.NoteSeen(applied);
        uint64_t since = parseSince(q.Get("since"));
        auto wait = longPollWait(q.Get("wait"));
        ShellChannel::State s;
        // The wait is tested first, so a request that does not want to be held takes no place.
        // try_acquire does not block: with four polls held, a fifth gets the current state at
        // once.
        if (wait > std::chrono::nanoseconds::zero() && places->try_acquire()) {
          s = ch.Wait(r.context(), since, wait);
          places->release();
        } else {
          s = ch.Snapshot();
        }
        answerMode(w, s.mode, state.LaunchOnStartup, s.rev);
      },
      auth::kPublicRoute);

  router.Handle(
      "POST /api/window/input-heartbeat",
      [&deps](http::ResponseWriter& w, http::Request&) {
        noteHeartbeat();
        if (deps.WindowCtl) {
          // A failed forward is only logged; the sender gets 204 either way.
          if (auto st = deps.WindowCtl->RecordInputHeartbeat(); !st) {
            logging::L().Infof("input heartbeat forward: {}", st.error());
          }
        }
        w.WriteHeader(204);
      },
      {.background = true, .board = auth::Board::kAction});
}

}  // namespace cv::pages
