// Issue reports to the cloud. A bundle with a video can take minutes to go
// up, so the uploads run on a task of their own that the tick only wakes; a
// check-in never waits for them. Each bundle is streamed from disk, may take
// 10 minutes, and after a failure waits 1 min, 5 min, 30 min, 2 h, then 6 h.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/issue_reports_repo.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/issuereport/bundle.h"
#include "internal/logging/logger.h"
#include "internal/logging/redact.h"

namespace cv::cloudsync {

// Sends pending issue report bundles to the cloud as multipart requests and settles what happens
// to each bundle afterwards. wakeIssueReportUploads sets a flag, runIssueReportUploads sleeps
// until it is set, and uploadPendingIssueReports then goes through the bundles, calling
// uploadIssueReport for each one not on hold. The flag and the hold times live in one process-wide
// uploader behind a mutex; failure counts are kept through the issuereport functions. A bundle is
// discarded after its sent record is saved, or once repeated failures reach their limit.
const Error ErrNotEnrolled("not registered");

namespace {

using namespace std::chrono_literals;

constexpr int kOtherFailuresKept = 5;

// Fields and files in order, the files read piece by piece as the request goes.
class multipartBody final : public netaccess::Body {
 public:
  explicit multipartBody(std::string boundary) : boundary_(std::move(boundary)) {}
  // Each Field or File call adds a complete part, so parts go out in call order; End must come
  // last, and Size is final only after it.
  void Field(std::string_view name, std::string_view value) {
    text(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary_, name, value));
  }
  Status File(std::string_view name, std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return Fail(Errorf("issue report file {}: not readable", path));
    // Only the last path component is sent as the file name; without a slash, npos + 1 is 0 and
    // the whole path is used.
    std::string file = std::string(path.substr(path.find_last_of('/') + 1));
    text(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: "
                     "application/octet-stream\r\n\r\n",
                     boundary_, name, file));
    parts_.push_back({"", std::string(path)});
    // The size is taken now but the content is read during the request, so the file must keep its
    // length until then for the announced content length to hold.
    size_ += st.st_size;
    // This line break ends the file's content; the next delimiter has to start on a new line.
    text("\r\n");
    return Ok();
  }
  void End() { text("--" + boundary_ + "--\r\n"); }
  int64_t Size() const { return size_; }

  // Returns at most one piece of one part per call, so short reads are normal, and 0 only once all
  // parts are used up. at_ is the current part and off_ the position within a text part; a file
  // keeps its own position in file_.
  Result<size_t> Read(char* buf, size_t n) override {
    while (at_ < parts_.size()) {
      part& p = parts_[at_];
      if (p.path.empty()) {
        size_t k = std::min(n, p.text.size() - off_);
        std::memcpy(buf, p.text.data() + off_, k);
        off_ += k;
        if (off_ == p.text.size()) ++at_, off_ = 0;
        if (k > 0) return k;
        continue;
      }
      if (!file_ && !(file_ = std::fopen(p.path.c_str(), "rb"))) {
        return Fail(Errorf("issue report file {}: not readable", p.path));
      }
      size_t k = std::fread(buf, 1, n, file_);
      if (k > 0) return k;
      // fread gives 0 both at the end and on an error; without this check a failed read would pass
      // for the end of the file and shorten the body.
      if (std::ferror(file_)) return Fail(Errorf("issue report file {}: read failed", p.path));
      // Resets file_ to null, which makes the next file part open its own file.
      Close();
      ++at_;
    }
    return size_t{0};
  }
  void Close() override {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  ~multipartBody() override { Close(); }

 private:
  // A non-empty path marks a file part; otherwise the part is the text itself.
  struct part {
    std::string text, path;
  };
  void text(std::string t) {
    size_ += static_cast<int64_t>(t.size());
    parts_.push_back({std::move(t), ""});
  }
  std::string boundary_;
  std::vector<part> parts_;
  size_t at_ = 0, off_ = 0;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
};

std::string randomBoundary() {
  std::random_device rd;
  return fmt::format("corvane-{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

struct uploader {
  std::mutex mu;
  std::condition_variable_any wake;
  bool woken = false;
  std::map<std::string, Time> held;  // bundle id -> not before
};
// Created on first use and never freed, so a task still running while the process exits finds the
// mutex and the map alive.
uploader& up() {
  static auto* u = new uploader();
  return *u;
}

std::chrono::nanoseconds heldFor(int64_t failures) {
  static constexpr std::chrono::nanoseconds kSteps[] = {1min, 5min, 30min, 2h, 6h};
  // The count is clamped to 1 to 5 before indexing: 0 and 1 failures give 1 minute, 3 give 30
  // minutes.
  return kSteps[std::clamp<int64_t>(failures, 1, 5) - 1];
}

// RFC 3339 in UTC with exactly nine fraction digits.
std::string nineDigits(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()) % 1s;
  // For a time before 1970 the remainder is negative: -0.25 s becomes 0.75 s, and t - ns then
  // falls on the whole second below.
  if (ns < 0ns) ns += 1s;
  std::string s = FormatRFC3339(t - ns, 0);
  // Nineteen characters is the length of "2026-06-01T09:00:00", so the fraction lands between the
  // seconds and the zone.
  s.insert(19, fmt::format(".{:09d}", ns.count()));
  return s;
}

}  // namespace

Status uploadIssueReport(const Context& ctx, const config::Config& cfg, const issuereport::Bundle& b) {
  config::Config eff = enroll::Effective(cfg);
  const auto& m = eff.Marketplace;
  if (!enroll::CredentialsComplete(m)) return Fail(ErrNotEnrolled);
  auto base = endpointBase(eff);
  if (!base) return Fail(base.error());
  std::string boundary = randomBoundary();
  auto body = std::make_shared<multipartBody>(boundary);
  const issuereport::Meta& meta = b.Meta;
  body->Field("store_id", m.StoreID);
  body->Field("device_id", enroll::CurrentStatus().DeviceID);
  body->Field("report_id", meta.ID);
  body->Field("note", meta.Note);
  body->Field("locale", meta.Locale);
  if (!meta.AppVersion.empty()) body->Field("app_version", meta.AppVersion);
  body->Field("created_at", nineDigits(meta.CreatedAt));
  std::vector<std::pair<std::string, std::string>> files;
  if (!b.AudioPath.empty()) files.emplace_back("audio", b.AudioPath);
  if (!b.VideoPath.empty()) files.emplace_back("video", b.VideoPath);
  for (const auto& p : b.ImagePaths) files.emplace_back("image", p);
  for (const auto& [name, path] : files) {
    // One unreadable file fails the whole upload before anything is sent, and the caller counts it
    // like any other failure.
    if (auto st = body->File(name, path); !st) return st;
  }
  // Parsing without exceptions gives a discarded value for bad text, so a report with unreadable
  // logs still goes up, just without them.
  json logs = json::parse(meta.LogsJSON, nullptr, false);
  for (const json& l : logs.is_array() ? logs : json::array()) {
    // Every log entry becomes a field of its own, tab-separated, and its message is redacted
    // before it leaves the till.
    body->Field("logs", fmt::format("{}\t{}\t{}", strOf(l, "At"), strOf(l, "Level"), logging::Redact(strOf(l, "Msg"))));
  }
  if (!meta.DiagnosticSessionID.empty()) {
    body->Field("diagnostic_session_id", meta.DiagnosticSessionID);
    ojson events = ojson::array();
    for (const auto& e : meta.DiagnosticEvents) {
      // Events that are not valid JSON are dropped one by one, so that the array sent always
      // parses.
      if (ojson v = ojson::parse(e, nullptr, false); !v.is_discarded()) events.push_back(std::move(v));
    }
    body->Field("diagnostic_events", dumpJSON(events));
  }
  body->End();
  netaccess::Request req{.method = "POST",
                         .url = *base + "/v1/stores/issue-reports",
                         .headers = {{"Authorization", "Bearer " + m.MerchantToken},
                                     {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                         .body = body,
                         .content_length = body->Size(),
                         .max_response_body = kErrorBodyLimit};
  auto resp = NewStoreClient(10min).Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Errorf("issue-reports upload returned {}", resp->status));
  return Ok();
}

void uploadPendingIssueReports(const Context& ctx, const config::Config& cfg, db::DB& db) {
  auto& log = logging::L();
  auto pending = issuereport::Pending();
  if (!pending) {
    log.Warnf("cloudsync: listing pending issue reports: {}", pending.error());
    return;
  }
  for (const auto& b : *pending) {
    if (ctx.Done()) return;
    const std::string& id = b.Meta.ID;
    {
      // The lock covers only the lookup. Held across the upload, it would make
      // wakeIssueReportUploads, which takes the same mutex, wait for the whole transfer.
      std::lock_guard lock(up().mu);
      if (auto it = up().held.find(id); it != up().held.end() && clock::Now() < it->second) continue;
    }
    auto st = uploadIssueReport(ctx, cfg, b);
    if (!st) {
      // A failure seen after the context has ended is not counted, so shutting down in mid-upload
      // does not bring a bundle closer to being discarded.
      if (ctx.Done()) return;
      std::string reason = Is(st.error(), ErrNotEnrolled) ? "not_registered" : "other";
      int64_t count = b.Meta.UploadFailCount;
      // Missing registration is recorded once, when the reason changes, and never leads to a
      // discard. Other failures are counted up to 5; a bundle already at 5 goes straight to the
      // discard below without another write.
      if (b.Meta.UploadFailReason != reason || (reason == "other" && count < kOtherFailuresKept)) {
        auto n = issuereport::RecordUploadFailure(id, reason);
        if (!n) log.Warnf("cloudsync: issue report {} upload-fail count not recorded: {}", id, n.error());
        // If the count cannot be stored, this pass works with the old count plus one.
        count = n ? *n : count + 1;
      }
      if (reason == "other" && count >= kOtherFailuresKept) {
        log.Warnf("cloudsync: issue report {} failed to upload {} times — discarding it: {}", id, count, st.error());
        // Leaves a record marked "failed" in place of the bundle, which is discarded even if this
        // save fails.
        if (auto st = cloud::IssueReportsRepo(db).SaveSent(
                ctx, {.ID = id, .Note = b.Meta.Note, .CapturedAt = b.Meta.CreatedAt, .Status = "failed"});
            !st)
          logging::L().Warnf("cloudsync: issue report {}: mark discarded: {}", id, st.error());
        if (auto d = issuereport::Discard(id); !d) log.Warnf("cloudsync: issue report {} not discarded: {}", id, d.error());
        continue;
      }
      log.Warnf("cloudsync: issue report {} not uploaded (will retry): {}", id, st.error());
      if (reason == "other") {
        std::lock_guard lock(up().mu);
        // Holds are in memory only, so a restart forgets them. Unregistered bundles get none and
        // are tried again at the next wake.
        up().held[id] = clock::Now() + heldFor(count);
      }
      continue;
    }
    {
      std::lock_guard lock(up().mu);
      up().held.erase(id);
    }
    if (auto c = issuereport::ClearUploadFailure(id); !c) {
      log.Warnf("cloudsync: issue report {} upload-fail state not cleared: {}", id, c.error());
    }
    cloud::SentReport sent{.ID = id,
                           .Note = b.Meta.Note,
                           .CapturedAt = b.Meta.CreatedAt,
                           .HadAudio = !b.AudioPath.empty(),
                           .HadVideo = !b.VideoPath.empty(),
                           .ImageCount = static_cast<int64_t>(b.ImagePaths.size())};
    // The record is saved before the bundle is discarded, so a failed save still leaves the bundle
    // to retry from.
    if (auto s = cloud::IssueReportsRepo(db).SaveSent(ctx, sent); s) {
      if (auto d = issuereport::Discard(id); !d) {
        log.Warnf("cloudsync: issue report {} uploaded but not cleared locally: {}", id, d.error());
      }
      continue;
    } else {
      // The cloud already has the report, but a kept bundle is uploaded again on a later pass
      // under the same report_id. These failures have a count of their own, and the fifth gives up
      // the local record.
      auto n = issuereport::RecordSentFailure(id);
      if (!n) {
        log.Warnf("cloudsync: issue report {} uploaded but its retained record failed to save, and its failure count "
                  "couldn't be updated either — keeping the bundle for retry: {} (count error: {})",
                  id, s.error(), n.error());
      } else if (*n < 5) {
        log.Warnf("cloudsync: issue report {} uploaded but its retained record failed to save (attempt {}/{}) — "
                  "keeping the bundle for retry: {}",
                  id, *n, 5, s.error());
      } else {
        log.Warnf("cloudsync: issue report {} uploaded to the cloud successfully but its local retained record failed "
                  "to save {} times — giving up on local retention and discarding the bundle (the report itself was "
                  "NOT lost; it is already on the cloud): {}",
                  id, *n, s.error());
        if (auto d = issuereport::Discard(id); !d) {
          log.Warnf("cloudsync: issue report {} also failed to discard after giving up on local retention: {}", id,
                    d.error());
        }
      }
    }
  }
}

void wakeIssueReportUploads() {
  {
    std::lock_guard lock(up().mu);
    // The flag remembers a wake that comes while a pass is running; several such wakes merge into
    // one further pass.
    up().woken = true;
  }
  up().wake.notify_all();
}

void runIssueReportUploads(const Context& ctx, const config::Config& cfg, db::DB& db) {
  std::stop_token stop = ctx.Token();
  while (!ctx.Done()) {
    {
      std::unique_lock lock(up().mu);
      // Also returns when stop is requested, with the flag possibly unset, hence the check that
      // follows.
      up().wake.wait(lock, stop, [] { return up().woken; });
      if (ctx.Done()) return;
      // Cleared before the pass, not after it, so a wake during the uploads is not lost.
      up().woken = false;
    }
    uploadPendingIssueReports(ctx, cfg, db);
  }
}

void resetIssueReportUploadsForTest() {
  std::lock_guard lock(up().mu);
  up().held.clear();
  up().woken = false;
}

}  // namespace cv::cloudsync
