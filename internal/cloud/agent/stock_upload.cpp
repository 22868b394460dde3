// The stock-level upload: the outbox marks of a main till whose catalogue
// the cloud masters, in passes of at most 500 rows, each answer checked row
// by row before anything leaves the outbox. Also the loop that runs it every
// 5 s while the cloud relays the realtime tier.
#include <mutex>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/relayed_values.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/cloud/stock_upload_repo.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"
#include "internal/tasks/group.h"

namespace cv::stockupload {

using cloudsync::json;
using cloudsync::ojson;

// Sends pending stock levels from the outbox to the cloud and removes a row only once its fate is
// settled. The loop at the end decides when to try, uploadCloudStock checks the gate and turns a
// Summary into log lines, and Run does the passes. In each pass wireRows sets aside rows that
// cannot be sent, exchange posts the rest, and the answers decide whether a row is acknowledged,
// deferred or left waiting. Answers are matched to rows by position and sequence number, so both
// lists must keep their order throughout.
const Error ErrStreamConflict("stock_upload_stream_conflict");

namespace {

using namespace std::chrono_literals;

// Together with kPassRows this bounds one Run to 20 x 500 = 10,000 outbox rows; what remains waits
// for the next one.
constexpr int kPasses = 20;
constexpr int kPassRows = 500;
// Each split posts two halves and costs 2, so at most 40 extra requests follow a refused batch.
// Isolating one bad row among 500 takes at most nine splits, or 18 requests.
constexpr int kSplitBudget = 40;

// Held for the whole of Run, so that two callers in this process cannot send or acknowledge the
// same rows at once.
std::mutex run_mu;

struct StopDetail {
  StopError e;
};

// Accepts 36 characters with hyphens at 8, 13, 18 and 23 and hex digits elsewhere, in either case.
// An id made up only of zeros is turned down.
bool uuidText(std::string_view s) {
  if (s.size() != 36) return false;
  bool nonzero = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    } else if (c != '0') {
      nonzero = true;
    }
  }
  return nonzero;
}

// The outcome of one exchange.
struct Exchanged {
  // rows[i] belongs to answers[i]; Run verifies this before using either.
  std::vector<Row> rows;
  std::vector<Answer> answers;
  // Sequence numbers of rows that were refused with 400 when sent alone.
  std::vector<int64_t> refused;
  // When this is set the other fields are empty, so no partial result is acted on.
  std::optional<Error> err;
};

}  // namespace

Error stopError(StopError e) {
  std::string text = fmt::format("stock upload not accepted ({} {})", e.Status, e.Code);
  return Error(std::move(text)).WithDetail(StopDetail{std::move(e)});
}
// Null for any error not made by stopError. The result points into the error's detail, so keep err
// alive while using it.
const StopError* asStopError(const Error& err) {
  const StopDetail* d = As<StopDetail>(err);
  return d ? &d->e : nullptr;
}

// The limit of 64 counts bytes, not characters.
bool validLocation(std::string_view s) {
  if (s.empty() || s.size() > 64 || !ValidUTF8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    // DecodeRune moves i forward. Code points are tested and not bytes, because 0x80 to 0x9f also
    // occur as later bytes of ordinary letters: "À" is C3 80 and must pass.
    char32_t r = DecodeRune(s, i);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
  }
  return true;
}

// Returns the sendable rows in their original order, and the sequence numbers of the others
// grouped by reason. The location is tested first, so a row with both faults is counted once. An
// empty variant id is allowed and means the item itself.
std::pair<std::vector<Row>, std::map<std::string, std::vector<int64_t>>> wireRows(
    const std::vector<cloud::StockUploadRow>& rows) {
  std::pair<std::vector<Row>, std::map<std::string, std::vector<int64_t>>> out;
  for (const auto& r : rows) {
    if (!validLocation(r.LocationID)) {
      out.second["bad_location"].push_back(r.Seq);
    } else if (!uuidText(r.ItemCloudID) || (!r.VariantCloudID.empty() && !uuidText(r.VariantCloudID))) {
      out.second["bad_cloud_id"].push_back(r.Seq);
    } else {
      out.first.push_back({r.ItemCloudID, r.VariantCloudID, r.LocationID, r.OnHandMilli, r.Seq});
    }
  }
  return out;
}

// The returned function owns its client, URL, store id and token, so it can outlive the arguments.
// It returns either one fully decoded list of answers or an error, never part of a list.
Poster NewHTTPPoster(netaccess::Client client, std::string base, std::string store_id, std::string token) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return [client = std::move(client), url = base + "/v1/stores/stock/levels", store_id = std::move(store_id),
          token = std::move(token)](const Context& ctx, const std::string& stream, Time start, std::string_view version,
                                    const std::vector<Row>& rows) -> Result<std::vector<Answer>> {
    ojson list = ojson::array();
    for (const auto& r : rows) {
      ojson row = {{"item_id", r.ItemID}};
      if (!r.VariantID.empty()) row["variant_id"] = r.VariantID;
      row["location_id"] = r.LocationID;
      row["on_hand_milli"] = r.OnHandMilli;
      row["seq"] = r.Seq;
      list.push_back(std::move(row));
    }
    ojson body = {{"store_id", store_id},
                  {"stream_id", stream},
                  {"stream_started_at", FormatRFC3339Nano(start, 0)},
                  {"till_version", version},
                  {"rows", std::move(list)}};
    std::string text = cloudsync::dumpJSON(body);
    auto resp = cloudsync::postJSON(ctx, client, url, token, text, 1u << 20, "stockupload");
    if (!resp) return Fail(resp.error());
    if (resp->status == 200) {
      auto results = cloudsync::resultsOf(resp->body, 1u << 20, "stockupload", "stock answers");
      if (!results) return Fail(results.error());
      std::vector<Answer> out;
      for (const json& a : *results) {
        // One malformed answer fails the whole batch, since skipping it would shift the answers
        // that follow against their rows.
        if (!a.is_object() || !a.contains("seq") || !a["seq"].is_number_integer() || !a.contains("status") ||
            !a["status"].is_string()) {
          return Fail(Error("stockupload: decode stock answers"));
        }
        Answer x{.Seq = a["seq"].get<int64_t>(), .Status = a["status"].get<std::string>()};
        if (a.contains("code") && a["code"].is_string()) x.Code = a["code"].get<std::string>();
        if (a.contains("stored_seq") && a["stored_seq"].is_number_integer()) x.StoredSeq = a["stored_seq"].get<int64_t>();
        out.push_back(std::move(x));
      }
      return out;
    }
    std::string code = cloudsync::cloudErrorCode(resp->body);
    // These statuses become a StopError, which exchangeRows can split on and Run reports as a
    // stop. Others, such as 429 or 503, stay ordinary errors.
    if ((resp->status >= 400 && resp->status <= 405) || resp->status == 409) {
      // The code must not be empty, because uploadCloudStock recognises a stop by a non-empty
      // StopCode. A bare 404 becomes "http_404".
      if (code.empty()) code = fmt::format("http_{}", resp->status);
      return Fail(stopError({resp->status, code}));
    }
    return Fail(cloudsync::codedStatusError("stock upload", resp->status, code));
  };
}

namespace {

// Posts rows, splitting a batch the cloud refuses with 400 to find the rows
// it refuses one by one; budget counts the splits left.
Exchanged exchangeRows(const Context& ctx, const Poster& post, const std::string& stream, Time start,
                       std::string_view version, const std::vector<Row>& rows) {
  Exchanged out;
  auto first = post(ctx, stream, start, version, rows);
  if (first) {
    out.rows = rows;
    out.answers = std::move(*first);
    return out;
  }
  const StopError* stop = asStopError(first.error());
  // Only a 400 on two or more rows is worth splitting; a single row has nothing left to separate.
  if (!stop || stop->Status != 400 || rows.size() < 2) {
    out.err = first.error();
    return out;
  }
  int budget = kSplitBudget;
  std::function<std::optional<Error>(std::span<const Row>)> split = [&](std::span<const Row> part) -> std::optional<Error> {
    budget -= 2;
    size_t half = part.size() / 2;
    for (auto piece : {part.subspan(0, half), part.subspan(half)}) {
      std::vector<Row> batch(piece.begin(), piece.end());
      auto r = post(ctx, stream, start, version, batch);
      if (r) {
        // Halves are handled left to right and depth first, so the accepted rows stay in their
        // original order next to their answers.
        out.rows.insert(out.rows.end(), batch.begin(), batch.end());
        out.answers.insert(out.answers.end(), r->begin(), r->end());
        continue;
      }
      const StopError* s = asStopError(r.error());
      // Anything but a 400 is not about particular rows, so the search ends and the error goes up.
      if (!s || s->Status != 400) return r.error();
      if (batch.size() == 1) {
        out.refused.push_back(batch[0].Seq);
      } else if (budget >= 2) {
        if (auto e = split(piece)) return e;
      }  // else: left in the outbox as it is
    }
    return std::nullopt;
  };
  if (auto e = split(rows)) {
    // Halves already accepted are forgotten here and stay in the outbox. When they are sent again,
    // a "stale" answer with the same sequence number lets Run acknowledge them.
    out = {};
    out.err = *e;
    return out;
  }
  // If no row got through, the fault lies with the request as a whole. Returning the first error
  // and discarding the refused list keeps Run from dropping good rows, for example when the code
  // is "stream_start_in_future".
  if (out.rows.empty()) {
    out = {};
    out.err = first.error();
  }
  return out;
}

}  // namespace

std::tuple<std::vector<Row>, std::vector<Answer>, std::vector<int64_t>, std::optional<Error>> exchange(
    const Context& ctx, const Poster& post, const std::string& stream, Time start, std::string_view version,
    const std::vector<Row>& rows) {
  Exchanged e = exchangeRows(ctx, post, stream, start, version, rows);
  return {std::move(e.rows), std::move(e.answers), std::move(e.refused), std::move(e.err)};
}

// Works through the outbox in ascending sequence and reports through the Summary: Busy when
// another run holds the lock, Err for failures, StopCode for a refusal by the cloud. Counters
// gathered before an early return are kept.
Summary Run(const Context& ctx, db::DB& db, const Poster& post, std::string_view version) {
  Summary sum;
  std::unique_lock lock(run_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    sum.Busy = true;
    return sum;
  }
  cloud::StockUploadRepo repo(db);
  auto stream = repo.Stream(ctx);
  if (!stream) {
    sum.Err = stream.error();
    return sum;
  }
  // Read once, so that each pass judges due rows, rotation and deferral by the same moment.
  Time now = clock::Now();
  int64_t after = 0;
  bool rotated = false;
  // Only counts. The rows leave the outbox through Ack, which has to be called as well.
  auto drop = [&](const std::string& reason, const std::vector<int64_t>& seqs) {
    if (seqs.empty()) return;
    sum.DroppedBy[reason] += static_cast<int64_t>(seqs.size());
    sum.Dropped += static_cast<int64_t>(seqs.size());
  };
  auto fail = [&](Error e) {
    sum.Err = std::move(e);
    return sum;
  };
  for (int pass = 0; pass < kPasses; ++pass) {
    if (auto err = ctx.Err()) return fail(*err);
    auto due = repo.Pending(ctx, after, now, kPassRows);
    if (!due) return fail(due.error());
    if (due->empty()) break;
    // Moves past this batch even if some of its rows stay in the outbox, so deferred or unsplit
    // rows are not read again in the same run. This relies on Pending returning rows by rising
    // Seq.
    after = due->back().Seq;
    auto [wire, local] = wireRows(*due);
    std::vector<int64_t> gone;
    for (const auto& [reason, seqs] : local) {
      drop(reason, seqs);
      gone.insert(gone.end(), seqs.begin(), seqs.end());
    }
    // Rows that cannot be sent are removed before the post, so they go even when the exchange
    // fails.
    if (auto st = repo.Ack(ctx, gone); !st) return fail(st.error());
    if (wire.empty()) continue;
    auto [sent, answers, refused, err] = exchange(ctx, post, stream->id, stream->started, version, wire);
    if (err) {
      if (const StopError* stop = asStopError(*err)) {
        sum.StopCode = stop->Code;
        sum.StopStatus = stop->Status;
        if (stop->Status == 400 && stop->Code == "stream_start_in_future") {
          if (auto st = repo.ResetStreamStart(ctx); !st) return fail(st.error());
        }
        // Err stays empty here; callers have to look at StopCode too.
        return sum;
      }
      return fail(*err);
    }
    if (answers.size() != sent.size()) {
      return fail(Errorf("stockupload: the cloud answered {} rows for {}", answers.size(), sent.size()));
    }
    // Nothing is acknowledged until each answer has been checked, so a mismatch halfway leaves the
    // posted rows in the outbox.
    std::vector<int64_t> acked, unknown;
    bool conflict = false;
    for (size_t i = 0; i < sent.size(); ++i) {
      const Answer& a = answers[i];
      if (a.Seq != sent[i].Seq) return fail(Error("stockupload: the cloud's answer does not match the request"));
      if (a.Status == "applied") {
        ++sum.Applied;
        acked.push_back(a.Seq);
      } else if (a.Status == "stale") {
        ++sum.AlreadyKnown;
        // Stale is harmless when the cloud holds the same number: seq 7 with 7 stored is
        // acknowledged. With 12 stored, or a stream the cloud calls older, its numbering is ahead
        // of ours and new values would keep being ignored.
        if ((a.StoredSeq && a.Seq < *a.StoredSeq) || a.Code == "older_stream") {
          conflict = true;
        } else {
          acked.push_back(a.Seq);
        }
      } else if (a.Status == "rejected") {
        ++sum.Rejected;
        if (a.Code == "unknown_item") {
          unknown.push_back(a.Seq);
        } else {
          drop("rejected_other", {a.Seq});
          acked.push_back(a.Seq);
        }
      } else {
        return fail(Error("stockupload: the cloud answered an unknown row status"));
      }
    }
    sum.Sent += static_cast<int64_t>(sent.size());
    if (conflict) {
      // At most one rotation per run, so a conflict that survives it ends the run instead of
      // looping.
      auto allowed = rotated ? Result<bool>(false) : repo.RotationAllowed(ctx, now);
      if (!allowed) return fail(allowed.error());
      if (!*allowed) {
        if (auto st = repo.Ack(ctx, acked); !st) return fail(st.error());
        return fail(ErrStreamConflict);
      }
      auto next = repo.RotateStream(ctx);
      if (!next) return fail(next.error());
      *stream = *next;
      rotated = sum.Rotated = true;
      // Nothing from this pass was acknowledged, so starting from 0 reads its rows again and sends
      // them under the new stream.
      after = 0;
      continue;
    }
    drop("cloud_refused_row", refused);
    acked.insert(acked.end(), refused.begin(), refused.end());
    if (auto st = repo.Ack(ctx, acked); !st) return fail(st.error());
    auto deferred = repo.Defer(ctx, unknown, now);
    if (deferred.dropped > 0) {
      sum.DroppedBy["unknown_item_gave_up"] += deferred.dropped;
      sum.Dropped += deferred.dropped;
    }
    // Rows the repository gave up on are already counted as dropped: of 5 unknown items with 2
    // given up, 3 are deferred.
    sum.Deferred += static_cast<int64_t>(unknown.size()) - deferred.dropped;
    if (deferred.err) return fail(*deferred.err);
  }
  if (auto err = ctx.Err()) return fail(*err);
  // Clears orphans in batches of 1000, ten at most, and stops at the first short batch.
  for (int i = 0; i < 10; ++i) {
    auto purged = repo.PurgeOrphans(ctx, 1000);
    if (!purged) return fail(purged.error());
    if (*purged < 1000) break;
  }
  return sum;
}

}  // namespace cv::stockupload

namespace cv::cloudsync {

namespace {

// Shared by all uploads in the process. The first failure in a row is a warning and the repeats
// are info lines, until a completed run clears the flag.
std::atomic<bool> stock_failure_logged{false};

}  // namespace

// Returns the reason for not uploading, or an empty string when the upload may run. eff may be
// null; if given, it is filled whatever the answer.
std::string stockUploadGate(const Context& ctx, const config::Config& cfg, enroll::Settings& s, config::Config* eff) {
  config::Config e = enroll::Effective(cfg);
  if (eff) *eff = e;
  if (!enroll::CredentialsComplete(e.Marketplace)) return "unenrolled";
  if (auto p = s.Get(ctx, "sync.primary_url"); p && !TrimSpace(p->value_or("")).empty()) return "replica";
  if (enroll::CatalogMaster(ctx, s) != "cloud") return "not_cloud_master";
  return "";
}

// The result tells the loop whether to back off: true after a failure or a stop, false after
// success, when there was nothing to do, or when another run was busy.
bool uploadCloudStock(const Context& ctx, const config::Config& cfg, db::DB& db) {
  auto& log = logging::L();
  enroll::DBSettings settings(db);
  config::Config eff;
  if (!stockUploadGate(ctx, cfg, settings, &eff).empty()) return false;
  auto due = cloud::StockUploadRepo(db).HasSendable(ctx, clock::Now());
  if (!due) {
    log.Warnf("cloudsync: stock upload: {}", due.error());
    return true;
  }
  if (!*due) return false;
  // The 60 seconds cover the whole run with all its passes, not a single request.
  auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(60));
  const auto& m = eff.Marketplace;
  stockupload::Summary s = stockupload::Run(
      run_ctx, db, stockupload::NewHTTPPoster(storeClient(), m.EndpointURL, m.StoreID, m.MerchantToken),
      buildinfo::Version());
  cancel();
  if (s.Busy) return false;
  if (s.Err) {
    bool first = !stock_failure_logged.exchange(true);
    if (Is(*s.Err, stockupload::ErrStreamConflict)) {
      if (first) {
        log.Warnf("cloudsync: {}: the cloud holds a newer stock stream for this store; the changes wait and the "
                  "upload retries later (check this till's clock and that no other till shares its credential)",
                  *s.Err);
      } else {
        log.Infof("cloudsync: {} (still)", *s.Err);
      }
    } else if (first) {
      log.Warnf("cloudsync: stock upload failed (the changes are kept and re-sent on the next trigger): {}", *s.Err);
    } else {
      log.Infof("cloudsync: stock upload still failing: {}", *s.Err);
    }
    return true;
  }
  if (!s.StopCode.empty()) {
    if (!stock_failure_logged.exchange(true)) {
      log.Warnf("cloudsync: stock upload not accepted ({} {}); the changes wait", s.StopStatus, s.StopCode);
    } else {
      log.Infof("cloudsync: stock upload still not accepted ({} {})", s.StopStatus, s.StopCode);
    }
    return true;
  }
  stock_failure_logged = false;
  if (s.Sent == 0 && s.Dropped == 0 && s.Deferred == 0) return false;
  std::string by;
  for (const auto& [reason, n] : s.DroppedBy) by += fmt::format("{}{}:{}", by.empty() ? "" : " ", reason, n);
  log.Infof("cloudsync: stock upload: {} sent ({} applied, {} already known, {} rejected), {} kept for a retry, {} "
            "dropped map[{}], stream rotated: {}",
            s.Sent, s.Applied, s.AlreadyKnown, s.Rejected, s.Deferred, s.Dropped, by, s.Rotated);
  return false;
}

void StockUploadLoop(const Context& ctx, const config::Config& cfg, db::DB& db) {
  using namespace std::chrono_literals;
  std::chrono::nanoseconds span{0};
  Time hold{};
  while (ctx.SleepFor(5s)) {
    if (clock::Now() < hold) continue;
    enroll::DBSettings settings(db);
    if (enroll::CloudLink(ctx, settings).first == "realtime" && uploadCloudStock(ctx, cfg, db)) {
      // The wait grows 30, 60, 120, 240 and then stays at 300 seconds. A success, or a link that
      // is not realtime, sets it back to zero.
      span = span == 0ns ? std::chrono::nanoseconds(30s) : std::min<std::chrono::nanoseconds>(span * 2, 300s);
      hold = clock::Now() + span;
    } else {
      span = 0ns;
    }
  }
}

void StartStockUpload(const Context& ctx, const config::Config& cfg, db::DB& db, tasks::Group& wg) {
  // ctx and cfg are copied into the task but db is captured by reference, so the database must
  // outlive the group's task.
  wg.Go("cloudsync.stockUpload", [ctx, cfg, &db] {
    logging::RecoverAndLog("cloudsync.stockUpload", [&] { StockUploadLoop(ctx, cfg, db); });
  });
}

}  // namespace cv::cloudsync
