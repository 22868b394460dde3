// Remote diagnostics: the queued batches go up in order, each once the cloud
// accepts it; a session the cloud no longer knows loses its queue, a batch it
// calls malformed is dropped, and anything else waits for the next tick.
#include <set>

#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/logging/logger.h"

namespace cv::cloudsync {

// Flushes the queue to disk, lists what is pending and posts it batch by batch, with the answer's
// status deciding each batch's fate. A failed flush does not stop the upload of batches already
// listed, whereas a failed listing, missing credentials or a missing endpoint ends the run with
// the queue untouched.
void uploadPendingDiagnostics(const Context& ctx, const config::Config& cfg, db::DB& db) {
  auto& log = logging::L();
  enroll::DBSettings settings(db);
  KVOver kv(settings);
  if (auto st = diagnostics::Flush(ctx, kv); !st) {
    log.Warnf("cloudsync: diagnostics flush failed (events dropped, gap marker queued): {}", st.error());
  }
  auto pending = diagnostics::Pending();
  if (!pending) {
    log.Warnf("cloudsync: listing pending diagnostic batches: {}", pending.error());
    return;
  }
  config::Config eff = enroll::Effective(cfg);
  if (pending->empty() || !enroll::CredentialsComplete(eff.Marketplace)) return;
  auto base = endpointBase(eff);
  if (!base) return;
  // The pending list was read before any session was dropped, so it still holds later batches of a
  // dropped session; this set skips them.
  std::set<std::string> gone;
  for (const auto& b : *pending) {
    if (gone.contains(b.SessionID)) continue;
    ojson events = ojson::array();
    for (const auto& e : b.Events) {
      // An event that does not parse is left out, and the rest of its batch still goes.
      if (ojson v = ojson::parse(e, nullptr, false); !v.is_discarded()) events.push_back(std::move(v));
    }
    // The keys are written in alphabetical order by hand, since ojson keeps them as given.
    std::string body = dumpJSON(ojson{
        {"events", std::move(events)}, {"seq", b.Seq}, {"session_id", b.SessionID}, {"store_id", eff.Marketplace.StoreID}});
    auto resp = postJSON(ctx, storeClient(), *base + "/v1/stores/diagnostics/batch", eff.Marketplace.MerchantToken, body,
                         kErrorBodyLimit, "cloudsync");
    if (resp && resp->status == 200) {
      if (auto st = diagnostics::Discard(b); !st) {
        log.Warnf("cloudsync: diagnostic batch {}/{} acked but not cleared locally: {}", b.SessionID, b.Seq, st.error());
      }
      continue;
    }
    // Status 0 stands for a request that got no answer; it matches no branch below and ends in the
    // retry at the bottom.
    int status = resp ? resp->status : 0;
    std::string code = resp ? cloudErrorCode(resp->body) : "";
    if (status == 404 || status == 409) {
      log.Infof("cloudsync: diagnostic session {} is no longer valid on the cloud ({} {}) — discarding its queue",
                b.SessionID, status, code);
      gone.insert(b.SessionID);
      auto active = diagnostics::CurrentSession();
      // The active session is stopped through diagnostics, which records the reason "rejected";
      // for any other session only its directory is emptied.
      if (active && active->ID == b.SessionID) {
        if (auto stopped = diagnostics::Stop(ctx, kv, "rejected"); !stopped.Err) {
          log.Warnf("cloudsync: diagnostics stop after {}: {}", status, stopped.Err.error());
        }
      } else {
        diagnostics::drainSessionDir(b.SessionID);
      }
      continue;
    }
    if (status == 400) {
      log.Warnf("cloudsync: diagnostic batch {}/{} rejected as invalid ({}) — discarding it, not retrying", b.SessionID,
                b.Seq, code);
      if (auto st = diagnostics::Discard(b); !st) {
        log.Warnf("cloudsync: diagnostic batch {}/{} rejected but not cleared locally: {}", b.SessionID, b.Seq,
                  st.error());
      }
      continue;
    }
    Error err = resp ? codedStatusError("diagnostics batch", status, code) : resp.error();
    log.Warnf("cloudsync: diagnostic batch {}/{} not uploaded (will retry): {}", b.SessionID, b.Seq, err);
    // Returning instead of continuing keeps the order: nothing later is sent ahead of this batch,
    // not even from another session.
    return;
  }
}

}  // namespace cv::cloudsync
