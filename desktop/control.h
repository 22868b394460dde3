#pragma once
// The shell's control server: a small HTTP server on a random loopback port
// through which the till server it started asks for another window mode, for
// a normal window (to reach the desktop), and reports that people still touch
// the screen. Every request needs the token and must come from no web page
// (no "Origin"). The window, the start-up failure page or the browser
// fallback installs the operations its routes call. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "platform/http/response.h"

namespace cv::http {
class Server;
}

namespace cv::desktop {

// What the control routes do to the window; either may be absent.
struct windowOps {
  std::function<Status()> ExitToOS;
  std::function<Status(std::string_view mode)> ApplyMode;
};

// The four window modes, exactly as written.
bool validWindowMode(std::string_view mode);

class ControlServer {
 public:
  // Listens on 127.0.0.1 on a port the system chooses, with a fresh token of
  // 32 random bytes in hex. Errors: "control listener: …", "control token: …".
  static Result<std::unique_ptr<ControlServer>> New();
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Addr() const { return addr_; }
  // Never logged: only the child started with it may know it.
  const std::string& Token() const { return token_; }

  void SetOps(std::shared_ptr<const windowOps> ops);
  void SetAppliedMode(std::string_view mode);
  // Stops serving, giving running requests up to 2 s. Idempotent.
  Status Close();

  // The routes behind the guard (for the server, and for tests).
  Result<http::Handler> handler();

 private:
  ControlServer(std::string addr, std::string token);
  std::shared_ptr<const windowOps> currentOps() const;

  void exitToOS(http::ResponseWriter& w, http::Request& r);
  void applyMode(http::ResponseWriter& w, http::Request& r);
  void inputHeartbeat(http::ResponseWriter& w, http::Request& r);
  void diagnostics(http::ResponseWriter& w, http::Request& r);

  const std::string addr_;
  const std::string token_;
  const Time started_at_;

  mutable std::shared_mutex mu_;  // guards the four below
  std::shared_ptr<const windowOps> ops_;
  Time last_input_at_{};
  bool have_input_ = false;
  std::string last_applied_mode_;

  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  std::once_flag closed_;
};

}  // namespace cv::desktop
