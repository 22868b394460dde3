/*
 * Keeps the shell useful without a native window by handing a page to the default browser.
 * browserFallback opens the till's own address, while startupFailureInBrowser first writes the
 * page to a temporary file and opens that. Both take the opening and the waiting as functions, log
 * a failed opening and still wait, and clean up only afterwards. waitForServer is a wait that
 * lasts as long as the server answers.
 */
#include "desktop/webview_browser_fallback.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "desktop/control.h"
#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"

extern char** environ;

namespace cv::desktop {

namespace {

// With connections refused at once, a server that has ended is noticed at the second check, 30 s
// into the wait. If both checks run into the timeout it takes about 40 s.
constexpr auto kServerCheckEvery = std::chrono::seconds(15);
constexpr auto kServerCheckTimeout = std::chrono::seconds(5);
constexpr int kFailuresToGiveUp = 2;

}  // namespace

std::string fileURL(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return "file://" + boost::urls::encode(p, boost::urls::pchars + '/');
}

// Success means that xdg-open was started, not that a browser showed the page.
Status openBrowser(const std::string& url) {
  std::vector<std::string> args = {"xdg-open", url};
  // These pointers refer into args, which has to stay alive and unchanged until the spawn call
  // returns.
  std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) return Fail(OSError("exec", "xdg-open", rc));
  // Not waited for by the caller; reaped when it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

Status startupFailureInBrowser(std::string_view dir, std::string_view html, const OpenFunc& open,
                               const WaitFunc& wait) {
  // A file URL has no working directory to resolve a relative path against.
  if (dir.empty() || dir[0] != '/') return Fail(Errorf("startup-failure page: temp dir {} is not absolute", Quote(dir)));
  std::string path = std::string(dir) + "/corvane-startup-failure-XXXXXX.html";
  // The 5 is the length of ".html". mkstemps replaces the X characters in place, so from here on
  // path holds the real file name.
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return Fail(OSError("open", path, errno));
  std::optional<Error> write_err, close_err;
  // write may take fewer bytes than asked, so the loop drops what was written and goes on with the
  // rest. An interrupted call is repeated.
  for (std::string_view rest = html; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_err = OSError("write", path, errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that was delayed, so its result counts as well. A page that may
  // be incomplete is removed instead of opened.
  if (::close(fd) != 0) close_err = OSError("close", path, errno);
  if (write_err || close_err) {
    ::unlink(path.c_str());
    std::vector<Error> both;
    if (write_err) both.push_back(*write_err);
    if (close_err) both.push_back(*close_err);
    std::string text = both[0].message();
    if (both.size() > 1) text += "\n" + both[1].message();
    return Fail(Errorw(text, both));
  }
  if (auto st = open(fileURL(path)); !st) {
    logging::L().Warnf("cannot open the startup-failure page {}: {}", path, st.error());
  }
  wait();
  // The file may already have been removed by someone else during the wait, which is no reason for
  // a warning.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logging::L().Warnf("cannot remove the startup-failure page {}: {}", path, OSError("remove", path, errno));
  }
  return Ok();
}

void installNoWindowOps(ControlServer& control) {
  control.SetOps(std::make_shared<const windowOps>(windowOps{
      .ExitToOS = [] { return Ok(); },
      .ApplyMode = [](std::string_view) { return Ok(); },
  }));
}

void browserFallback(std::string_view base, ControlServer* control, std::string_view reason, const OpenFunc& open,
                     const WaitFunc& wait) {
  logging::L().Warnf("no native window: {}; opening the till in the default browser at {} instead", reason, base);
  // Installed before the browser opens, so control requests that arrive during the wait have
  // operations to call.
  if (control) installNoWindowOps(*control);
  if (auto st = open(std::string(base)); !st) {
    logging::L().Warnf("cannot open the default browser at {}: {}", base, st.error());
  }
  wait();
  if (control) control->Close().Ignore("the window is closed and the shell is ending; the control socket goes with it");
}

void waitForServer(const Context& ctx, std::string_view base) {
  netaccess::Client client = netaccess::NewClient(kServerCheckTimeout);
  int failures = 0;
  while (failures < kFailuresToGiveUp) {
    // A false result means that ctx ended during the sleep.
    if (!ctx.SleepFor(kServerCheckEvery)) return;
    netaccess::Request req;
    req.url = std::string(base);
    req.max_response_body = 0;
    if (client.Do(ctx, req)) {
      // Failures must follow each other: fail, answer, fail leaves the count at 1 and the wait
      // goes on.
      failures = 0;
    } else {
      ++failures;
    }
  }
}

std::string webViewInitFailureReason(uint32_t code, std::string_view version) {
  // The code is padded to eight upper-case hex digits, so 10 reads "HRESULT 0x0000000A". Zero
  // stands for a code that is not known.
  std::string hr = code == 0 ? "HRESULT unknown" : fmt::format("HRESULT 0x{:08X}", code);
  std::string rt = version.empty() ? "runtime version unknown" : fmt::format("runtime {}", version);
  return fmt::format("system WebView failed to start ({}, {})", hr, rt);
}

}  // namespace cv::desktop
