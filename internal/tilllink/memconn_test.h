#pragma once
// An in-memory connection pair for the link's own tests: what one end writes
// the other reads, and a close carries its code across as a close frame would.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/tilllink/peer.h"

namespace cv::tilllink {

// One direction of an in-memory connection pair.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> msgs;
  bool closed = false;
  int close_code = 0;
  std::string close_reason;
};

// Puts one frame on the pipe for its reader.
inline void pushFrame(Pipe& p, std::string_view frame) {
  std::lock_guard lock(p.mu);
  p.msgs.emplace_back(frame);
  p.cv.notify_all();
}

// The next frame of that type on the pipe (others are skipped); none once the
// pipe closed empty or the limit passed.
inline std::optional<Envelope> nextFrame(Pipe& p, std::string_view type, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(p.mu);
  for (;;) {
    while (!p.msgs.empty()) {
      Decoded d = Decode(p.msgs.front());
      p.msgs.pop_front();
      if (d.env.type == type) return d.env;
    }
    if (p.closed) return std::nullopt;
    if (p.cv.wait_until(lock, until) == std::cv_status::timeout && p.msgs.empty()) return std::nullopt;
  }
}

class MemConn final : public Conn {
 public:
  MemConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, bool takes_at_once = true)
      : takes_at_once(takes_at_once), in_(std::move(in)), out_(std::move(out)) {}
  const bool takes_at_once;  // what TryWrite answers: a write taken at once, or one to queue
  Result<std::string> Read(const Context&) override {
    std::unique_lock lock(in_->mu);
    in_->cv.wait(lock, [&] { return !in_->msgs.empty() || in_->closed; });
    if (in_->msgs.empty()) return Fail(Error("closed").WithDetail(RemoteClose{in_->close_code}));
    std::string m = std::move(in_->msgs.front());
    in_->msgs.pop_front();
    return m;
  }
  Status Write(const Context&, std::string_view msg) override {
    std::lock_guard lock(out_->mu);
    if (out_->closed) return Fail(Error("closed"));
    out_->msgs.emplace_back(msg);
    out_->cv.notify_all();
    return Ok();
  }
  Result<bool> TryWrite(std::string_view msg) override {
    if (!takes_at_once) return false;
    if (auto st = Write(Context::Background(), msg); !st) return Fail(st.error());
    return true;
  }
  void Close(int code, std::string_view reason) override {
    for (auto& p : {in_, out_}) {
      std::lock_guard lock(p->mu);
      p->closed = true;
      p->close_code = code;
      p->close_reason = std::string(reason);
      p->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

}  // namespace cv::tilllink
