#pragma once
// One live end of a link: the bounded send queue, one writer and one reader,
// pings and the peer time-out, requests with their replies, one-way notices,
// the farewell "bye", the close code the link ends with, and the "sync",
// "cloud_checkin" and "fleet" notices a hub coalesces for a replica. What
// differs between the hub's end, the replica's end and a session is given by
// the owner through PeerHost.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <deque>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tasks/thread_set.h"
#include "internal/tilllink/envelope.h"

namespace cv::tilllink {

// The connection under a peer. Read delivers text messages only (anything else
// is ErrNonText); Close may come from the writer while the reader waits.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<std::string> Read(const Context& ctx) = 0;
  virtual Status Write(const Context& ctx, std::string_view msg) = 0;
  // Writes msg only when that cannot wait on the other end (it has taken
  // everything sent before and the message is small); false, with nothing
  // written, otherwise or when the connection cannot tell.
  virtual Result<bool> TryWrite(std::string_view) { return false; }
  virtual void Close(int code, std::string_view reason) = 0;
  // The pin of the certificate the other end presented when this end dialled.
  virtual std::string VerifiedPin() const { return {}; }
};

// The close code the other end's close frame carried, 0 when none.
int remoteCloseCode(const Error& err);
struct RemoteClose {
  int code = 0;
};

struct Reply {
  std::string Type;                    // empty: the request's type
  std::optional<std::string> Payload;  // raw JSON
};
// (context, till id of the other end, raw request payload) -> reply.
using RequestHandler =
    std::function<Result<Reply>(const Context&, std::string_view, const std::optional<std::string>&)>;

class Peer;

class PeerHost {
 public:
  virtual ~PeerHost() = default;
  virtual void gotHello(Peer& p, std::string_view raw, const Hello& h) = 0;
  virtual void gotMessage(Peer& p, const Envelope& e) = 0;
  virtual RequestHandler handler(std::string_view type) = 0;
  // Raw JSON of the hello, none for a hello without payload.
  virtual std::optional<std::string> helloFor(const Context& ctx, std::string_view till_id) = 0;
  // A frame hook (called with the till id) and its least interval.
  virtual std::pair<std::function<void(std::string_view)>, nanoseconds> onFrame() { return {}; }
  virtual bool oneWay(std::string_view type) = 0;
};

class Peer {
 public:
  Peer(PeerHost* host, char role, std::string till_id, std::unique_ptr<Conn> conn, Config cfg);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Runs the link until everything of it has stopped. Called once.
  void run();

  Result<std::optional<std::string>> Request(const Context& ctx, std::string_view type,
                                              std::optional<std::string> payload);
  Status Notify(std::string_view type, std::optional<std::string> payload);
  void shutdown(int code, std::string_view reason, std::string_view bye);
  bool Stopped() const { return stopped_.load(); }
  const std::string& ID() const { return till_id_; }
  std::optional<Hello> hello() const;

  std::chrono::system_clock::time_point lastFrameAt() const;
  nanoseconds sinceFrame() const;
  void touch();
  void markDirty(uint32_t mask);
  void markCheckin(const std::vector<std::string>& scopes, int64_t link_version);
  void markFleet(std::string_view target, bool now);
  Status enqueue(const Envelope& e);
  std::string nextID();
  const Config& cfg() const { return cfg_; }
  std::string VerifiedPin() const { return conn_->VerifiedPin(); }

  // The end state, read after run returned.
  int closeCode() const;
  std::string closeReason() const;
  std::string peerBye() const;
  std::optional<Error> readErr() const;

  // For tests: the queue's frame count and bytes.
  std::pair<size_t, int64_t> queued() const;

 private:
  struct Slot;
  void writer();
  bool flush();
  bool writeFrame(std::string_view frame);
  Status queueFrame(std::string frame, bool first);
  bool writeMsg(std::string_view type, std::optional<std::string> payload);
  void writeBye();
  struct Answer {  // a request read, and the handler that answers it
    Envelope e;
    RequestHandler h;
  };
  std::optional<Answer> readFrames();
  void readEnded();
  std::optional<Answer> dispatch(Envelope& e);
  std::optional<Answer> handleRequest(Envelope& e);
  void answer(const Answer& a);
  void lendReading();
  bool takeReadingBack();
  bool waitForReading(std::unique_lock<std::mutex>& lock, bool stays);
  void serve(bool reading, bool stays);
  void replyError(std::string_view id, std::string_view code, bool retryable);
  void poke();
  std::optional<CloudCheckinPayload> takeCheckin();

  PeerHost* host_;
  std::string till_id_;
  Config cfg_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  CancelFunc cancel_;
  std::string id_prefix_;
  std::atomic<uint64_t> seq_{0};

  mutable std::mutex smu_;  // stop state
  std::condition_variable_any stop_cv_;
  std::atomic<bool> stopped_{false};
  int close_code_ = 0;
  std::string close_reason_, bye_;

  mutable std::mutex qmu_;
  std::deque<std::string> queue_;
  int64_t q_bytes_ = 0;
  bool closed_ = false;
  bool wake_ = false;
  std::condition_variable wake_cv_;

  std::atomic<uint32_t> dirty_{0};
  mutable std::mutex cmu_;
  std::optional<CloudCheckinPayload> checkin_;
  std::optional<std::chrono::steady_clock::time_point> last_checkin_;
  mutable std::mutex fmu_;
  std::optional<FleetPayload> fleet_;

  mutable std::mutex pmu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_;
  std::atomic<int64_t> out_in_flight_{0}, in_in_flight_{0};

  // The link's threads besides the writer: run()'s own and a pool that
  // grows while every one of them is answering a request. All below under hwg_mu_.
  std::mutex hwg_mu_;
  std::condition_variable hwg_cv_;
  int handlers_ = 0;            // pool threads alive
  int idle_ = 0;                // threads waiting for the reader's role
  bool reader_wanted_ = false;  // the role was passed on and no thread has taken it yet
  // While requests come, one waiting thread watches a role lent by a reader
  // that answers a request itself, and takes it up if the answer runs long.
  int watching_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lent_at_;  // the role lent, not passed, since
  std::chrono::steady_clock::time_point last_lend_{};
  bool pool_stop_ = false;      // reading has ended
  tasks::ThreadSet workers_;
  std::thread writer_;
  // Of the reader's role, passed on with it.
  std::function<void(std::string_view)> frame_hook_;
  nanoseconds hook_every_{};
  std::optional<std::chrono::steady_clock::time_point> hook_at_;

  std::atomic<int64_t> last_frame_;  // steady-clock nanoseconds
  mutable std::mutex hmu_;
  std::optional<Hello> hello_;
  mutable std::mutex emu_;  // end state of the reader
  std::optional<Error> read_err_;
  std::string peer_bye_;
  std::mutex rdmu_;
  std::condition_variable rd_cv_;
  bool read_done_ = false;
  // One writer on the connection at a time: the writer task, or a requester or
  // handler writing its own frame when nothing is queued ahead of it.
  std::mutex wmu_;
  std::atomic<bool> write_failed_{false};
  std::atomic<bool> hello_written_{false};
};

}  // namespace cv::tilllink
