// The puller of a till that follows a main till: state pages until the copy
// holds everything of the window, then the feed after the transfer's resume
// point, a 410 starting the transfer again.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/replication/mirror.h"
#include "internal/salesmirror/copy_switch.h"
#include "internal/salesmirror/repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::replication {

namespace {

using nlohmann::json;
using salesmirror::SalesMirrorRepo;

const Error errStop("sales mirror: stop this tick");
std::mutex apply_mu;  // one page apply at a time in the process
std::mutex slot_mu;
std::shared_ptr<SalesMirrorPuller> slot;

// An answer of the main till with its envelope taken apart. The code and epoch are filled only
// when the envelope carries an error object, so both are empty on a plain success.
struct fetched {
  int status = 0;
  std::string data;  // raw "data"
  std::string code, epoch;
};

// An error comes back only when the main till can't be reached or its answer can't be unpacked or
// read. A refusal in a readable envelope counts as fetched, so callers must check the status
// before they use the data.
Result<fetched> fetch(const Context& ctx, const MirrorPullTarget& t, std::string_view path,
                      const std::map<std::string, std::string>& query) {
  std::string url = t.base + std::string(path) + "?";
  for (const auto& [k, v] : query) url += (url.back() == '?' ? "" : "&") + k + "=" + PercentEncode(v);
  netaccess::Request req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + t.bearer}, {"Accept-Encoding", "gzip"}};
  // The cap counts twice: here for the bytes received, and again in Gunzip for the unpacked size,
  // since a small gzip body can unpack to a very large one.
  req.max_response_body = kMirrorPullBodyCap;
  auto resp = t.peer(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "main till unreachable"));
  std::string body = std::move(resp->body);
  if (ToLowerASCII(resp->Get("Content-Encoding")) == "gzip") {
    auto plain = Gunzip(body, kMirrorPullBodyCap);
    if (!plain) return Fail(Wrap(plain.error(), "read the main till's answer"));
    body = std::move(*plain);
  }
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object
  // and so ends as unreadable below.
  json env = json::parse(body, nullptr, false);
  auto unreadable = [&] {
    return Fail(Errorf("main till answered {} with no readable copy envelope (over {} bytes, or not the copy feed)",
                       resp->status, kMirrorPullBodyCap));
  };
  if (!env.is_object() || !env.contains("data") || !env.contains("error")) return unreadable();
  const json& err = env["error"];
  if (!err.is_null() && !err.is_object()) return unreadable();
  fetched f{.status = resp->status, .data = env["data"].dump()};
  if (err.is_object()) {
    f.code = err.value("code", "");
    f.epoch = err.value("epoch", "");
  }
  return f;
}

}  // namespace

// Leaves a flag in the settings, written through the caller's querier. Tick reads it as own_whole,
// both page kinds then ask with own=whole, and Tick deletes it once caught up. A till with no main
// till set writes nothing.
Status AskOwnSalesWholeAfterRestore(const Context& ctx, db::DB& db, db::Querier& q) {
  settings::SettingsRepo store(db);
  auto main = store.Get(ctx, q, "sync.primary_url");
  if (!main) return Fail(Wrap(main.error(), "sales mirror: whether this till follows a main till"));
  if (!*main || TrimSpace(**main).empty()) return Ok();
  if (auto st = store.Set(ctx, q, kMirrorOwnWholeSetting, "1"); !st) {
    return Fail(Wrap(st.error(), "sales mirror: ask for this till's own sales whole"));
  }
  return Ok();
}

void SetSalesMirrorPuller(std::shared_ptr<SalesMirrorPuller> p) {
  std::lock_guard lk(slot_mu);
  slot = std::move(p);
}

// The caller gets its own share, so a puller taken here stays alive even when another is put in
// the slot meanwhile.
std::shared_ptr<SalesMirrorPuller> CurrentSalesMirrorPuller() {
  std::lock_guard lk(slot_mu);
  return slot;
}

SalesMirrorPuller::SalesMirrorPuller(db::DB& db, std::function<Time()> now) : db_(&db), now_(std::move(now)) {}

// Counts records since the last full pass of Bounds, which sets the count back to zero. Tick
// forces such a pass at 1000.
void SalesMirrorPuller::noteApplied(int64_t n) {
  std::lock_guard lk(mu_);
  applied_since_ += n;
}

void SalesMirrorPuller::setState(std::string s) {
  std::lock_guard lk(mu_);
  status_.state = std::move(s);
}

// Joins what the ticks keep in memory with what the repo has stored. The lock is let go before the
// database is read, and if that read fails the in-memory part goes out alone.
SalesMirrorStatus SalesMirrorPuller::Status(const Context& ctx) {
  SalesMirrorStatus s;
  {
    std::lock_guard lk(mu_);
    s = status_;
  }
  auto st = SalesMirrorRepo(*db_).State(ctx);
  if (!st) return s;
  // A stored pause shows only over "on", for example as "paused:budget". States such as "killed"
  // or "needs_tls" stay as they are.
  if (s.state == "on" && !st->PausedReason.empty()) s.state = "paused:" + st->PausedReason;
  s.epoch = st->Epoch;
  s.cursor = st->Cursor;
  // With the head at 120 and the cursor at 100 the lag is 20. While a transfer is pending it shows
  // 0.
  s.lag_records = st->Cursor < s.head_seq && st->ResyncEpoch.empty() ? s.head_seq - st->Cursor : 0;
  s.last_apply_at = st->LastApplyAt;
  s.rejected = st->Rejected;
  return s;
}

// One run of the puller: the switches and the TLS check first, then the bounds of the copy, then
// up to 400 pages. Running out of pages is no error, as the position is stored and the next tick
// goes on from there.
void SalesMirrorPuller::Tick(const Context& ctx, const std::optional<MirrorPullTarget>& target) {
  if (!target || target->base.empty() || target->bearer.empty()) return;
  if (salesmirror::CopyOffHere(ctx, *db_)) {
    return setState("killed");
  }
  if (fleet::settingTrim(ctx, *db_, "sales_mirror.enabled") != "1") return setState("off");
  if (!target->pinned) return setState("needs_tls");
  const Time now = now_();
  {
    std::lock_guard lk(mu_);
    // Left before the state turns to "on", so the "satellite" set by refusal stays visible through
    // its quiet time.
    if (now < quiet_until_) return;
    status_.state = "on";
    status_.last_pull_at = FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(now));
  }
  const int days = static_cast<int>(
      std::clamp<int64_t>(salesMirrorSettingInt(ctx, *db_, "sales_mirror.window_days", 400), 31, 3660));
  const pull p{.till = fleet::settingTrim(ctx, *db_, "sync.till_id"),
               .window = localDateDaysAgo(now, days),
               .own_whole = !fleet::settingTrim(ctx, *db_, kMirrorOwnWholeSetting).empty()};
  if (!Bounds(ctx, false).empty()) return;
  SalesMirrorRepo repo(*db_);
  auto failed = [&](const Error& e) {
    logging::L().Infof("sales mirror: pull: {} — will retry", e);
    std::lock_guard lk(mu_);
    status_.last_error = e.message();
  };
  for (int page = 0; page < 400; ++page) {
    if (page > 0 && (!ctx.SleepFor(pause) || ctx.Done())) return;
    // Read anew for each page, because the page before may have moved the cursor or started a
    // transfer. A copy without an epoch, or with a transfer pending, takes state pages; otherwise
    // the feed goes on.
    auto st = repo.State(ctx);
    if (!st) return failed(st.error());
    auto out = st->Epoch.empty() || !st->ResyncEpoch.empty() ? statePage(ctx, *target, p) : feedPage(ctx, *target, p);
    if (!out && Is(out.error(), errStop)) return;
    if (!out) return failed(out.error());
    if (out->stop) return;
    bool due;
    {
      std::lock_guard lk(mu_);
      // The hourly pass alone could let a long first transfer outgrow disk or budget. At 100
      // records asked per page, this comes due after about ten full pages.
      due = applied_since_ >= 1000;
    }
    if (due && !Bounds(ctx, true).empty()) return;
    if (!out->more) {
      // Caught up with the main till while asking for this till's own sales
      // whole: the copy holds every one its books lack.
      if (p.own_whole) {
        // p holds the flag as read when the tick began, so a request written during a tick that
        // ran without it is not deleted here.
        if (auto r = db_->Exec(ctx, "DELETE FROM settings WHERE key = ?", kMirrorOwnWholeSetting); !r) {
          logging::L().Warnf("sales mirror: stop asking for this till's own sales whole: {}", r.error());
        }
      }
      std::lock_guard lk(mu_);
      status_.last_error.clear();
      return;
    }
  }
}

// The floor is a tenth of the disk, but at least 500 MiB and at most 5 GiB. A 20 GiB disk counts
// as low under 2 GiB free, a 100 GiB disk under 5 GiB.
bool diskLow(const diskUsage& d) {
  return d.free < std::clamp<uint64_t>(d.total / 10, 524288000ULL, 5368709120ULL);
}

namespace {

// Counted from midnight UTC, where 24 hours later is always the next date: 2024-02-28 gives
// 2024-02-29. A date that can't be read gives an empty string.
std::string dayAfter(std::string_view date) {
  auto t = ParseRFC3339(fmt::format("{}T00:00:00Z", date));
  if (!t) return "";
  return FormatRFC3339UTC(t->time + std::chrono::hours(24)).substr(0, 10);
}

}  // namespace

// Returns why pulling must stop, or an empty string to go on. The full pass of trimming and
// measuring runs hourly or when forced; between passes the stored reason is the answer, so a pause
// for disk or budget holds until the next full pass.
std::string SalesMirrorPuller::Bounds(const Context& ctx, bool forced) {
  const Time now = now_();
  bool full;
  {
    std::lock_guard lk(mu_);
    full = forced || !bounds_at_ || now - *bounds_at_ >= std::chrono::hours(1);
    if (full) {
      bounds_at_ = now;
      applied_since_ = 0;
    }
  }
  SalesMirrorRepo repo(*db_);
  auto st = repo.State(ctx);
  if (!st) return "";
  // These two are decided by the pages themselves, and neither stops a run.
  const bool own_reason = st->PausedReason == "version_wait" || st->PausedReason == "rejected";
  // Going on here lets the next page be fetched, and only a page of a readable version lifts this
  // pause, in versionOK.
  if (st->PausedReason == "version_wait") return "";
  if (!full) return own_reason ? "" : st->PausedReason;
  const int days = static_cast<int>(
      std::clamp<int64_t>(salesMirrorSettingInt(ctx, *db_, "sales_mirror.window_days", 400), 31, 3660));
  if (auto p = repo.PruneCopyBefore(ctx, localDateDaysAgo(now, days), localDateDaysAgo(now, 3660)); !p) {
    logging::L().Warnf("sales mirror: trim the copy to its window: {}", p.error());
  }
  const std::string month = localDateDaysAgo(now, 31);
  const std::optional<diskUsage> du = disk ? disk() : std::nullopt;
  std::string reason;
  if (du && diskLow(*du)) {
    if (auto p = repo.PruneCopyBefore(ctx, month, month); !p) {
      logging::L().Warnf("sales mirror: trim the copy on low disk: {}", p.error());
    }
    reason = "low_disk";
  } else {
    // Megabytes to bytes. The upper limit comes before the shift and keeps the result at 1 TiB or
    // less.
    int64_t budget = std::min<int64_t>(salesMirrorSettingInt(ctx, *db_, "sales_mirror.max_mb", 1024), 1048576) << 20;
    bool capped = false;
    for (int i = 0; i < 4000; ++i) {
      auto stats = repo.CopyStats(ctx);
      if (!stats) break;
      // At most a fifth of what the copy takes plus the free space.
      if (du && !capped) {
        // A copy of 1 GiB with 2 GiB free may take 3 / 5, about 614 MiB, even if the setting
        // allows 1024. It is worked out once, in the first round, so the target stays put while
        // days are trimmed.
        budget = std::min<int64_t>(budget, static_cast<int64_t>((stats->BytesEstimate() + du->free) / 5));
        capped = true;
      }
      if (stats->BytesEstimate() <= budget) break;
      // The budget never trims into the last 31 days: if the copy is still too big there, it
      // pauses instead. The dates compare as text.
      if (stats->OldestLocalDate.empty() || stats->OldestLocalDate >= month) {
        reason = "budget";
        break;
      }
      // Drops the oldest day only, then the next round measures again.
      if (!repo.PruneCopyBefore(ctx, dayAfter(stats->OldestLocalDate), "")) break;
    }
  }
  // A "rejected" pause survives a pass that finds nothing wrong, while low disk or budget replaces
  // it.
  if (reason.empty() && own_reason) return "";
  // Written and logged only on a change, so a lasting pause doesn't repeat its warning. An empty
  // reason lifts the earlier pause.
  if (reason != st->PausedReason) {
    if (auto w = repo.SetPaused(ctx, reason); !w) logging::L().Warnf("sales mirror: record the pause: {}", w.error());
    if (!reason.empty()) logging::L().Warnf("sales mirror: copy paused ({}); no sale is affected", reason);
  }
  return reason;
}

// Must run before a page is applied. Version 2 and up gives false, and the caller stops with its
// position unmoved, so the same page is asked for again later.
Result<bool> SalesMirrorPuller::versionOK(const Context& ctx, int version) {
  SalesMirrorRepo repo(*db_);
  auto st = repo.State(ctx);
  if (!st) return Fail(st.error());
  if (version >= 2) {
    if (st->PausedReason != "version_wait") {
      if (auto w = repo.SetPaused(ctx, "version_wait"); !w) return Fail(w.error());
    }
    return false;
  }
  if (st->PausedReason == "version_wait") {
    if (auto w = repo.SetPaused(ctx, ""); !w) return Fail(w.error());
    logging::L().Infof("sales mirror: the main till's feed is readable again; copying resumes");
  }
  return true;
}

// Answers that are expected end the tick quietly, most with a state to show. Any other goes back
// as an error, which Tick logs and keeps as last_error.
Result<SalesMirrorPuller::pageOut> SalesMirrorPuller::refusal(int status, std::string_view code) {
  if (status == 409) return setState("main_off"), pageOut{.stop = true};
  if (status == 403 && code == "tls_required") return setState("needs_tls"), pageOut{.stop = true};
  if (status == 403 && code == "satellite") {
    std::lock_guard lk(mu_);
    status_.state = "satellite";
    quiet_until_ = now_() + std::chrono::seconds(300);
    return pageOut{.stop = true};
  }
  if (status == 503) return pageOut{.stop = true};
  return Fail(Errorf("main till refused the copy: {} {}", status, code));
}

Result<SalesMirrorPuller::pageOut> SalesMirrorPuller::feedPage(const Context& ctx, const MirrorPullTarget& t,
                                                               const pull& p) {
  SalesMirrorRepo repo(*db_);
  auto st = repo.State(ctx);
  if (!st) return Fail(st.error());
  std::map<std::string, std::string> q{{"epoch", st->Epoch}, {"after", std::to_string(st->Cursor)}, {"limit", "100"}};
  if (p.own_whole) q["own"] = "whole";
  auto f = fetch(ctx, t, "/api/sync/sales-mirror", q);
  if (!f) return Fail(f.error());
  if (f->status == 410) {
    if (auto s = repo.StartResync(ctx, f->epoch); !s) return Fail(s.error());
    logging::L().Infof("sales mirror: re-syncing the copy by state (epoch {})", f->epoch);
    return pageOut{.more = true};
  }
  if (f->status != 200) return refusal(f->status, f->code);
  auto page = salesmirror::ParseMirrorPage(f->data);
  if (!page) return Fail(Wrap(page.error(), "decode feed page"));
  auto ok = versionOK(ctx, page->FeedVersion);
  if (!ok) return Fail(ok.error());
  if (!*ok) return pageOut{.stop = true};
  {
    std::lock_guard lk(mu_);
    status_.head_seq = page->HeadSeq;
  }
  // With the cursor at 500, only a page from 500 fits. One from 520 would skip 501 to 520 for
  // good, as the cursor would move past them.
  if (page->FromSeq != st->Cursor || page->Epoch != st->Epoch) {
    return Fail(Errorf("feed page ({}, {}] in epoch {} does not continue cursor {}", page->FromSeq, page->ToSeq,
                       page->Epoch, st->Cursor));
  }
  Result<salesmirror::ApplyCounts> n = [&] {
    std::lock_guard lk(apply_mu);
    return repo.ApplyFeedPage(ctx, page->Epoch, page->MainTillID, page->FromSeq, page->ToSeq, page->Horizon,
                              page->Records,
                              {.OwnTillID = p.till, .WindowStart = p.window, .ApplyTime = now_(), .OwnWhole = p.own_whole});
  }();
  // The stored cursor moved after it was read above. The page is dropped, and the next round asks
  // from where the cursor now stands.
  if (!n && Is(n.error(), salesmirror::ErrMirrorCursorMismatch)) return pageOut{.more = true};
  if (!n) return Fail(n.error());
  noteApplied(n->Applied);
  if (n->Rejected > 0) {
    logging::L().Warnf("sales mirror: {} record(s) from the main till could not be stored and were skipped",
                       n->Rejected);
    // The rejected records stay behind the cursor: a transfer fetches them
    // again, and says so on the card when they still cannot be stored.
    if (auto s = repo.StartResync(ctx, page->Epoch); !s) return Fail(s.error());
  }
  return pageOut{.more = page->More || n->Rejected > 0};
}

Result<SalesMirrorPuller::pageOut> SalesMirrorPuller::statePage(const Context& ctx, const MirrorPullTarget& t,
                                                                const pull& p) {
  SalesMirrorRepo repo(*db_);
  auto st = repo.State(ctx);
  if (!st) return Fail(st.error());
  std::map<std::string, std::string> q{{"epoch", st->ResyncEpoch}, {"from_date", p.window},
                                       {"cursor", st->ResyncCursor}, {"limit", "100"}};
  if (p.own_whole) q["own"] = "whole";
  // The resume point belongs to a transfer under way, so the first request, with no cursor yet,
  // sends it empty.
  q["resume_seq"] = st->ResyncCursor.empty() ? "" : std::to_string(st->ResyncResumeSeq);
  auto f = fetch(ctx, t, "/api/sync/sales-mirror/state", q);
  if (!f) return Fail(f.error());
  if (f->status == 410) {
    // A 410 to the first request that names the same epoch again would only start the same
    // transfer over, round after round, so it ends the tick as an error.
    if (f->epoch.empty() || (f->epoch == st->ResyncEpoch && st->ResyncCursor.empty())) {
      return Fail(Error("main till refused the re-sync without an epoch"));
    }
    if (auto s = repo.StartResync(ctx, f->epoch); !s) return Fail(s.error());
    return pageOut{.more = true};
  }
  if (f->status != 200) return refusal(f->status, f->code);
  auto page = salesmirror::ParseMirrorPage(f->data);
  if (!page) return Fail(Wrap(page.error(), "decode state page"));
  auto ok = versionOK(ctx, page->FeedVersion);
  if (!ok) return Fail(ok.error());
  if (!*ok) return pageOut{.stop = true};
  {
    std::lock_guard lk(mu_);
    status_.head_seq = page->ResumeSeq;
  }
  Result<salesmirror::ApplyCounts> n = [&] {
    std::lock_guard lk(apply_mu);
    return repo.ApplyStatePage(ctx, st->ResyncCursor,
                               {.Epoch = page->Epoch, .MainTillID = page->MainTillID, .ResumeSeq = page->ResumeSeq,
                                .NextCursor = page->NextCursor, .More = page->More, .Records = page->Records,
                                .Options = {.OwnTillID = p.till,
                                            .WindowStart = p.window,
                                            .ApplyTime = now_(),
                                            .OwnWhole = p.own_whole}});
  }();
  if (!n && Is(n.error(), salesmirror::ErrMirrorCursorMismatch)) {
    // Unlike a feed page, a state page that no longer fits starts the transfer from its beginning.
    if (auto s = repo.StartResync(ctx, page->Epoch); !s) return Fail(s.error());
    return pageOut{.more = true};
  }
  if (!n) return Fail(n.error());
  noteApplied(n->Applied);
  if (n->Rejected > 0) {
    logging::L().Warnf("sales mirror: {} record(s) from the main till could not be stored and were skipped",
                       n->Rejected);
  }
  // Records a transfer could not store either are shown on the card until a
  // later transfer starts; the rest of the copy goes on meanwhile.
  if (n->Rejected > 0 || (st->ResyncCursor.empty() && st->PausedReason == "rejected")) {
    // st was read before the page was applied, so an empty cursor marks the first page of a
    // transfer. A clean first page clears an old "rejected"; a clean later page leaves one set
    // earlier in the same transfer.
    if (auto s = repo.SetPaused(ctx, n->Rejected > 0 ? "rejected" : ""); !s) return Fail(s.error());
  }
  // True even after the last state page: the next round then takes a feed page, and only that one
  // can say the copy has caught up.
  return pageOut{.more = true};
}

}  // namespace cv::replication
