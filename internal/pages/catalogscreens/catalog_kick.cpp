/*
 * Watches each write pass through the router and, once the handler is done, uses the status it
 * recorded to decide whether to wake the sync loop. The kicker then sends at once or arms one
 * timer, by the time of its last wake-up. Requests and timer callbacks run on different threads,
 * so that state is kept under a mutex.
 */
#include "internal/pages/catalogscreens/catalog_kick.h"

#include <thread>

#include "internal/clock/clock.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/deps.h"
#include "platform/http/request.h"

namespace cv::pages::catalogscreens {

namespace {

// Records the first status the handler writes; everything else goes straight through.
class kickStatusWriter final : public http::ResponseWriter {
 public:
  explicit kickStatusWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  Status Write(std::string_view data) override { return w_.Write(data); }
  Status Flush() override { return w_.Flush(); }
  Status WriteFile(int fd, int64_t offset, int64_t count) override { return w_.WriteFile(fd, offset, count); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return w_.Hijack(); }
  int status() const override { return w_.status(); }
  ResponseWriter* Unwrap() override { return &w_; }
  int recorded() const { return status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

void sleepThenRun(std::chrono::nanoseconds d, std::function<void()> fn) {
  // The thread is detached and nobody waits for it, so fn must own all it touches.
  std::thread([d, fn = std::move(fn)] {
    std::this_thread::sleep_for(d);
    fn();
  }).detach();
}

}  // namespace

catalogKicker::catalogKicker(Timer timer) : timer_(timer ? std::move(timer) : Timer(sleepThenRun)) {}

void catalogKicker::kick(const std::shared_ptr<WakeChannel>& ch) {
  std::lock_guard lock(mu_);
  if (pending_) return;  // the armed wake-up carries this change too
  Time now = clock::Now();
  if (sent_ && now - last_ < kInterval) {
    pending_ = true;
    // Keeps the kicker alive until the timer fires, even if the middleware is gone by then.
    auto self = shared_from_this();
    // A write 3 s after the last wake-up waits the remaining 7 s. The timer is called with mu_
    // held, so it must not run the callback before it returns: the callback takes the same lock.
    timer_(kInterval - (now - last_), [self, ch] {
      {
        std::lock_guard lock(self->mu_);
        self->pending_ = false;
        self->last_ = clock::Now();
      }
      ch->TrySend();
    });
    return;
  }
  sent_ = true;
  last_ = now;
  ch->TrySend();
}

http::Handler catalogKickWrap(const Deps& deps, http::Handler next, std::shared_ptr<catalogKicker> kicker) {
  return [&deps, next = std::move(next), kicker](http::ResponseWriter& w, http::Request& r) {
    // Reads never kick: they pass without so much as a copy of the channel.
    if (r.method() == "GET" || r.method() == "HEAD" || !deps.CloudSyncNow) return next(w, r);
    std::shared_ptr<WakeChannel> ch = deps.CloudSyncNow;
    kickStatusWriter kw(w);
    next(kw, r);
    // A recorded 0 means the handler never set a status, which counts as success; redirects count
    // too.
    if (kw.recorded() >= 400) return;
    if (!catalogsync::Resolve(r.method(), r.path(), nullptr).found()) return;
    kicker->kick(ch);
  };
}

}  // namespace cv::pages::catalogscreens
