#pragma once
// How screens change the till's window. The window belongs to another
// process: the desktop shell on a PC (which long-polls the shell channel and,
// when it started this server, also listens on a loopback control address),
// or the systemd kiosk service on a dedicated Linux kiosk appliance. The
// start chooses one controller; every operation only answers an error value.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/netaccess/http.h"

namespace cv::pages {

class ShellChannel;

extern const Error ErrKioskAppliance;     // "this till is a dedicated kiosk appliance with no OS desktop to exit to"
extern const Error ErrNoDesktopShell;     // "no desktop shell is attached to control the window"
extern const Error ErrShellNotConfirmed;  // "the desktop shell did not confirm leaving the window mode"
extern const Error ErrNotSupported;       // "not_supported"
extern const Error ErrNoShell;            // "no_shell"

class WindowController {
 public:
  virtual ~WindowController() = default;
  virtual Status ApplyMode(std::string_view mode) = 0;
  // Leaves full screen or kiosk so that the desktop is reachable.
  virtual Status ExitToOS() = 0;
  // A person touched the screen or keyboard just now.
  virtual Status RecordInputHeartbeat() = 0;
  // Lifts the kiosk lock of a self-order kiosk device.
  virtual Status ReleaseKiosk() = 0;
};

// Where nothing owns the window: every operation succeeds doing nothing, but
// there is no kiosk to release.
class NoopWindowController final : public WindowController {
 public:
  Status ApplyMode(std::string_view) override { return Ok(); }
  Status ExitToOS() override { return Ok(); }
  Status RecordInputHeartbeat() override { return Ok(); }
  Status ReleaseKiosk() override;
};

// The shell's control server, reached directly: each operation is one form
// post with the shell's token, bounded by the client's time limit.
class HTTPWindowController final : public WindowController {
 public:
  HTTPWindowController(std::string addr, std::string token, netaccess::Client client);
  Status ApplyMode(std::string_view mode) override;
  Status ExitToOS() override;
  Status RecordInputHeartbeat() override;
  Status ReleaseKiosk() override;

  const std::string& addr() const { return addr_; }

 private:
  Status post(std::string_view path, std::string_view form) const;

  std::string addr_;
  std::string token_;
  netaccess::Client client_;
};

// From "CV_DESKTOP_CONTROL_ADDR" and "CV_DESKTOP_CONTROL_TOKEN" (both trimmed),
// with a 3 s client through the outbound guard; none without an address.
std::shared_ptr<HTTPWindowController> NewHTTPWindowControllerFromEnv();

// A desktop shell owns the window and polls the channel. The control server
// is used only while the shell has not polled for 60 s.
class ShellPollWindowController final : public WindowController {
 public:
  // fallback may be absent; an ack_timeout of zero or below means 3 s.
  ShellPollWindowController(std::shared_ptr<ShellChannel> ch, std::shared_ptr<WindowController> fallback,
                            std::chrono::nanoseconds ack_timeout = {});
  Status ApplyMode(std::string_view mode) override;
  // Succeeds once the shell reports "normal" as applied; ErrShellNotConfirmed
  // (wrapped) when it does not in time; ErrNoDesktopShell, or the fallback's
  // answer, when no shell polls.
  Status ExitToOS() override;
  Status RecordInputHeartbeat() override;
  Status ReleaseKiosk() override;

  const WindowController* fallback() const { return fallback_.get(); }

 private:
  std::shared_ptr<ShellChannel> ch_;
  std::shared_ptr<WindowController> fallback_;
  std::chrono::nanoseconds ack_timeout_;
};

// A dedicated Linux kiosk appliance: the kiosk window is a systemd unit,
// switched through systemctl; there is no desktop to exit to.
class KioskSystemdWindowController final : public WindowController {
 public:
  using RunFunc = std::function<Status(std::string_view verb)>;
  // run takes a systemctl verb; none means runSystemctlKiosk.
  explicit KioskSystemdWindowController(RunFunc run = nullptr);
  // "kiosk" enables and starts the unit, every other mode disables and stops
  // it; the first failing verb ends the call.
  Status ApplyMode(std::string_view mode) override;
  Status ExitToOS() override;
  Status RecordInputHeartbeat() override { return Ok(); }
  Status ReleaseKiosk() override;

 private:
  RunFunc run_;
};

// "sudo -n systemctl <verb> corvane-kiosk.service", at most 30 s, its output
// in the error.
Status runSystemctlKiosk(std::string_view verb);

inline constexpr std::string_view kKioskUnitFile = "/etc/systemd/system/corvane-kiosk.service";

// The controller of this till: the kiosk appliance's on Linux when "CV_KIOSK"
// is exactly "1" or the kiosk unit file exists; otherwise the shell-poll
// controller (with the shell's control server as fallback when the
// environment names it), and the channel is marked as having an exit path.
std::shared_ptr<WindowController> newWindowController(const std::shared_ptr<ShellChannel>& ch, bool kiosk_unit_exists,
                                                      std::string_view os);

}  // namespace cv::pages
