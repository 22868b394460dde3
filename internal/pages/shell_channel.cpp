/*
 * Keeps the wanted window mode and the shell's reports under one mutex with two wake-ups:
 * storeLocked signals changed_ for Wait when the revision moves, and NoteSeen signals acked_ for
 * WaitApplied when the reported mode differs from the last one. SetMode and a matching
 * CompareAndSetMode also set touched_, which ends the shell's chance in AdoptIfUntouched.
 */
#include "internal/pages/shell_channel.h"

#include "internal/clock/clock.h"
#include "internal/pages/runtime_state.h"

namespace cv::pages {

namespace {

// True only for a mode the clamp leaves as it is, so "Kiosk" with a capital fails.
bool windowMode(std::string_view mode) { return ClampWindowMode(mode) == mode; }

}  // namespace

ShellChannel::ShellChannel(std::string_view mode, NowFunc now)
    : mode_(ClampWindowMode(mode)), now_(now ? std::move(now) : NowFunc(clock::Now)) {}

ShellChannel::State ShellChannel::Snapshot() const {
  std::lock_guard lock(mu_);
  return {mode_, rev_};
}

// The caller holds mu_. An equal mode returns early, so rev_ counts real changes and no poll is
// woken for nothing.
void ShellChannel::storeLocked(std::string_view mode) {
  if (mode == mode_) return;
  mode_ = mode;
  ++rev_;
  changed_.notify_all();
}

void ShellChannel::SetMode(std::string_view mode) {
  std::lock_guard lock(mu_);
  // Set even when the mode stays the same: choosing the stored mode again is still a server-side
  // choice.
  touched_ = true;
  storeLocked(ClampWindowMode(mode));
}

bool ShellChannel::CompareAndSetMode(std::string_view expected, std::string_view next) {
  std::lock_guard lock(mu_);
  if (mode_ != expected) return false;
  touched_ = true;
  storeLocked(ClampWindowMode(next));
  return true;
}

void ShellChannel::MarkExitPath() {
  std::lock_guard lock(mu_);
  exit_path_ = true;
}

bool ShellChannel::IsExitPath() const {
  std::lock_guard lock(mu_);
  return exit_path_;
}

bool ShellChannel::AdoptIfUntouched(std::string_view applied) {
  // A shell that reports nothing usable keeps its chance for a later poll.
  if (!windowMode(applied)) return false;
  std::lock_guard lock(mu_);
  if (touched_ || adopted_) return false;
  // Spent before the test for fullscreen and kiosk below, so a refused "fullscreen" uses up the
  // one chance and a later "maximized" is answered false.
  adopted_ = true;
  if (applied == mode_) return true;
  if (applied == "fullscreen" || applied == "kiosk") return false;
  storeLocked(applied);
  return true;
}

void ShellChannel::NoteSeen(std::string_view applied) {
  Time now = now_();
  std::lock_guard lock(mu_);
  seen_ = true;
  last_seen_ = now;
  if (applied != last_applied_) {
    last_applied_ = applied;
    acked_.notify_all();
  }
}

bool ShellChannel::Attached(std::chrono::nanoseconds within) const {
  Time now = now_();
  std::lock_guard lock(mu_);
  return seen_ && now - last_seen_ <= within;
}

ShellChannel::State ShellChannel::Wait(const Context& ctx, uint64_t since, std::chrono::nanoseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  ++waiting_;
  changed_.wait_until(lock, ctx.Token(), until, [&] { return rev_ != since; });
  --waiting_;
  return {mode_, rev_};
}

size_t ShellChannel::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool ShellChannel::WaitApplied(const Context& ctx, std::string_view mode, std::chrono::nanoseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  return acked_.wait_until(lock, ctx.Token(), until, [&] { return last_applied_ == mode; });
}

}  // namespace cv::pages
