#include "internal/tilllink/peer.h"

#include "internal/logging/logger.h"

namespace cv::tilllink {

using Steady = std::chrono::steady_clock;
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// A request's answer that runs longer than kLendMax has its reader's role
// taken up by the watching thread, which looks every kWatchTick while a
// request came in the last kWatchFor: reading waits at most about the two
// for a handler, and a run of quick requests costs no thread hand-over each.
constexpr auto kLendMax = std::chrono::milliseconds(1);
constexpr auto kWatchTick = std::chrono::milliseconds(1);
constexpr auto kWatchFor = std::chrono::milliseconds(100);

namespace {

// Set while a thread holds a link's reader role: it never writes on the
// connection itself, so a slow or stalled other end can never keep it from
// reading. A thread that has passed the role on writes its answer itself.
thread_local bool t_link_reader = false;

int64_t steadyNanos() {
  return std::chrono::duration_cast<nanoseconds>(Steady::now().time_since_epoch()).count();
}

}  // namespace

int remoteCloseCode(const Error& err) {
  const RemoteClose* rc = As<RemoteClose>(err);
  return rc ? rc->code : 0;
}

// A plain condition variable: the one that takes a stop token holds its own
// lock while it wakes the waiter, which then sleeps once more on that lock.
struct Peer::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Envelope> env;
};

Peer::Peer(PeerHost* host, char role, std::string till_id, std::unique_ptr<Conn> conn, Config cfg)
    : host_(host),
      till_id_(std::move(till_id)),
      cfg_(withDefaults(cfg)),
      conn_(std::move(conn)),
      id_prefix_(newIDPrefix(role)),
      last_frame_(steadyNanos()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Peer::~Peer() { cancel_(); }

std::string Peer::nextID() { return idAt(id_prefix_, seq_.fetch_add(1) + 1); }

void Peer::touch() { last_frame_.store(steadyNanos()); }

nanoseconds Peer::sinceFrame() const { return nanoseconds(steadyNanos() - last_frame_.load()); }

std::chrono::system_clock::time_point Peer::lastFrameAt() const {
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceFrame());
}

std::optional<Hello> Peer::hello() const {
  std::lock_guard lock(hmu_);
  return hello_;
}

void Peer::poke() {
  {
    std::lock_guard lock(qmu_);
    wake_ = true;
  }
  wake_cv_.notify_one();
}

void Peer::shutdown(int code, std::string_view reason, std::string_view bye) {
  {
    std::lock_guard lock(smu_);
    if (stopped_.load()) return;
    close_code_ = code;
    close_reason_ = std::string(reason);
    bye_ = std::string(bye);
    stopped_.store(true);
  }
  {
    std::lock_guard lock(qmu_);
  }
  wake_cv_.notify_all();
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(pmu_);
    for (auto& [id, s] : pending_) slots.push_back(s);
  }
  for (auto& s : slots) {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  }
}

int Peer::closeCode() const {
  std::lock_guard lock(smu_);
  return close_code_;
}
std::string Peer::closeReason() const {
  std::lock_guard lock(smu_);
  return close_reason_;
}
std::string Peer::peerBye() const {
  std::lock_guard lock(emu_);
  return peer_bye_;
}
std::optional<Error> Peer::readErr() const {
  std::lock_guard lock(emu_);
  return read_err_;
}
std::pair<size_t, int64_t> Peer::queued() const {
  std::lock_guard lock(qmu_);
  return {queue_.size(), q_bytes_};
}

void Peer::markDirty(uint32_t mask) {
  dirty_.fetch_or(mask);
  poke();
}

void Peer::markCheckin(const std::vector<std::string>& scopes, int64_t link_version) {
  {
    std::lock_guard lock(cmu_);
    if (!checkin_) checkin_ = CloudCheckinPayload{};
    checkin_->merge(scopes, link_version);
  }
  poke();
}

std::optional<CloudCheckinPayload> Peer::takeCheckin() {
  std::lock_guard lock(cmu_);
  if (!checkin_) return std::nullopt;
  auto now = Steady::now();
  if (last_checkin_ && now - *last_checkin_ < cfg_.CloudCheckinEvery) return std::nullopt;
  CloudCheckinPayload out = std::move(*checkin_);
  checkin_.reset();
  last_checkin_ = now;
  return out;
}

void Peer::markFleet(std::string_view target, bool now) {
  {
    std::lock_guard lock(fmu_);
    fleet_ = FleetPayload{.target = clip(target), .now = now};
  }
  poke();
}

// A frame with nothing queued ahead of it is written by the thread that made
// it, when the connection is free: a request and its answer then cost no
// hand-over to the writer task on either side. The reader does so only where
// the connection takes the frame without waiting on the other end. Anything
// else waits in the queue, in order, for the writer task.
Status Peer::enqueue(const Envelope& e) {
  auto frame = Encode(e);
  if (!frame) return Fail(frame.error());
  if (static_cast<int64_t>(frame->size()) > cfg_.ReadLimit) return Fail(ErrMessageTooLarge);
  std::unique_lock wlock(wmu_, std::defer_lock);
  bool direct = hello_written_.load() && wlock.try_lock() && !stopped_.load();
  Status queued = Ok();
  {
    std::lock_guard lock(qmu_);
    if (closed_) return Fail(ErrLinkClosed);
    direct = direct && queue_.empty();
    if (!direct) queued = queueFrame(std::move(*frame), false);
  }
  if (direct && !t_link_reader) return writeFrame(*frame) ? Ok() : Fail(ErrLinkClosed);
  if (direct) {
    auto taken = conn_->TryWrite(*frame);
    if (!taken) {
      write_failed_ = true;
      shutdown(close::kNormal, "write failed", "");
      return Fail(ErrLinkClosed);
    }
    if (*taken) return Ok();
    // Frames queued meanwhile found the connection taken by this one: it goes first.
    std::lock_guard lock(qmu_);
    queued = queueFrame(std::move(*frame), true);
  }
  if (wlock.owns_lock()) wlock.unlock();
  if (queued) wake_cv_.notify_one();
  return queued;
}

// Under qmu_; the writer task is woken by the caller once the lock is let go.
Status Peer::queueFrame(std::string frame, bool first) {
  if (static_cast<int64_t>(queue_.size()) >= cfg_.QueueMessages ||
      q_bytes_ + static_cast<int64_t>(frame.size()) > cfg_.QueueBytes) {
    return Fail(ErrBusy);
  }
  q_bytes_ += static_cast<int64_t>(frame.size());
  if (first) {
    queue_.push_front(std::move(frame));
  } else {
    queue_.push_back(std::move(frame));
  }
  wake_ = true;
  return Ok();
}

Status Peer::Notify(std::string_view type, std::optional<std::string> payload) {
  auto msg = newMessage(nextID(), std::string(type), "", std::move(payload));
  if (!msg) return Fail(msg.error());
  return enqueue(*msg);
}

Result<std::optional<std::string>> Peer::Request(const Context& caller, std::string_view type,
                                                 std::optional<std::string> payload) {
  if (out_in_flight_.fetch_add(1) >= cfg_.MaxInFlight) {
    out_in_flight_.fetch_sub(1);
    return Fail(ErrBusy);
  }
  struct Release {
    std::atomic<int64_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{out_in_flight_};
  Context ctx = caller;
  CancelFunc cancel;
  if (!ctx.Deadline()) std::tie(ctx, cancel) = WithTimeout(caller, cfg_.RequestTimeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_guard{cancel};

  std::string id = nextID();
  auto msg = newMessage(id, std::string(type), "", std::move(payload));
  if (!msg) return Fail(msg.error());
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(pmu_);
    pending_[id] = slot;
  }
  struct Unregister {
    Peer* p;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(p->pmu_);
      p->pending_.erase(id);
    }
  } unregister{this, id};
  if (auto st = enqueue(*msg); !st) return Fail(st.error());

  // The caller's cancellation and the deadline wake the wait as a reply
  // would. A flag of its own, not ctx.Done(): that may fire the token, and so
  // this callback, on this thread while it holds the slot's lock.
  bool ended = false;  // under slot->mu
  std::stop_callback on_done(ctx.Token(), [&] {
    {
      std::lock_guard lock(slot->mu);
      ended = true;
    }
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->env.has_value() || stopped_.load() || ended; });
  if (!slot->env) {
    if (stopped_.load()) return Fail(ErrLinkClosed);
    return Fail(Errorw(fmt::format("{}: {}", ErrRequestDeadline, type), {ErrRequestDeadline}));
  }
  Envelope reply = std::move(*slot->env);
  if (reply.type == "error") {
    ErrorPayload ep = DecodeError(reply.payload);
    return Fail(RemoteError{.Code = ep.code, .Retryable = ep.retryable}.AsError());
  }
  return reply.payload;
}

// ---- writing ----

// Holds wmu_.
bool Peer::writeFrame(std::string_view frame) {
  auto [wctx, wcancel] = WithTimeout(ctx_, cfg_.WriteTimeout);
  Status st = conn_->Write(wctx, frame);
  bool timed_out = !st && wctx.Done() && !ctx_.Done();
  wcancel();
  if (st) return true;
  if (timed_out) {
    shutdown(close::kWriteTimeout, "write timeout", "");
  } else {
    write_failed_ = true;
    shutdown(close::kNormal, "write failed", "");
  }
  return false;
}

bool Peer::writeMsg(std::string_view type, std::optional<std::string> payload) {
  auto msg = newMessage(nextID(), std::string(type), "", std::move(payload));
  if (!msg) return true;
  auto frame = Encode(*msg);
  if (!frame) return true;
  return writeFrame(*frame);
}

void Peer::writeBye() {
  std::string reason;
  {
    std::lock_guard lock(smu_);
    reason = bye_;
  }
  auto msg = newMessage(nextID(), "bye", "", EncodeBye(reason));
  if (!msg) return;
  auto frame = Encode(*msg);
  if (!frame) return;
  auto [wctx, wcancel] = WithTimeout(Context::Background(), std::min<nanoseconds>(cfg_.WriteTimeout, std::chrono::seconds(1)));
  conn_->Write(wctx, *frame).Ignore("a farewell: its outcome changes nothing");
  wcancel();
}

bool Peer::flush() {
  std::lock_guard wlock(wmu_);
  if (uint32_t mask = dirty_.exchange(0); mask != 0) {
    if (!writeMsg("sync", EncodeSync(scopesOf(mask)))) return false;
  }
  if (auto c = takeCheckin()) {
    if (!writeMsg("cloud_checkin", EncodeCheckin(*c))) return false;
  }
  std::optional<FleetPayload> f;
  {
    std::lock_guard lock(fmu_);
    f = std::move(fleet_);
    fleet_.reset();
  }
  if (f && !writeMsg("fleet", EncodeFleet(*f))) return false;
  for (;;) {
    if (stopped_.load()) return true;
    std::string frame;
    {
      std::lock_guard lock(qmu_);
      if (queue_.empty()) return true;
      frame = std::move(queue_.front());
      queue_.pop_front();
      q_bytes_ -= static_cast<int64_t>(frame.size());
    }
    if (!writeFrame(frame)) return false;
  }
}

void Peer::writer() {
  logging::RecoverAndLog("fleetlink.writeLoop", [&] {
    {
      std::lock_guard wlock(wmu_);
      if (!writeMsg("hello", host_->helloFor(ctx_, till_id_))) return;
      hello_written_ = true;
    }
    const nanoseconds live_every = std::max<nanoseconds>(cfg_.PeerTimeout / 6, std::chrono::milliseconds(1));
    auto next_ping = Steady::now() + cfg_.PingInterval;
    auto next_live = Steady::now() + live_every;
    for (;;) {
      bool woke = false;
      {
        std::unique_lock lock(qmu_);
        wake_cv_.wait_until(lock, std::min(next_ping, next_live), [&] { return wake_ || stopped_.load(); });
        if (!stopped_.load()) {
          woke = wake_;
          wake_ = false;
        }
      }
      if (stopped_.load()) {
        bool bye;
        {
          std::lock_guard lock(smu_);
          bye = !bye_.empty();
        }
        if (bye) {
          std::lock_guard wlock(wmu_);
          writeBye();
        }
        return;
      }
      auto now = Steady::now();
      bool do_flush = woke;
      if (now >= next_live) {
        next_live = now + live_every;
        if (sinceFrame() > cfg_.PeerTimeout) {
          shutdown(close::kNoFrame, "no frame within timeout", "");
          continue;
        }
        std::lock_guard lock(cmu_);
        if (checkin_) do_flush = true;
      }
      if (now >= next_ping) {
        next_ping = now + cfg_.PingInterval;
        {
          std::lock_guard wlock(wmu_);
          if (!writeMsg("ping", std::nullopt)) return;
        }
        do_flush = true;
      }
      if (do_flush && !flush()) return;
    }
  });
  shutdown(close::kNormal, "closed", "");
  if (write_failed_ && hello_written_) {
    std::unique_lock lock(rdmu_);
    rd_cv_.wait_for(lock, std::min<nanoseconds>(cfg_.WriteTimeout, std::chrono::seconds(1)), [&] { return read_done_; });
  }
  std::lock_guard wlock(wmu_);  // a requester may still be writing its frame
  conn_->Close(closeCode(), closeReason());
}

// ---- reading ----

void Peer::replyError(std::string_view id, std::string_view code, bool retryable) {
  if (id.empty()) return;
  auto msg = newMessage(nextID(), "error", std::string(id),
                        EncodeError({.code = std::string(code), .retryable = retryable}));
  if (msg) enqueue(*msg).Ignore("a full queue drops the answer; the requester times out");
}

std::optional<Peer::Answer> Peer::handleRequest(Envelope& e) {
  RequestHandler h = host_->handler(e.type);
  if (!h) {
    replyError(e.id, "unknown_type", false);
    return std::nullopt;
  }
  if (in_in_flight_.fetch_add(1) >= cfg_.MaxInFlight) {
    in_in_flight_.fetch_sub(1);
    replyError(e.id, "busy", true);
    return std::nullopt;
  }
  return Answer{.e = std::move(e), .h = std::move(h)};
}

void Peer::answer(const Answer& a) {
  const Envelope& e = a.e;
  // The request's place is given back before its answer goes out: the
  // requester may send its next request the moment the answer lands, and
  // that one must find the place free.
  bool released = false;
  auto release = [&] {
    if (released) return;
    released = true;
    in_in_flight_.fetch_sub(1);
  };
  logging::RecoverAndLog("fleetlink.handleRequest", [&] {
    auto [hctx, hcancel] = WithTimeout(ctx_, cfg_.RequestTimeout);
    auto res = a.h(hctx, till_id_, e.payload);
    bool ended = hctx.Done();
    hcancel();
    release();
    if (!res) {
      if (const RemoteError* re = As<RemoteError>(res.error())) {
        replyError(e.id, re->Code, re->Retryable);
      } else if (ended) {
        replyError(e.id, "timeout", true);
      } else {
        logging::L().Warnf("fleetlink: {} handler for till {}: {}", e.type, till_id_, res.error());
        replyError(e.id, "internal", true);
      }
      return;
    }
    auto msg = newMessage(nextID(), res->Type.empty() ? e.type : res->Type, e.id, res->Payload);
    if (!msg) return replyError(e.id, "internal", false);
    if (auto st = enqueue(*msg); !st) {
      logging::L().Debugf("fleetlink: reply to till {} dropped: {}", till_id_, st.error());
    }
  });
  release();  // a handler that threw
}

// The reader's role is let go for the request this thread read, which it
// answers itself. With a thread watching, the role is only lent: nobody is
// woken, and this thread reads on after its answer unless the watcher took the
// role up meanwhile because the answer ran long. Otherwise the role goes to a
// waiting thread, or to a new one when none waits.
void Peer::lendReading() {
  bool start = false, wake = false;
  {
    std::lock_guard lock(hwg_mu_);
    reader_wanted_ = true;
    last_lend_ = Steady::now();
    if (watching_ > 0) {
      lent_at_ = last_lend_;
    } else {
      lent_at_.reset();
      start = idle_ == 0;
      wake = !start;
      if (start) ++handlers_;
    }
  }
  t_link_reader = false;
  if (start) {
    workers_.Start([this] {
      serve(false, false);
      {
        std::lock_guard lock(hwg_mu_);
        --handlers_;
      }
      hwg_cv_.notify_all();
    });
  } else if (wake) {
    hwg_cv_.notify_one();
  }
}

// After the answer: the role back, when no other thread has taken it.
bool Peer::takeReadingBack() {
  std::lock_guard lock(hwg_mu_);
  if (!reader_wanted_ || pool_stop_) return false;
  reader_wanted_ = false;
  lent_at_.reset();
  return true;
}

// Waits for the reader's role, under lock; false when this thread should
// leave instead (the link's reading has ended, or a pool thread idle for long).
bool Peer::waitForReading(std::unique_lock<std::mutex>& lock, bool stays) {
  ++idle_;
  struct Leave {
    int& idle;
    ~Leave() { --idle; }
  } leave{idle_};
  auto idle_until = Steady::now() + kWorkerIdle;
  for (;;) {
    if (pool_stop_) return false;
    auto now = Steady::now();
    // A role passed on is taken at once; a lent one once its answer ran long.
    if (reader_wanted_ && (!lent_at_ || now - *lent_at_ >= kLendMax)) {
      reader_wanted_ = false;
      lent_at_.reset();
      return true;
    }
    if (now - last_lend_ < kWatchFor && watching_ == 0) {
      ++watching_;
      hwg_cv_.wait_for(lock, kWatchTick);
      --watching_;
      idle_until = Steady::now() + kWorkerIdle;
      continue;
    }
    // A role passed on wakes one waiting thread; a lent one is the watcher's.
    auto wanted = [&] { return pool_stop_ || (reader_wanted_ && !lent_at_); };
    if (stays) {
      hwg_cv_.wait(lock, wanted);
    } else if (!hwg_cv_.wait_until(lock, idle_until, wanted)) {
      return false;
    }
  }
}

// A thread of the link: it reads while it holds the reader's role; on a
// request it lets that role go and answers the request itself, so the
// answer costs no hand-over to another thread, and reading never waits long
// for a handler. Between requests it waits for the role: a pool thread for a
// while, run()'s thread until the link's reading has ended.
void Peer::serve(bool reading, bool stays) {
  for (;;) {
    if (reading) {
      std::optional<Answer> a = readFrames();
      if (!a) return readEnded();
      lendReading();
      answer(*a);
      if (takeReadingBack()) continue;
    }
    std::unique_lock lock(hwg_mu_);
    if (!waitForReading(lock, stays)) return;
    reading = true;
  }
}

std::optional<Peer::Answer> Peer::dispatch(Envelope& e) {
  if (e.type == "ping") {
    if (auto msg = newMessage(nextID(), "pong", e.id, std::nullopt))
      enqueue(*msg).Ignore("a full queue skips one pong");
    return std::nullopt;
  }
  if (e.type == "pong" || e.type == "error") return std::nullopt;
  if (e.type == "hello") {
    auto h = DecodeHello(e.payload.value_or("null"));
    if (!h) return std::nullopt;
    h->clipStrings();
    {
      std::lock_guard lock(hmu_);
      hello_ = *h;
    }
    host_->gotHello(*this, e.payload.value_or(""), *h);
    return std::nullopt;
  }
  if (e.type == "sync" || e.type == "fleet" || e.type == "report" || e.type == "pairing" ||
      e.type == "cloud_checkin" || host_->oneWay(e.type)) {
    host_->gotMessage(*this, e);
    return std::nullopt;
  }
  return handleRequest(e);
}

// Reads frames until one is a request to answer, which comes back; nothing
// once reading has ended. Frames other than requests are handled here, in
// the order they came.
std::optional<Peer::Answer> Peer::readFrames() {
  t_link_reader = true;
  for (;;) {
    auto msg = conn_->Read(ctx_);
    if (!msg) {
      std::lock_guard lock(emu_);
      read_err_ = msg.error();
      if (Is(msg.error(), ErrNonText)) shutdown(close::kProtocol, "text frames only", "");
      return std::nullopt;
    }
    touch();
    if (frame_hook_) {
      auto now = Steady::now();
      if (!hook_at_ || now - *hook_at_ >= hook_every_) {
        hook_at_ = now;
        frame_hook_(till_id_);
      }
    }
    Decoded d = Decode(*msg);
    if (d.err) {
      if (Is(*d.err, ErrUnsupportedVersion)) {
        replyError(d.env.id, "unsupported_version", false);
      } else {
        logging::L().Debugf("fleetlink: till {} sent a malformed frame: {}", till_id_, *d.err);
      }
      continue;
    }
    if (!d.env.reply_to.empty()) {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(pmu_);
        if (auto it = pending_.find(d.env.reply_to); it != pending_.end()) slot = it->second;
      }
      if (slot) {
        {
          std::lock_guard lock(slot->mu);
          if (!slot->env) slot->env = std::move(d.env);
        }
        // Woken after the lock is let go, the requester does not sleep again on it.
        slot->cv.notify_all();
      }
      continue;
    }
    if (d.env.type == "bye") {
      std::string reason = clip(DecodeByeReason(d.env.payload));
      {
        std::lock_guard lock(emu_);
        peer_bye_ = reason.empty() ? "shutdown" : reason;
      }
      shutdown(close::kBye, "bye", "");
      return std::nullopt;
    }
    if (auto a = dispatch(d.env)) return a;
  }
}

// On the thread whose read ended the link's reading: the writer says its
// farewell and stops, running handlers are cancelled, and the pool's waiting
// threads leave.
void Peer::readEnded() {
  t_link_reader = false;
  {
    std::lock_guard lock(rdmu_);
    read_done_ = true;
  }
  rd_cv_.notify_all();
  shutdown(close::kNormal, "closed", "");
  writer_.join();
  cancel_();
  {
    std::lock_guard lock(hwg_mu_);
    pool_stop_ = true;
  }
  hwg_cv_.notify_all();
}

void Peer::run() {
  std::tie(frame_hook_, hook_every_) = host_->onFrame();
  writer_ = std::thread([this] { writer(); });
  serve(true, true);
  {
    std::unique_lock lock(hwg_mu_);
    hwg_cv_.wait(lock, [&] { return handlers_ == 0; });
  }
  workers_.JoinAll();
  std::lock_guard lock(qmu_);
  closed_ = true;
  queue_.clear();
  q_bytes_ = 0;
}

}  // namespace cv::tilllink
