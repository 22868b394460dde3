#include "desktop/shell_poll.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/control.h"
#include "desktop/shell_log.h"
#include "internal/base/text.h"
#include "platform/http/values.h"

namespace cv::desktop {

namespace {

constexpr auto kFirstReadTimeout = std::chrono::seconds(2);
constexpr size_t kMaxAnswer = 64 * 1024;
constexpr auto kQuickAnswer = std::chrono::seconds(1);

std::string clampMode(const nlohmann::json& v) {
  if (!v.is_string()) return "normal";
  std::string mode = v.get<std::string>();
  return validWindowMode(mode) ? mode : "normal";
}

struct modeAnswer {
  std::string mode;
  bool launch = false;
  uint64_t rev = 0;
};

// The "data" of a window-mode answer; none for anything but a 200 whose body is one.
std::optional<modeAnswer> readAnswer(const Result<netaccess::Response>& res) {
  if (!res || res->status != 200) return std::nullopt;
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) return std::nullopt;
  const auto& data = body["data"];
  modeAnswer a;
  a.mode = clampMode(data.value("window_mode", nlohmann::json()));
  if (auto it = data.find("launch_on_startup"); it != data.end()) {
    if (!it->is_boolean()) return std::nullopt;
    a.launch = it->get<bool>();
  }
  if (auto it = data.find("rev"); it != data.end()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    a.rev = it->get<uint64_t>();
  }
  return a;
}

bool hidesDesktop(std::string_view mode) { return mode == "kiosk" || mode == "fullscreen"; }

// Signals once, from whichever thread calls first.
struct completion {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
};

}  // namespace

shellPrefs fetchShellPrefsWithControl(std::string_view base, bool live) {
  netaccess::Request req;
  req.url = fmt::format("{}/api/window-mode{}", base, live ? "?control=live" : "");
  req.max_response_body = kMaxAnswer;
  auto answer = readAnswer(netaccess::NewClient(kFirstReadTimeout).Do(Context(), req));
  if (!answer) return {};
  return {answer->mode, answer->launch, answer->rev, true};
}

void watchShellMode(const Context& ctx, const netaccess::Client& client, std::string_view base,
                    const std::string& first_mode, uint64_t first_rev, const ApplyFunc& apply,
                    const WatchTimings& timings, const std::function<void()>& back) {
  std::string last_seen = first_mode;
  uint64_t since = first_rev;
  // The applied mode is written on the window's thread.
  auto applied_mu = std::make_shared<std::mutex>();
  auto applied = std::make_shared<std::string>(first_mode);
  // When the current run of failed polls began; unset between runs.
  bool unreachable = false;
  std::chrono::steady_clock::time_point unreachable_since{};
  // The window left a desktop-hiding mode on its own while the server was
  // away: until the server answers, the polls go on reporting the mode it
  // left, so that a server started again meanwhile never takes the stopgap
  // normal window for the shell's own choice.
  bool fell_back = false;

  auto applyAndNote = [&](const std::string& mode) {
    auto signal = std::make_shared<completion>();
    apply(mode, [signal, applied_mu, applied, mode] {
      {
        std::lock_guard lock(*applied_mu);
        *applied = mode;
      }
      std::lock_guard lock(signal->mu);
      if (!signal->done) {
        signal->done = true;
        signal->cv.notify_all();
      }
    });
    return signal;
  };

  while (!ctx.Done()) {
    http::Values q;
    q.Set("control", "live");
    q.Set("since", std::to_string(since));
    {
      std::lock_guard lock(*applied_mu);
      q.Set("applied", *applied);
    }
    q.Set("wait", "25");
    netaccess::Request req;
    req.url = fmt::format("{}/api/window-mode?{}", base, q.Encode());
    req.max_response_body = kMaxAnswer;
    auto asked = std::chrono::steady_clock::now();
    auto answer = readAnswer(client.Do(ctx, req));
    if (!answer) {
      if (ctx.Done()) return;
      auto now = std::chrono::steady_clock::now();
      if (!unreachable) {
        unreachable = true;
        unreachable_since = now;
      } else if (now - unreachable_since > timings.unreachable && hidesDesktop(last_seen)) {
        printLine(fmt::format(
            "corvane-desktop: till server unreachable for over {} while the window hides OS chrome — leaving {} "
            "for a normal window (it will be re-applied when the server is back)",
            FormatDuration(timings.unreachable), last_seen));
        last_seen = "normal";
        fell_back = true;
        // Not waited on, and not reported as applied (above).
        apply("normal", [] {});
      }
      // A server that answers again may be another run, whose revisions
      // start over: the first poll then asks for the current mode at once.
      since = 0;
      if (!ctx.SleepFor(timings.retry)) return;
      continue;
    }
    unreachable = false;
    if (std::exchange(fell_back, false)) {
      if (back) back();
      if (answer->mode == last_seen) {
        // The server wants the normal window the shell fell back to.
        std::lock_guard lock(*applied_mu);
        *applied = last_seen;
      }
    }
    bool moved = answer->rev != since;
    since = answer->rev;
    if (answer->mode == last_seen) {
      // A server that cannot hold the poll (all its places taken, or no
      // desktop shell expected) answers at once: ask again a little later
      // rather than in a tight loop.
      if (!moved && std::chrono::steady_clock::now() - asked < kQuickAnswer && !ctx.SleepFor(timings.retry)) return;
      continue;
    }
    last_seen = answer->mode;
    auto signal = applyAndNote(answer->mode);
    std::unique_lock lock(signal->mu);
    signal->cv.wait_for(lock, ctx.Token(), timings.apply_wait, [&] { return signal->done; });
  }
}

}  // namespace cv::desktop
