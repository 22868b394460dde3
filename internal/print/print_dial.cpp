#include "internal/print/print_dial.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "internal/base/oserror.h"
#include "internal/netaccess/http.h"

namespace cv::print {

namespace {

using namespace std::chrono_literals;

const netaccess::DialFunc& printDialer() {
  static const auto* dialer = new netaccess::DialFunc(netaccess::DialContext(netaccess::TCPDialer(5s)));
  return *dialer;
}

std::mutex test_dialer_mu;

netaccess::DialFunc& testDialer() {  // guarded by test_dialer_mu
  static auto* dialer = new netaccess::DialFunc();
  return *dialer;
}

netaccess::DialFunc currentDialer() {
  std::lock_guard lock(test_dialer_mu);
  return testDialer() ? testDialer() : printDialer();
}

}  // namespace

netaccess::DialFunc SetPrintDialerForTest(netaccess::DialFunc dialer) {
  std::lock_guard lock(test_dialer_mu);
  std::swap(testDialer(), dialer);
  return dialer;
}

bool isRetryableDialErr(const Error& err) {
  if (Is(err, netaccess::ErrDNS)) return false;
  if (Is(err, netaccess::ErrConnectionRefused)) return true;
  int e = ErrnoOf(err);
  return e == ECONNREFUSED || e == ECONNRESET;
}

Result<netaccess::Socket> dialWithRetry(const Context& ctx, std::string_view address) {
  static constexpr std::chrono::milliseconds kPauses[] = {300ms, 600ms};
  std::optional<Error> last;
  for (int attempt = 0;; ++attempt) {
    if (auto done = ctx.Err()) return Fail(last.value_or(*done));
    auto conn = currentDialer()(ctx, "tcp", address);
    if (conn) return conn;
    last = conn.error();
    if (attempt == 2 || !isRetryableDialErr(*last)) return Fail(*last);
    if (!ctx.SleepFor(kPauses[attempt])) return Fail(ctx.Err().value_or(ErrCanceled));
  }
}

}  // namespace cv::print
