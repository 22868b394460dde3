#pragma once
// An in-memory connection pair for the link's own tests: what one end writes
// the other reads, and a close carries its code across as a close frame would.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "internal/tilllink/peer.h"

namespace cv::tilllink {

// One direction of an in-memory connection pair.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> msgs;
  bool closed = false;
  int close_code = 0;
};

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
  void Close(int code, std::string_view) override {
    for (auto& p : {in_, out_}) {
      std::lock_guard lock(p->mu);
      p->closed = true;
      p->close_code = code;
      p->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

}  // namespace cv::tilllink
