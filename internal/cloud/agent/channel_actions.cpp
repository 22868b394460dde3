// Staff actions on online-shop orders (accept, pick, pack, ship, cancel) go
// to the cloud once per check-in, each order's oldest first; every verdict is
// checked against its action before anything is recorded, and the order's
// revision that comes back is applied through the channel order store.
#include <mutex>

#include "internal/base/text.h"
#include "internal/channelorders/channel_order_actions_repo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::channelactions {

using cloudsync::json;
using cloudsync::ojson;

// Marks answers that do not fit the batch that was sent. Run puts its text in front of the
// details, and callers can match it with Is.
const Error ErrAnswerMismatch("channel_action_answer_mismatch");
// Returned by a CurrentApplier that has already logged why the order was refused, so Run does not
// log a second warning.
const Error ErrCurrentRefused("channel_action_current_refused");

namespace {

using namespace std::chrono_literals;

// Shared by the whole process, so one Run at a time reads the queue and two cannot send the same
// actions side by side.
std::mutex upload_mu;

// Private wrapper that carries a StopError inside an Error. asStopError finds it again by this
// type, so callers need not parse the text.
struct StopDetail {
  StopError e;
};
struct BadRequestDetail {
  BadRequestError e;
};

// These codes mean that sending again would not help, so the queue is blocked. They count only
// together with status 403; another 403 code, such as "forbidden", leads to a later retry.
bool stopCode(std::string_view c) {
  return c == "main_till_required" || c == "store_mismatch" || c == "device_credential_required";
}

}  // namespace

Error stopError(StopError e) {
  // The text is built before e is moved into the detail on the next line; the other way round it
  // would read a moved-from code.
  std::string text = fmt::format("channel order actions not accepted ({} {})", e.Status, e.Code);
  return Error(std::move(text)).WithDetail(StopDetail{std::move(e)});
}
// Returns null for any other error. The pointer leads into the detail held by err, so it must not
// be kept longer than that error.
const StopError* asStopError(const Error& err) {
  const StopDetail* d = As<StopDetail>(err);
  return d ? &d->e : nullptr;
}
// Holds just the code, because the status is 400 by definition. It is kept apart from other
// failures so that the caller can log it differently.
Error badRequestError(BadRequestError e) {
  std::string text = fmt::format("channel order actions answered 400 {}", e.Code);
  return Error(std::move(text)).WithDetail(BadRequestDetail{std::move(e)});
}
const BadRequestError* asBadRequestError(const Error& err) {
  const BadRequestDetail* d = As<BadRequestDetail>(err);
  return d ? &d->e : nullptr;
}

// Stale means more than 720 hours, or 30 days, before now. An action made on 10 May at 09:00 and
// sent on 10 June at 10:00 is 745 hours old and gets the mark; one of exactly 720 hours does not.
// A creation time that cannot be parsed leaves the mark unset.
Action ToWire(Time now, const channelorders::ChannelOrderAction& a) {
  Action w{.ActionID = a.ActionID,
           .ConnectionID = a.ConnectionID,
           .ExternalOrderID = a.ExternalOrderID,
           .BaseRevision = a.BaseRevision,
           .Kind = a.Action,
           .CreatedAt = a.CreatedAt,
           .StaffID = a.StaffID,
           .Shipment = a.Shipment,
           .Cancel = a.Cancel};
  if (auto t = ParseRFC3339(a.CreatedAt)) w.Stale = now - t->time > 720h;
  return w;
}

// Optional parts are left out instead of being sent empty: a shipment with just a carrier becomes
// {"carrier":"DHL"}. The restock choice goes with each cancel, whether true or false.
ojson Action::JSON() const {
  ojson o = {{"action_id", ActionID}, {"connection_id", ConnectionID}, {"external_order_id", ExternalOrderID},
             {"base_revision", BaseRevision}, {"action", Kind}, {"created_at", CreatedAt}, {"staff_id", StaffID}};
  if (Stale) o["stale"] = true;
  if (Shipment) {
    ojson s = {{"carrier", Shipment->Carrier}};
    if (!Shipment->TrackingNumber.empty()) s["tracking_number"] = Shipment->TrackingNumber;
    if (!Shipment->TrackingURL.empty()) s["tracking_url"] = Shipment->TrackingURL;
    o["shipment"] = std::move(s);
  }
  if (Cancel) o["cancel"] = {{"reason", Cancel->Reason}, {"restock", Cancel->Restock}};
  return o;
}

// The returned function owns its client, address, store id and token, so it can outlive the
// arguments. Trailing slashes are cut from the base first, which avoids a double slash in the
// address.
Poster NewHTTPPoster(netaccess::Client client, std::string base, std::string store_id, std::string token) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return [client = std::move(client), url = base + "/v1/stores/channel/orders/actions", store_id = std::move(store_id),
          token = std::move(token)](const Context& ctx, const std::vector<Action>& actions)
             -> Result<std::vector<ActionResult>> {
    ojson list = ojson::array();
    for (const auto& a : actions) list.push_back(a.JSON());
    std::string text = cloudsync::dumpJSON(ojson{{"store_id", store_id}, {"actions", std::move(list)}});
    auto resp = cloudsync::postJSON(ctx, client, url, token, text, 4u << 20, "channelactions");
    if (!resp) return Fail(resp.error());
    // Any status but 200 is a failure, and its kind decides what follows: a stop error blocks the
    // queue, while a 400 and the rest keep the actions for a later try.
    if (resp->status != 200) {
      std::string code = cloudsync::cloudErrorCode(resp->body);
      if (resp->status == 403 && stopCode(code)) return Fail(stopError({resp->status, code}));
      if (resp->status == 400) return Fail(badRequestError({code}));
      return Fail(cloudsync::codedStatusError("channel order actions", resp->status, code));
    }
    auto results = cloudsync::resultsOf(resp->body, 4u << 20, "channelactions", "answers");
    if (!results) return Fail(results.error());
    std::vector<ActionResult> out;
    for (const json& a : *results) {
      // One answer that is not an object fails the whole batch. Nothing has been recorded by then,
      // since Run records after this function returns.
      if (!a.is_object()) return Fail(Error("channelactions: decode answers"));
      ActionResult r;
      r.ActionID = cloudsync::strOf(a, "action_id");
      // A missing value or one of the wrong type is passed over here. Run checks the status
      // afterwards, so an answer without a usable one still fails there.
      for (auto [k, into] : {std::pair{"status", &r.Status}, {"code", &r.Code}, {"writeback", &r.Writeback}}) {
        if (const json* v = cloudsync::memberOf(a, k); v && v->is_string()) *into = v->get<std::string>();
      }
      if (const json* v = cloudsync::memberOf(a, "revision"); v && v->is_number_integer()) r.Revision = v->get<int64_t>();
      // Anything but an object, null included, leaves Current empty, and Run then applies no order
      // for this answer.
      if (const json* v = cloudsync::memberOf(a, "current"); v && v->is_object()) r.Current = *v;
      out.push_back(std::move(r));
    }
    return out;
  };
}

// Sends batches until the queue is empty, an error occurs or the cloud gives a stop code. The
// caller has to look at Busy, Err and StopCode in the summary; counts from batches finished before
// an error stay in it.
Summary Run(const Context& ctx, db::DB& db, const Poster& post, const CurrentApplier& current,
            const std::function<Time()>& now) {
  Summary sum;
  // Does not wait: a second caller gets Busy straight away. The lock is released on each return
  // path.
  std::unique_lock lock(upload_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    sum.Busy = true;
    return sum;
  }
  channelorders::ChannelOrderActionsRepo repo;
  auto fail = [&](Error e) {
    sum.Err = std::move(e);
    return sum;
  };
  // At most 10 batches of 50, so 500 actions in one run. A batch holds just the oldest action of
  // each order, so an accept goes out in one batch and the ship that follows it in the next, once
  // the accept has been answered.
  for (int batch = 0; batch < 10; ++batch) {
    if (auto err = ctx.Err()) return fail(*err);
    auto rows = repo.SendableBatch(ctx, db, 50);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return sum;
    // Read once per batch, so all its actions are measured against the same moment.
    Time at = now();
    std::vector<Action> actions;
    for (const auto& r : *rows) actions.push_back(ToWire(at, r));
    auto answers = post(ctx, actions);
    if (!answers) {
      // A stop is reported through StopCode and not Err: the pending actions are now blocked, and
      // the caller has nothing to retry.
      if (const StopError* stop = asStopError(answers.error())) {
        sum.StopCode = stop->Code;
        sum.StopStatus = stop->Status;
        auto blocked = repo.BlockPending(ctx, db, stop->Code);
        if (!blocked) return fail(blocked.error());
        sum.Blocked = *blocked;
        return sum;
      }
      return fail(answers.error());
    }
    auto mismatch = [](std::string text) { return Errorw(fmt::format("{}: {}", ErrAnswerMismatch, text), {ErrAnswerMismatch}); };
    if (answers->size() != actions.size()) {
      return fail(mismatch(fmt::format("{} answers for {} actions", answers->size(), actions.size())));
    }
    // The whole batch is checked before any of it is recorded. If actions A and B come back as B
    // and A, the check fails at answer 0, nothing is stored and both can be sent again.
    for (size_t i = 0; i < answers->size(); ++i) {
      const ActionResult& a = (*answers)[i];
      if (a.ActionID != actions[i].ActionID) return fail(mismatch(fmt::format("answer {} is for another action", i)));
      if (a.Status != "applied" && a.Status != "refused") {
        return fail(mismatch(fmt::format("unknown status for answer {}", i)));
      }
    }
    sum.Sent += static_cast<int64_t>(actions.size());
    for (size_t i = 0; i < answers->size(); ++i) {
      const ActionResult& a = (*answers)[i];
      // The current order is applied before the verdict is recorded. A failure here does not hold
      // the verdict back, unless the context has ended; then the run stops with this action
      // unrecorded.
      if (a.Current && current) {
        if (auto st = current(ctx, a.ActionID, *a.Current); !st) {
          if (ctx.Done()) return fail(st.error());
          if (!Is(st.error(), ErrCurrentRefused)) {
            logging::L().Warnf("channelactions: applying the cloud's current order for action {} failed ({}); the "
                               "verdict is still recorded",
                               a.ActionID, st.error());
          }
        }
      }
      if (a.Status == "applied") {
        // The revision is passed on because later actions of the same order build on it: after an
        // accept answered with 7, the waiting ship goes out with base revision 7.
        if (auto st = repo.AnswerApplied(ctx, db, a.ActionID, a.Revision, a.Writeback); !st) return fail(st.error());
        ++sum.Applied;
        // Noted actions are counted in Applied too, so the two numbers must not be added together.
        if (a.Writeback == "skipped" && (actions[i].Kind == "ship" || actions[i].Kind == "cancel")) ++sum.Noted;
      } else {
        // The code comes from outside and is stored, so one that fails the check is replaced:
        // "Out_Of_Stock" is recorded as "unknown".
        std::string code = cloudsync::validCloudCode(a.Code) ? a.Code : "unknown";
        if (auto st = repo.AnswerRefused(ctx, db, a.ActionID, code); !st) return fail(st.error());
        ++sum.Refused;
      }
    }
  }
  // Reached after ten batches without an empty one; whatever is left waits for the next run.
  return sum;
}

}  // namespace cv::channelactions

namespace cv::cloudsync {

namespace {

using namespace std::chrono_literals;

// mu guards both values. A span of zero means no failure since the last success, and hold is the
// moment from which sending is allowed again.
struct ActionBackoff {
  std::mutex mu;
  std::chrono::nanoseconds span{0};
  Time hold{};
};
ActionBackoff& actionBackoff() {
  // Allocated once and not freed, so it stays usable for code that runs while the process shuts
  // down. The language makes this first initialisation safe between threads.
  static auto* b = new ActionBackoff();
  return *b;
}
// Atomic because the logging function changes it without taking the backoff mutex.
std::atomic<bool> action_failure_logged{false};

}  // namespace

// The wait doubles with each failure in a row: 30, 60, 120 and 240 seconds, then 300, since 480 is
// cut to the limit.
void channelActionFailed(Time now) {
  ActionBackoff& b = actionBackoff();
  std::lock_guard lock(b.mu);
  b.span = b.span == 0ns ? std::chrono::nanoseconds(30s) : std::min<std::chrono::nanoseconds>(b.span * 2, 300s);
  b.hold = now + b.span;
}
// Also resets the log mark, so the first failure after a success is a warning again.
void channelActionOK() {
  ActionBackoff& b = actionBackoff();
  std::lock_guard lock(b.mu);
  b.span = 0ns;
  b.hold = Time{};
  action_failure_logged = false;
}
// At the very moment stored in hold, sending is allowed again.
bool channelActionHeld(Time now) {
  ActionBackoff& b = actionBackoff();
  std::lock_guard lock(b.mu);
  return now < b.hold;
}
void logChannelActionFailure(const Error& err) {
  // exchange sets the mark and returns its old value in one step, so of several callers at once
  // just one logs the warning.
  if (!action_failure_logged.exchange(true)) {
    logging::L().Warnf("cloudsync: channel order actions not sent (kept, retried later): {}", err);
  } else {
    logging::L().Infof("cloudsync: channel order actions not sent (kept, retried later): {}", err);
  }
}

// The stored code is main_till_required whatever the reason; the reason goes into the log alone.
// When nothing was pending there is no message, which keeps repeated check-ins quiet.
void blockStrandedChannelOrderActions(const Context& ctx, db::DB& db, std::string_view reason) {
  auto n = channelorders::ChannelOrderActionsRepo().BlockPending(ctx, db, "main_till_required");
  if (!n) {
    logging::L().Warnf("cloudsync: channel order actions: {}", n.error());
    return;
  }
  if (*n > 0) {
    logging::L().WarnProblemf("cloudsync.channel_actions_stranded",
                              "cloudsync: channel order actions: {}; {} unsent actions are kept on Online orders until "
                              "staff dismiss them",
                              reason, *n);
  }
}

// Wraps the order in a made-up directive with the id "action:" plus the action id, so it passes
// the same decoder as a directive from the cloud. services.Channels must not be null;
// uploadChannelOrderActions checks that before starting a run.
Status applyCurrentChannelOrder(const Context& ctx, const Services& services, std::string_view action_id,
                                const json& current) {
  directive d{.ID = "action:" + std::string(action_id), .Type = "channel_order_update", .Payload = current};
  auto [order, refusal] = decodeChannelOrder(d);
  if (!refusal.empty()) {
    logging::L().Warnf("cloudsync: channel order action {}: the cloud's current order was refused ({}); the next "
                       "directive brings it",
                       action_id, refusal);
    return Fail(Errorw(fmt::format("{}: {}", channelactions::ErrCurrentRefused, refusal),
                       {channelactions::ErrCurrentRefused}));
  }
  auto r = services.Channels->ApplyChannelOrder(ctx, order);
  if (!r) return Fail(r.error());
  return Ok();
}

// The order of the checks matters. A till that may not send blocks its queue even during a
// backoff, whereas a hold or an empty queue just ends the call with the actions as they are.
void uploadChannelOrderActions(const Context& ctx, const config::Config& cfg, db::DB& db, const Services& services) {
  if (!services.Channels) return;
  auto& log = logging::L();
  config::Config eff = enroll::Effective(cfg);
  if (!enroll::CredentialsComplete(eff.Marketplace)) {
    blockStrandedChannelOrderActions(ctx, db, "this till is not enrolled with the cloud");
    return;
  }
  enroll::DBSettings settings(db);
  // A value of nothing but spaces counts as empty, so such a till is still treated as the main
  // till.
  if (auto p = settings.Get(ctx, "sync.primary_url"); p && !TrimSpace(p->value_or("")).empty()) {
    blockStrandedChannelOrderActions(ctx, db, "this till is not the main till");
    return;
  }
  if (channelActionHeld(clock::Now())) return;
  // Asked before the client is set up, so a check-in with nothing to send makes no request.
  auto pending = channelorders::ChannelOrderActionsRepo().HasSendable(ctx, db);
  if (!pending) {
    log.Warnf("cloudsync: channel order actions: {}", pending.error());
    return;
  }
  if (!*pending) return;
  // The 60 seconds cover the whole run with all its batches, not each request.
  auto [run_ctx, cancel] = WithTimeout(ctx, 60s);
  const auto& m = eff.Marketplace;
  // The callback holds services by reference, which is fine because Run calls it before returning
  // and does not keep it.
  auto s = channelactions::Run(
      run_ctx, db, channelactions::NewHTTPPoster(storeClient(), m.EndpointURL, m.StoreID, m.MerchantToken),
      [&services](const Context& c, std::string_view id, const json& current) {
        return applyCurrentChannelOrder(c, services, id, current);
      },
      [] { return clock::Now(); });
  cancel();
  // Another run is at work and its own caller will settle the backoff, so this one must leave it
  // alone.
  if (s.Busy) return;
  if (s.Err) {
    if (const auto* bad = channelactions::asBadRequestError(*s.Err)) {
      log.Warnf("cloudsync: channel order actions: the cloud refused the request as malformed (400 {}) — a till bug; "
                "the actions are kept",
                bad->Code);
    } else {
      logChannelActionFailure(*s.Err);
    }
    // Applies to malformed requests as well: they too wait longer after each failure.
    channelActionFailed(clock::Now());
    return;
  }
  if (!s.StopCode.empty()) {
    if (s.StopCode == "main_till_required") {
      log.Warnf("cloudsync: channel order actions: the cloud says this till is not the main till; {} unsent actions "
                "are kept on Online orders until staff dismiss them",
                s.Blocked);
    } else if (s.StopCode == "device_credential_required") {
      log.Warnf("cloudsync: channel order actions: the cloud needs this till's own credential ({} {}); pair this till "
                "again; {} unsent actions are kept until staff dismiss them",
                s.StopStatus, s.StopCode, s.Blocked);
    } else {
      log.Warnf("cloudsync: channel order actions: the cloud refused this till's actions ({} {}); {} unsent actions "
                "are kept until staff dismiss them",
                s.StopStatus, s.StopCode, s.Blocked);
    }
    // The pending actions are blocked now, so the backoff is cleared; an action queued later can
    // be sent at the next check-in.
    channelActionOK();
    return;
  }
  channelActionOK();
  if (s.Sent > 0) {
    log.Infof("cloudsync: channel order actions: {} sent ({} applied, {} refused, {} with a note)", s.Sent, s.Applied,
              s.Refused, s.Noted);
  }
}

}  // namespace cv::cloudsync
