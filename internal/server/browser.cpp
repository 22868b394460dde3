/*
 * Opens the till's page in a browser once the server can be reached. openBrowserFor moves the work
 * to a background thread, where openSetupPage turns the bound address into one a browser can use,
 * tries to connect until something answers, and calls the opener. That opener is shared state
 * behind a mutex and can be replaced through SetOpenURL. shouldOpenBrowser gives the decision
 * separately; openBrowserFor does not consult it.
 */
#include "internal/server/browser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/server/listen.h"

extern char** environ;

namespace cv::server {

namespace {

// With connections refused at once, 50 attempts and their pauses take about 5 s; with one address
// that times out each time, about 15 s.
constexpr int kAttempts = 50;
constexpr auto kConnectTimeout = std::chrono::milliseconds(200);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// On a desktop session, the desktop's opener; without one (a service, a test
// run) nothing can show a page.
void openWithDesktop(const std::string& url) {
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return;
  std::array<char*, 3> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return;
  // Reaped on its own thread so that no zombie stays behind.
  std::thread([pid] {
    int st = 0;
    // A signal can interrupt the wait before the child has ended, so only that error repeats it.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::mutex& openMu() {
  static std::mutex mu;
  return mu;
}
OpenURLFunc& openURL() {
  static OpenURLFunc f = openWithDesktop;
  return f;
}

// One TCP connection attempt with a connect timeout.
bool answers(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // The socket turns writable when the connection fails as well as when it succeeds, so
      // SO_ERROR has to tell which it was.
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count())) == 1 &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace

void SetOpenURL(OpenURLFunc f) {
  std::lock_guard lock(openMu());
  openURL() = f ? std::move(f) : OpenURLFunc(openWithDesktop);
}

bool shouldOpenBrowser() {
  std::string open = env("CV_OPEN_BROWSER");
  // A value set here decides alone, even in kiosk mode; only when it is empty does the kiosk
  // setting count.
  if (!open.empty()) return IsTrueForm(open);
  return !IsTrueForm(env("CV_KIOSK"));
}

void openSetupPage(std::string_view bound_addr) {
  std::string host, port;
  if (!splitHostPort(bound_addr, host, port)) return;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  // When every attempt fails the page is opened all the same.
  for (int i = 0; i < kAttempts; ++i) {
    if (answers(host, port)) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  OpenURLFunc f;
  {
    // The opener is copied under the lock and called outside it, so a slow one does not block
    // SetOpenURL.
    std::lock_guard lock(openMu());
    f = openURL();
  }
  f("http://" + joinHostPort(host, port));
}

void openBrowserFor(const std::string& bound_addr) {
  std::thread([bound_addr] {
    logging::RecoverAndLog("server.openSetupPage", [&] { openSetupPage(bound_addr); });
  }).detach();
}

}  // namespace cv::server
