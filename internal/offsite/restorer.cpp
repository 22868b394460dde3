#include "internal/base/sha256.h"
#include "internal/offsite/restorer.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/oserror.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/backup_import.h"
#include "internal/db/backups.h"
#include "internal/db/restore.h"
#include "internal/db/schema_check.h"
#include "internal/logging/logger.h"
#include "internal/offsite/recovery_code.h"
#include "internal/offsite/sealed_file.h"
#include "internal/offsite/service.h"
#include "internal/offsite/uploader.h"

namespace cv::offsite {

const Error ErrRestoreRunning("a cloud restore is already running");
const Error ErrNoKeyAsked("offsitebackup: no saved key is being asked for");
const Error ErrKeyAlreadyEntered("offsitebackup: a key was already entered");

namespace {

using namespace std::chrono_literals;

constexpr int64_t kPartLimit = 8 << 20;
constexpr int64_t kDefaultMax = int64_t{4} << 30;
constexpr auto kFetchDeadline = 180s;

const Error errClosedPipe("io: read/write on closed pipe");
const Error errPartCheck("offsitebackup: a part failed its check");
const Error errGzip("offsitebackup: the backup is not an intact gzip stream");
const Error errDownloadStopped("offsitebackup: the download stopped");

// Up to depth chunks in flight from one thread to another: a write hands its
// chunk over and returns once no more than that many are waiting, so the
// writer fills its next buffer while the reader works through the ones
// before, and either side may run ahead of the other for a while (the gunzip
// is fast through repeated text and slow through varied bytes, the import's
// writes take the same time for both). The writer keeps a chunk intact until
// the reader took it (depth + 1 buffers in turn: the one being filled is
// never in the pipe); closing either end ends the other's next read or write.
// One reader, by Next or by Read.
constexpr size_t kPipeChunkSize = 1 << 18;
class bytePipe {
 public:
  explicit bytePipe(size_t depth) : depth_(depth) {}
  Status Write(std::string_view b) {
    if (b.empty()) return Ok();
    std::unique_lock lock(mu_);
    if (read_closed_) return Fail(errClosedPipe);
    data_.push_back(b);
    cv_.notify_all();
    cv_.wait(lock, [&] { return data_.size() <= depth_ || read_closed_; });
    if (read_closed_) return Fail(errClosedPipe);
    return Ok();
  }
  size_t Depth() const { return depth_; }
  // The next chunk whole (empty at the end), kept in the pipe (and intact)
  // until the reader's next Next.
  Result<std::string_view> Next() {
    std::unique_lock lock(mu_);
    if (held_) {
      data_.pop_front();
      held_ = false;
      cv_.notify_all();
    }
    cv_.wait(lock, [&] { return !data_.empty() || write_closed_; });
    if (!data_.empty()) {
      held_ = true;
      return data_.front();
    }
    if (write_err_) return Fail(*write_err_);
    return std::string_view();
  }
  Result<size_t> Read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || write_closed_; });
    if (!data_.empty()) {
      std::string_view& front = data_.front();
      size_t k = std::min(n, front.size());
      std::memcpy(buf, front.data(), k);
      front.remove_prefix(k);
      if (front.empty()) {
        data_.pop_front();
        cv_.notify_all();
      }
      return k;
    }
    if (write_err_) return Fail(*write_err_);
    return size_t{0};
  }
  // A clean end waits until the reader has taken the last chunk; an error
  // drops it.
  void CloseWrite(std::optional<Error> err) {
    std::unique_lock lock(mu_);
    if (err) {
      data_.clear();
      held_ = false;
    } else {
      cv_.wait(lock, [&] { return data_.empty() || read_closed_; });
    }
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    data_.clear();
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t depth_;
  std::deque<std::string_view> data_;
  bool held_ = false, read_closed_ = false, write_closed_ = false;
  std::optional<Error> write_err_;
};

// The buffers in turn of a writer into a pipe: one more than the pipe holds
// (the one being filled is never in the pipe), in one block, which goes back
// to the system whole when the restore is done.
class bufferRing {
 public:
  bufferRing(const bytePipe& to, size_t size)
      : count_(to.Depth() + 1), size_(size), block_(std::make_unique<char[]>(count_ * (size + kSkew))) {}
  char* Current() { return block_.get() + turn_ * (size_ + kSkew); }
  size_t Size() const { return size_; }
  void Advance() { turn_ = (turn_ + 1) % count_; }

 private:
  // The buffers do not start at the same place of a page, where the writer
  // filling one and the reader of another would contend for the same cache
  // sets.
  static constexpr size_t kSkew = 4096 + 64;
  size_t count_, size_;
  std::unique_ptr<char[]> block_;
  size_t turn_ = 0;
};

// Hands a chunk its writer does not keep (the decryption reuses its buffer)
// on as a copy in the ring's next buffer.
Status copyInto(bytePipe& to, bufferRing& ring, std::string_view b) {
  if (b.size() > ring.Size()) return Fail(Error("offsitebackup: a decrypted chunk larger than a sealed chunk"));
  std::memcpy(ring.Current(), b.data(), b.size());
  const std::string_view copy(ring.Current(), b.size());
  ring.Advance();
  return to.Write(copy);
}

// Gunzips the decrypted bytes into the pipe, through its buffers in turn.
// Anything but one intact gzip member is errGzip: igzip checks the member's
// header, inflates its deflate data and stops at their end; exactly the
// trailer's 8 bytes (CRC-32 and length) must follow, so bytes after it (a
// second member too) are refused. The CRC-32 is computed once, by the reader
// of the pipe of what it took (on the import's thread, beside the inflate):
// it asks Matches at the end, which compares it with the trailer, so what
// the import read is what was checked.
class gunzipSink {
 public:
  explicit gunzipSink(bytePipe& out)
      : out_(out), z_(std::make_unique<inflate_state>()), ring_(out, kPipeChunkSize) {
    isal_inflate_init(z_.get());
    z_->crc_flag = ISAL_DEFLATE;
    isal_gzip_header_init(&header_);
  }
  Status Write(std::string_view in) {
    if (in.empty()) return Ok();
    keepTail(in);
    if (end_) return trailer(in.size());
    z_->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    z_->avail_in = static_cast<uint32_t>(in.size());
    if (!header_read_) {
      // The header may come in pieces; igzip keeps what it read of it.
      int rc = isal_read_gzip_header(z_.get(), &header_);
      if (rc == ISAL_END_INPUT) return Ok();
      if (rc != ISAL_DECOMP_OK) return Fail(Errorw(fmt::format("{}: header error {}", errGzip, rc), {errGzip}));
      header_read_ = true;
    }
    for (;;) {
      z_->next_out = reinterpret_cast<uint8_t*>(ring_.Current() + used_);
      z_->avail_out = static_cast<uint32_t>(ring_.Size() - used_);
      int rc = isal_inflate(z_.get());
      if (rc != ISAL_DECOMP_OK) return Fail(Errorw(fmt::format("{}: inflate error {}", errGzip, rc), {errGzip}));
      used_ = ring_.Size() - z_->avail_out;
      end_ = z_->block_state == ISAL_BLOCK_FINISH;
      const bool full = used_ == ring_.Size();
      if (full) {
        if (auto st = flush(); !st) return st;
      }
      if (end_ || (z_->avail_in == 0 && !full)) break;
    }
    // What igzip read past the deflate data is in its bit buffer (whole
    // bytes of it) and still in the input.
    if (end_) return trailer(z_->avail_in + static_cast<size_t>(z_->read_in_length / 8));
    return Ok();
  }
  Status Finish() {
    if (!end_ || after_ != kTrailer) return Fail(Errorw(fmt::format("{}: unexpected end of data", errGzip), {errGzip}));
    return flush();
  }
  // Whether the member's trailer gives this CRC-32 and length, and the member
  // inflated to that length; only after a Finish that succeeded.
  bool Matches(uint32_t crc, uint64_t size) const {
    auto le32 = [&](size_t at) {
      return uint32_t{tail_[at]} | (uint32_t{tail_[at + 1]} << 8) | (uint32_t{tail_[at + 2]} << 16) |
             (uint32_t{tail_[at + 3]} << 24);
    };
    const auto length = static_cast<uint32_t>(size);
    return end_ && after_ == kTrailer && le32(0) == crc && le32(4) == length && z_->total_out == length;
  }

 private:
  static constexpr size_t kTrailer = 8;
  // The last 8 bytes written: the trailer, once the stream ended right after it.
  void keepTail(std::string_view in) {
    if (in.size() >= kTrailer) {
      std::memcpy(tail_, in.data() + in.size() - kTrailer, kTrailer);
      return;
    }
    std::memmove(tail_, tail_ + in.size(), kTrailer - in.size());
    std::memcpy(tail_ + kTrailer - in.size(), in.data(), in.size());
  }
  // n more bytes after the deflate data: the trailer's, and no more.
  Status trailer(size_t n) {
    after_ += n;
    if (after_ > kTrailer) return Fail(Errorw(fmt::format("{}: data after its end", errGzip), {errGzip}));
    return Ok();
  }

  Status flush() {
    if (used_ == 0) return Ok();
    if (auto st = out_.Write(std::string_view(ring_.Current(), used_)); !st) return st;
    ring_.Advance();
    used_ = 0;
    return Ok();
  }
  bytePipe& out_;
  std::unique_ptr<inflate_state> z_;
  isal_gzip_header header_{};
  bool header_read_ = false, end_ = false;
  unsigned char tail_[kTrailer] = {};
  size_t after_ = 0;
  bufferRing ring_;
  size_t used_ = 0;
};

// The download file as far as its parts have passed their checks, read while
// the download goes on: a part fetched again after a failed check is cut off
// and rewritten beyond what the reader may have, so it never sees its bytes.
class checkedDownload {
 public:
  explicit checkedDownload(std::string path) : path_(std::move(path)) {}
  ~checkedDownload() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Grow(int64_t length) {
    std::lock_guard lock(mu_);
    length_ = length;
    cv_.notify_all();
  }
  void End(bool whole) {
    std::lock_guard lock(mu_);
    ended_ = true;
    whole_ = whole;
    cv_.notify_all();
  }
  // One reader only.
  Result<size_t> Read(char* buf, size_t n) {
    int64_t length = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return off_ < length_ || ended_; });
      if (ended_ && !whole_) return Fail(errDownloadStopped);
      if (off_ >= length_) return size_t{0};
      length = length_;
    }
    if (fd_ < 0 && (fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return Fail(OSError("open", path_, errno));
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length - off_));
    for (;;) {
      ssize_t got = ::pread(fd_, buf, want, off_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(OSError("read", path_, errno));
      if (got == 0) return Fail(errDownloadStopped);
      off_ += got;
      return static_cast<size_t>(got);
    }
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t length_ = 0;
  bool ended_ = false, whole_ = false;
  int fd_ = -1;
  int64_t off_ = 0;
};

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};
struct removeFile {
  std::string path;
  ~removeFile() { (void)::unlink(path.c_str()); }  // best effort: a stale temp is only disk
};

std::string lowerTrim(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

}  // namespace

struct Restorer::doneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

bool runningPhase(std::string_view p) {
  return p == "requesting" || p == "waiting" || p == "needkey" || p == "downloading" || p == "checking";
}

Time Restorer::now() const { return Now ? Now() : clock::Now(); }
void Restorer::sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (Sleep) return Sleep(ctx, d);
  // Cut short when ctx ends; the caller looks at ctx next.
  (void)ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}
std::string Restorer::storeID() const { return StoreID ? TrimmedCopy(StoreID()) : std::string(); }
int64_t Restorer::maxBytes() const { return MaxBytes > 0 ? MaxBytes : kDefaultMax; }

Restorer::~Restorer() {
  Cancel();
  // A restore still running after a minute is let go: its context was cancelled above.
  (void)WaitTimeout(60s);
}

// ---- the operation's life ----

Status Restorer::Start(std::string backup_id, std::string taken_at, AuditFunc audit) {
  return begin("restore", std::move(backup_id), std::move(taken_at), std::move(audit));
}
Status Restorer::StartLink(AuditFunc audit) { return begin("key", "", "", std::move(audit)); }

Status Restorer::begin(std::string kind, std::string backup_id, std::string taken_at, AuditFunc audit) {
  std::lock_guard lock(mu_);
  if (runningPhase(st_.Phase)) return Fail(ErrRestoreRunning);
  auto [run_ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  Context ctx = run_ctx;
  audit_f_ = std::move(audit);
  key_open_ = true;
  key_ch_.reset();
  want_fp_.clear();
  st_ = RestoreState{.Kind = kind, .Phase = "requesting", .BackupID = backup_id, .TakenAt = taken_at};
  auto done = std::make_shared<doneSignal>();
  done_ = done;
  std::thread([this, ctx, kind, backup_id, taken_at, done, keep = Owner.lock()] {
    logging::RecoverAndLog("offsitebackup.restore", [&] {
      if (kind == "key") {
        runLink(ctx);
      } else {
        runRestore(ctx, backup_id, taken_at);
      }
    });
    {
      std::lock_guard lock(mu_);
      // A run that ended without a final phase (a fault in its code) failed.
      if (runningPhase(st_.Phase)) {
        st_.Phase = "failed";
        st_.ErrCode = "other";
        state_cv_.notify_all();
      }
      key_open_ = false;
      key_ch_.reset();
      audit_f_ = nullptr;
    }
    std::lock_guard lock(done->mu);
    done->closed = true;
    done->cv.notify_all();
  }).detach();
  return Ok();
}

RestoreState Restorer::State() const {
  std::lock_guard lock(mu_);
  return st_;
}
bool Restorer::Active() const {
  std::lock_guard lock(mu_);
  return runningPhase(st_.Phase);
}

void Restorer::Cancel() {
  std::lock_guard lock(mu_);
  cancel_();
}

bool Restorer::WaitPhaseLeaves(std::string_view from, std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return state_cv_.wait_for(lock, d, [&] { return st_.Phase != from; });
}

bool Restorer::WaitTimeout(std::chrono::nanoseconds d) {
  std::shared_ptr<doneSignal> done;
  {
    std::lock_guard lock(mu_);
    done = done_;
  }
  if (!done) return true;
  std::unique_lock lock(done->mu);
  return done->cv.wait_for(lock, d, [&] { return done->closed; });
}

Status Restorer::SubmitKey(std::string_view code) {
  auto rec = DecodeRecovery(code);
  if (!rec) return Fail(rec.error());
  std::lock_guard lock(mu_);
  if (st_.Phase != "needkey" || !key_open_) return Fail(ErrNoKeyAsked);
  if (want_fp_.empty() || want_fp_ != Fingerprint(rec->key.span())) return Fail(ErrKeyNotShops);
  if (key_ch_) return Fail(ErrKeyAlreadyEntered);
  key_ch_ = keyEntry{rec->generation, std::move(rec->key)};
  key_cv_.notify_all();
  return Ok();
}

void Restorer::setPhase(std::string_view phase, std::string_view code) {
  update([&](RestoreState& s) {
    s.Phase = phase;
    s.ErrCode = code;
  });
}

void Restorer::audit(std::string_view action, const std::map<std::string, AuditValue>& details) {
  AuditFunc f;
  {
    std::lock_guard lock(mu_);
    f = audit_f_;
  }
  if (f) f(action, details);
}

void Restorer::finishErr(const Context& ctx, const Error& err) {
  if (ctx.Done()) return setPhase("cancelled");
  const APIError* a = AsAPIError(err);
  if (a && a->Status == 410) return setPhase("expired");
  std::string code = a && !a->Code.empty() ? a->Code : "other";
  logging::L().Warnf("offsitebackup: restore stopped ({})", code);
  setPhase("failed", code);
}

void Restorer::result(const std::string& request_id, std::string_view outcome, std::string_view code) {
  Unreported note{.request_id = request_id, .outcome = std::string(outcome), .code = std::string(code)};
  if (auto kept = readUnreported(DBPath)) note.backup_id = kept->backup_id;
  // The outcome is noted first: a report that does not arrive is sent again
  // by the next start, with this outcome.
  if (auto st = writeUnreported(DBPath, note); !st) {
    logging::L().Warnf("offsitebackup: could not note the restore result: {}", st.error());
  }
  if (reportUnreported(*Cloud, note)) removeUnreported(DBPath);
}

// ---- waiting for the owner ----

std::optional<RestorePoll> Restorer::wait(const Context& ctx, const RestoreRequestResponse& req) {
  update([&](RestoreState& s) {
    s.Phase = "waiting";
    s.Code = req.code;
    s.ApproveURL = req.approve_url;
    s.ExpiresAt = req.expires_at;
  });
  const auto every = PollEvery > 0ns ? PollEvery : std::chrono::nanoseconds(3s);
  const auto give_up = GiveUpAfter > 0ns ? GiveUpAfter : std::chrono::nanoseconds(600s);
  Time failing_since{};
  bool failing = false;
  for (;;) {
    auto poll = Cloud->PollRestore(ctx, req.request_id);
    if (!poll) {
      const APIError* a = AsAPIError(poll.error());
      if (ctx.Done() || (a && a->Status < 500 && a->Status != 429)) {
        finishErr(ctx, poll.error());
        return std::nullopt;
      }
      const Time t = now();
      if (!failing) failing_since = t;
      failing = true;
      if (t - failing_since > give_up) {
        setPhase("failed", "other");
        return std::nullopt;
      }
    } else {
      const std::string status = poll->status.value_or("");
      if (status == "denied") {
        setPhase("denied");
        return std::nullopt;
      }
      if (status == "expired") {
        setPhase("expired");
        return std::nullopt;
      }
      // An approval already used is never used again, whatever it still carries.
      if (status == "consumed") {
        setPhase("failed", "consumed");
        return std::nullopt;
      }
      if (poll->dek_b64 || poll->key_released == false) return *poll;
      failing = false;
    }
    sleep(ctx, every);
    if (ctx.Done()) {
      setPhase("cancelled");
      return std::nullopt;
    }
  }
}

std::optional<Restorer::keyEntry> Restorer::askForKey(const Context& ctx, const std::string& fingerprint) {
  std::unique_lock lock(mu_);
  want_fp_ = fingerprint;
  st_.Phase = "needkey";
  if (!key_cv_.wait(lock, ctx.Token(), [&] { return key_ch_.has_value(); })) {
    st_.Phase = "cancelled";
    state_cv_.notify_all();
    return std::nullopt;
  }
  std::optional<keyEntry> out = std::move(key_ch_);
  key_ch_.reset();
  return out;
}

// ---- the restore ----

std::string Restorer::checkParts(const std::vector<PartInfo>& parts, const std::string& dir) const {
  const int64_t limit = maxBytes() + kPartLimit;
  if (static_cast<int64_t>(parts.size()) > limit / kPartLimit + 1) return "too_large";
  int64_t sum = 0;
  for (const auto& p : parts) {
    if (p.bytes < 1 || p.bytes > kPartLimit) return "corrupt";
    sum += p.bytes;
    if (sum > limit) return "too_large";
  }
  auto free = FreeDisk ? FreeDisk(dir) : probeFree(dir);
  if (free && *free < static_cast<uint64_t>(sum) * 2) return "disk";
  return "";
}

void Restorer::runRestore(const Context& ctx, const std::string& backup_id, const std::string& taken_at) {
  const std::string store = storeID();
  std::optional<LoadedKey> own;
  if (!store.empty()) {
    if (auto k = Keys.Load(store)) own = std::move(*k);
  }
  const bool held_own = own.has_value();
  std::optional<HaveKey> have;
  if (own) have = HaveKey{own->generation, Fingerprint(own->key.span())};
  auto req = Cloud->RequestRestore(ctx, backup_id, have);
  if (!req) return finishErr(ctx, req.error());
  audit("cloud_restore_requested", {{"backup_id", backup_id}, {"taken_at", taken_at}});
  auto rec = wait(ctx, *req);
  if (!rec) return;
  const std::string rid = req->request_id;
  // From the approval on, the cloud waits for this restore's outcome. It is
  // noted beside the database, so that a stop before the cloud was told
  // leaves the next start to tell it; a cancellation is told nothing.
  struct unreportedNote {
    const std::string& db_path;
    bool reported = false;
    ~unreportedNote() {
      if (!reported) removeUnreported(db_path);
    }
  } unreported{DBPath};
  if (auto st = writeUnreported(DBPath, {.request_id = rid, .backup_id = backup_id}); !st) {
    logging::L().Warnf("offsitebackup: could not note the restore the cloud waits for: {}", st.error());
  }
  FaultPoint("cloudrestore.approved");
  auto report = [&](std::string_view outcome, std::string_view code) {
    unreported.reported = true;
    result(rid, outcome, code);
  };
  auto fail = [&](std::string_view code) {
    setPhase("failed", code);
    report("failed", code);
  };

  // The key: the one the cloud released, the till's own, or the saved one typed in.
  SecretKey chosen;
  bool have_key = false, released = false, own_used = false, typed = false, unusable_copy = false;
  int typed_generation = 0;
  if (rec->dek_b64) {
    std::vector<unsigned char> raw;
    if (Base64DecodeInto(*rec->dek_b64, raw) && raw.size() == kKeySize) {
      chosen = SecretKey(raw);
      // A released key that is not the one the cloud names is not used.
      const bool named = !rec->dek_fingerprint || rec->dek_fingerprint->empty() ||
                         *rec->dek_fingerprint == Fingerprint(chosen.span());
      have_key = released = named;
      if (!named) chosen.clear();
    }
    zero(raw);
    // The copy the cloud released does not open this shop's backups: the
    // till's own key or the saved one can, so the backup is not damaged.
    unusable_copy = !released;
  }
  const bool named_key = rec->dek_fingerprint && !rec->dek_fingerprint->empty();
  if (!have_key && own) {
    chosen = std::move(own->key);
    have_key = own_used = true;
  } else if (!have_key && (rec->key_in_cloud == false || unusable_copy) && named_key) {
    if (unusable_copy) update([](RestoreState& s) { s.CloudKeyUnusable = true; });
    auto k = askForKey(ctx, *rec->dek_fingerprint);
    if (!k) return;
    chosen = std::move(k->key);
    typed_generation = k->generation;
    have_key = typed = true;
  }
  own.reset();
  const std::optional<BackupID> id = rec->backup_id ? parseUUID(TrimSpace(*rec->backup_id)) : std::nullopt;
  std::optional<SecretKey> file_key;
  if (have_key && id) {
    if (auto d = DeriveKey(chosen.span(), store, *id)) file_key = std::move(*d);
  }
  if (released) chosen.clear();  // kept again from the record, only once it has opened the backup
  if (!file_key || !id || lowerTrim(*rec->backup_id) != lowerTrim(backup_id) || !rec->parts || rec->parts->empty()) {
    return fail("corrupt");
  }
  auto dir = db::BackupDir(DBPath);
  if (!dir) return fail("other");
  if (auto code = checkParts(*rec->parts, *dir); !code.empty()) return fail(code);

  const std::string cloud_id(TrimSpace(*rec->backup_id));
  removeFile part_file{*dir + "/restore-" + cloud_id + ".cvbk.part"};
  update([&](RestoreState& s) {
    s.Phase = "downloading";
    s.Done = 0;
    s.Total = static_cast<int64_t>(rec->parts->size());
  });
  // The backup is opened, gunzipped and imported while its parts arrive, and
  // the reference schema of the checks is built meanwhile (the import's
  // checks wait for it).
  checkedDownload checked(part_file.path);
  Staged staged{"", "other"};
  std::thread schema([&] {
    logging::RecoverAndLog("offsitebackup.restore.schema", [&] {
      db::referenceSchema(*dir).Ignore(
          "it only builds the cached reference schema early; the checks that need it build it themselves");
    });
  });
  std::thread importer([&] {
    logging::RecoverAndLog("offsitebackup.restore.import", [&] {
      staged = importAndStage(ctx, [&](char* b, size_t n) { return checked.Read(b, n); }, file_key->span(), *id,
                              cloud_id, taken_at);
    });
  });
  const std::string got = download(ctx, rid, part_file.path, cloud_id, *rec->parts,
                                   [&](int64_t n) { checked.Grow(n); });
  checked.End(got.empty());
  if (got.empty()) setPhase("checking");
  importer.join();
  schema.join();
  if (!got.empty()) {
    if (ctx.Done()) return setPhase("cancelled");
    return fail(got);
  }
  file_key.reset();
  if (staged.code == "corrupt" && own_used) {
    // A backup sealed under an older key of the shop.
    for (auto& older : Keys.Older(store)) {
      auto d = DeriveKey(older.DEK.span(), store, *id);
      older.DEK.clear();
      if (!d) continue;
      int fd = ::open(part_file.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fdCloser closer{fd};
      staged = importAndStage(ctx, fdSource(fd), d->span(), *id, cloud_id, taken_at);
      d->clear();
      if (staged.code != "corrupt") break;
    }
  }
  if (!staged.code.empty()) {
    if (ctx.Done()) return setPhase("cancelled");
    return fail(staged.code);
  }
  if (released && !held_own) keepReleasedKey(ctx, store, *rec);
  // The restore is staged either way.
  if (typed) {
    if (auto st = Keys.Save(store, typed_generation, chosen.span()); !st)
      logging::L().Warnf("offsite restore: keep the typed key: {}", st.error());
  }
  chosen.clear();
  update([&](RestoreState& s) {
    s.Phase = "ready";
    s.Staged = staged.name;
  });
  audit("cloud_restore_staged", {{"backup_id", cloud_id}, {"taken_at", taken_at}, {"file", staged.name}});
  report("staged", "");
}

std::string Restorer::download(const Context& ctx, const std::string& request_id, const std::string& path,
                               const std::string& backup_id, const std::vector<PartInfo>& parts,
                               const std::function<void(int64_t)>& checked_to) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "disk";
  fdCloser closer{fd};
  if (::fchmod(fd, 0600) != 0) return "disk";
  off_t length = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<Error> last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt > 1) sleep(ctx, attempt == 2 ? 2s : 4s);
      if (ctx.Done()) return "download";
      auto st = fetchPart(ctx, backup_id, parts[i], request_id, fd);
      if (st) {
        last.reset();
        break;
      }
      last = st.error();
      if (::ftruncate(fd, length) != 0 || ::lseek(fd, length, SEEK_SET) != length) return "disk";
      const APIError* a = AsAPIError(st.error());
      if (a && a->Status >= 400 && a->Status <= 499 && a->Status != 408 && a->Status != 429) break;
    }
    if (last) {
      logging::L().Warnf("offsitebackup: part {} could not be downloaded: {}", parts[i].n, *last);
      // A part the cloud keeps damaged stays damaged: that backup cannot be restored.
      if (Is(*last, errPartCheck)) return "corrupt";
      return ErrnoOf(*last) == ENOSPC ? "disk" : "download";
    }
    length += static_cast<off_t>(parts[i].bytes);
    if (checked_to) checked_to(length);
    update([&](RestoreState& s) { s.Done = static_cast<int64_t>(i + 1); });
  }
  // No flush: the download is read back at once, and one a stop left behind
  // is removed at the next start.
  return "";
}

Status Restorer::fetchPart(const Context& ctx, const std::string& backup_id, const PartInfo& part,
                           const std::string& request_id, int fd) {
  SHA256Stream md;
  Sink file = fdSink(fd);
  int64_t copied = 0;
  // One byte more than listed is read, so that a longer part shows.
  auto [part_ctx, cancel] = WithTimeout(ctx, kFetchDeadline);
  auto got = Cloud->GetPart(part_ctx, backup_id, part.n, request_id, [&](std::string_view b) -> Status {
    if (auto st = file(b); !st) return st;
    md.Update(b);
    copied += static_cast<int64_t>(b.size());
    return Ok();
  }, part.bytes + 1);
  cancel();
  if (!got) return got;
  if (copied != part.bytes || md.HexSum() != part.sha256) {
    return Fail(Errorw(fmt::format("part {} failed its SHA-256 check", part.n), {errPartCheck}));
  }
  return Ok();
}

Restorer::Staged Restorer::importAndStage(const Context& ctx, const Source& sealed,
                                          std::span<const unsigned char> file_key, const BackupID& id,
                                          const std::string& backup_id, const std::string& taken_at) {
  // The decryption on one thread, the gunzip on another, the check value and
  // the import's writes on this one.
  bytePipe plain(3), pipe(7);
  bufferRing opened_ring(plain, kChunkSize);
  gunzipSink gz(pipe);
  Status decrypted = Fail(Error("offsitebackup: the decryption stopped"));
  Status inflated = Fail(Error("offsitebackup: the gunzip stopped"));
  std::thread decrypt([&] {
    logging::RecoverAndLog("offsitebackup.restore.open", [&] {
      decrypted = Open([&](std::string_view b) { return copyInto(plain, opened_ring, b); }, file_key, sealed, id);
    });
    plain.CloseWrite(decrypted ? std::nullopt : std::optional<Error>(decrypted.error()));
  });
  std::thread inflate([&] {
    logging::RecoverAndLog("offsitebackup.restore.gunzip", [&] {
      for (;;) {
        auto chunk = plain.Next();
        if (!chunk) {
          inflated = Fail(chunk.error());
          break;
        }
        inflated = chunk->empty() ? gz.Finish() : gz.Write(*chunk);
        if (!inflated || chunk->empty()) break;
      }
    });
    plain.CloseRead();
    pipe.CloseWrite(inflated ? std::nullopt : std::optional<Error>(inflated.error()));
  });
  uint32_t crc = 0;
  uint64_t size = 0;
  auto read = [&](char* b, size_t n) -> Result<size_t> {
    auto got = pipe.Read(b, n);
    if (got && *got > 0) {
      crc = crc32_gzip_refl(crc, reinterpret_cast<const uint8_t*>(b), *got);
      size += *got;
    } else if (got && !gz.Matches(crc, size)) {
      return Fail(Errorw(fmt::format("{}: incorrect data check", errGzip), {errGzip}));
    }
    return got;
  };
  auto imported = db::ImportBackupFile(DBPath, read, maxBytes(), LiveStoreID ? TrimmedCopy(LiveStoreID()) : std::string());
  pipe.CloseRead();
  inflate.join();
  decrypt.join();
  // The first side to fail says why: a failed decryption closes the gunzip's
  // input with its error, a failed gunzip closes the decryption's output.
  const Status opened = !decrypted && !Is(decrypted.error(), errClosedPipe) ? decrypted : inflated;
  auto drop = [&] {
    if (imported) discard(imported->Name);
  };
  if (!opened && !Is(opened.error(), errClosedPipe)) {
    drop();
    return {"", Is(opened.error(), ErrCorrupt) || Is(opened.error(), errGzip) ? "corrupt" : "other"};
  }
  if (!imported) {
    const Error& e = imported.error();
    if (Is(e, db::ErrBackupOtherShop)) return {"", "other_shop"};
    if (Is(e, db::ErrBackupTooNew)) return {"", "newer"};
    if (Is(e, db::ErrBackupTooOld)) return {"", "too_old"};
    if (Is(e, db::ErrBackupTooLarge)) return {"", "too_large"};
    if (Is(e, errGzip) || Is(e, db::ErrNotABackup) || Is(e, ErrCorrupt)) return {"", "corrupt"};
    logging::L().Warnf("offsitebackup: import failed: {}", e);
    return {"", "other"};
  }
  const std::string name = imported->Name;
  if (ctx.Done()) {
    drop();
    return {"", "other"};
  }
  if (BeforeStage) {
    if (auto st = BeforeStage(ctx); !st) {
      drop();
      logging::L().Warnf("offsitebackup: the safety backup failed: {}", st.error());
      return {"", "other"};
    }
  }
  // The note goes first: a start that finds it and no staged copy knows by the
  // pre-restore copy whether the swap happened, so a stop between the two
  // neither loses the record of an applied restore nor invents one.
  if (auto st = writeNote(DBPath, backup_id, taken_at, now()); !st) {
    logging::L().Warnf("offsitebackup: could not leave the restore note: {}", st.error());
  }
  if (auto st = db::StageRestore(DBPath, name); !st) {
    // Best effort: a note with nothing staged is read at the next start as no restore.
    (void)::unlink(notePath(DBPath).c_str());
    logging::L().Warnf("offsitebackup: staging failed: {}", st.error());
    return {"", "other"};
  }
  return {name, ""};
}

void Restorer::discard(const std::string& name) const {
  if (!db::ValidBackupName(name)) return;
  auto dir = db::BackupDir(DBPath);
  // Best effort: an unused download left behind is only disk.
  if (dir) (void)::unlink((*dir + "/" + name).c_str());
}

// ---- the key ----

bool Restorer::releasedKeyIsShops(const Context& ctx, std::span<const unsigned char> key, const RestorePoll& rec) {
  auto ks = Cloud->GetKey(ctx);
  if (!ks || !ks->generation || !ks->fingerprint || *ks->generation != rec.dek_generation.value_or(0)) return false;
  const std::string fp = Fingerprint(key);
  return *ks->fingerprint == fp && (!rec.dek_fingerprint || rec.dek_fingerprint->empty() || *rec.dek_fingerprint == fp);
}

bool Restorer::mayKeepReleasedKey(const std::string& store, std::span<const unsigned char> key, int64_t generation) {
  if (Choice && TrimmedCopy(Choice()) == "off") {
    audit("cloud_key_link_refused", {{"why", "choice_off"}, {"generation", generation}});
    return false;
  }
  auto held = Keys.Load(store);
  if (!held) return true;
  if (Fingerprint(held->key.span()) == Fingerprint(key)) return true;
  audit("cloud_key_link_refused", {{"why", "different_key_held"}, {"generation", generation}});
  return false;
}

void Restorer::keepReleasedKey(const Context& ctx, const std::string& store, const RestorePoll& rec) {
  std::vector<unsigned char> raw;
  const int64_t gen = rec.dek_generation.value_or(0);
  if (rec.dek_b64 && Base64DecodeInto(*rec.dek_b64, raw) && raw.size() == kKeySize && gen > 0 && gen <= kMaxGeneration &&
      releasedKeyIsShops(ctx, raw, rec) && mayKeepReleasedKey(store, raw, gen)) {
    if (auto st = Keys.Save(store, static_cast<int>(gen), raw); !st) {
      logging::L().Warnf("offsitebackup: could not save the backup key: {}", st.error());
    }
  }
  zero(raw);
}

void Restorer::runLink(const Context& ctx) {
  if (Choice && TrimmedCopy(Choice()) == "off") return linkFromSavedKey(ctx);
  // A cloud that holds no copy has nothing to release: the owner is not
  // asked to approve what can only end without a key.
  auto held = Cloud->GetKey(ctx);
  if (!held) return finishErr(ctx, held.error());
  if (!held->key_in_cloud) return linkFromSavedKey(ctx, &*held);
  auto req = Cloud->RequestKeyLink(ctx);
  if (!req) {
    const APIError* a = AsAPIError(req.error());
    if (a && a->Status == 409 && a->Code == "no_key_in_cloud") return linkFromSavedKey(ctx);
    return finishErr(ctx, req.error());
  }
  audit("cloud_key_link_requested", {});
  auto rec = wait(ctx, *req);
  if (!rec) return;
  // Approved, but the copy went meanwhile: the paper code still opens.
  if (!rec->dek_b64 && rec->key_released == false) return linkFromSavedKey(ctx);
  const std::string store = storeID();
  const int64_t gen = rec->dek_generation.value_or(0);
  std::vector<unsigned char> raw;
  struct Wipe {
    std::vector<unsigned char>& b;
    ~Wipe() { zero(b); }
  } wipe{raw};
  if (!rec->dek_b64 || !Base64DecodeInto(*rec->dek_b64, raw) || raw.size() != kKeySize || gen <= 0 ||
      gen > kMaxGeneration || store.empty()) {
    return setPhase("failed", "corrupt");
  }
  if (!releasedKeyIsShops(ctx, raw, *rec)) {
    // The copy the cloud holds is not the shop's key; the paper code still is.
    update([](RestoreState& s) { s.CloudKeyUnusable = true; });
    return linkFromSavedKey(ctx);
  }
  if (!mayKeepReleasedKey(store, raw, gen)) return setPhase("failed", "corrupt");
  if (auto st = Keys.Save(store, static_cast<int>(gen), raw); !st) {
    logging::L().Warnf("offsitebackup: could not save the backup key: {}", st.error());
    return setPhase("failed", "disk");
  }
  setPhase("linked");
  audit("cloud_key_linked", {{"generation", gen}});
  if (OnLinked) OnLinked();
}

void Restorer::linkFromSavedKey(const Context& ctx, const KeyState* known) {
  std::optional<KeyState> asked;
  if (!known) {
    auto ks = Cloud->GetKey(ctx);
    if (!ks) return finishErr(ctx, ks.error());
    asked = std::move(*ks);
    known = &*asked;
  }
  if (!known->fingerprint) return setPhase("failed", "other");
  auto k = askForKey(ctx, *known->fingerprint);
  if (!k) return;
  const std::string store = storeID();
  if (store.empty() || !Keys.Save(store, k->generation, k->key.span())) return setPhase("failed", "disk");
  setPhase("linked");
  audit("cloud_key_linked", {{"generation", int64_t{k->generation}}, {"from", "saved_key"}});
  if (OnLinked) OnLinked();
}

}  // namespace cv::offsite
