/*
 * Implements both ends of renewing a sync bearer. On the main till, a route authenticates the
 * caller, generates a new bearer and swaps its hash in for that till. On a joined till, the
 * rotator fetches such a bearer and hands it to the settings store together with the one it
 * replaces, while the fallback offers the stored previous bearer after a refusal. Both joined-till
 * hooks look up the sync target on every call, so they act on the settings of that moment.
 */
#include "internal/pages/fleet/bearer_rotate.h"
#include "internal/pages/fleet/reader_pairing.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/pages/sync_auth.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages::fleet {

namespace {

using namespace std::chrono_literals;

constexpr auto kRotateTimeout = 15s;
constexpr size_t kMaxRotateAnswer = 4096;

// 32 bytes are 64 hex digits, in either case. A string of 63 digits fails on length, and 64 times
// the letter z fails on content.
bool hex32(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The checks run from cheap to binding: a till that follows another refuses first, then the caller
// is identified, and only then is a bearer generated. Any refusal leaves the stored hashes as this
// handler found them.
void rotate(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!deps.SyncPrimaryURL(r.context()).empty()) {
    return writeJSONError(w, 409, "this till follows a main till and has no tills to rotate");
  }
  // A paired phone rotates its reader credential here too; its bearer is
  // no till's, so the tills' check never sees it.
  if (auto reader = authReader(r, deps); reader.cred) return rotateReaderBearer(w, r, deps, *reader.cred);
  TillsRepo tills;
  syncAuth who = syncTill(w, r, tills, *deps.Db);
  if (who.refusal == peerRefusal::kLockedOut) return writeJSONError(w, 429, "too many failed attempts");
  if (!who.ok()) return refuseSync(w, who);
  // A previous bearer with no pending one means the last rotation is complete, so the request ends
  // here before a new bearer is made.
  if (who.till.BearerPrev && !who.till.BearerPending) return writeJSONError(w, 409, "this bearer was already replaced");
  auto fresh = db::RandomHex(32);
  if (!fresh) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_bearer_rotate", fresh.error());
  // Only hashes are passed to the repo; the plain bearer exists just in this answer. If the answer
  // is lost it cannot be sent again, and the till has to ask for another. A false result means the
  // swap did not take place, which is a conflict and not a server error.
  auto changed = tills.RotateBearer(r.context(), *deps.Db, who.till.ID, hashBearer(bearerOf(r)), hashBearer(*fresh),
                                    clock::Now());
  if (!changed) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_bearer_rotate", changed.error());
  if (!*changed) return writeJSONError(w, 409, "this bearer was already replaced");
  logging::L().Infof("sync: till {} rotated its sync credential", who.till.ID);
  // The body holds a live credential, so no cache may keep it.
  w.header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, {{"data", {{"bearer", *fresh}}}, {"error", nullptr}});
}

}  // namespace

// The handler keeps a reference to deps, which must therefore outlive the router.
void registerSyncBearerRotate(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/sync/bearer/rotate", [&deps](http::ResponseWriter& w, http::Request& r) { rotate(w, r, deps); },
      {.access = auth::Access::kPeer, .body_cap = 1024});
}

Result<std::string> requestRotatedBearer(const Context& ctx, std::string_view main_url, std::string_view bearer) {
  std::string_view base = main_url;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  netaccess::Request req{.method = "POST",
                         .url = std::string(base) + "/api/sync/bearer/rotate",
                         .headers = {{"Authorization", "Bearer " + std::string(bearer)}},
                         .content_length = 0,
                         .max_response_body = kMaxRotateAnswer};
  auto resp = lantls::NewPeerClient(kRotateTimeout).Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // A redirect ends here too: a 302 is reported as an error like any other status but 200.
  if (resp->status != 200) return Fail(Errorf("main till answered {} {}", resp->status, http::StatusText(resp->status)));
  // Parsing does not throw here; bad JSON gives a discarded value, which is no object. The test
  // below checks for a missing data member before it looks into it.
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  auto data = j.is_object() ? j.find("data") : j.end();
  if (j.is_discarded() || !j.is_object() || data == j.end() || !data->is_object()) {
    return Fail(Error("main till's rotation answer does not decode"));
  }
  // The JSON default lets a bearer of the wrong type, such as a number or null, come back without
  // an exception. It then becomes an empty string, which the hex check refuses.
  auto b = data->value("bearer", nlohmann::json(""));
  std::string got = b.is_string() ? b.get<std::string>() : std::string();
  if (!hex32(got)) return Fail(Error("main till sent a malformed bearer"));
  return got;
}

// The returned function holds a pointer to deps, so deps must live as long as the transport may
// call it. Each failure is logged and leaves the current bearer in use.
lantls::BearerRotate SyncBearerRotator(const Deps& deps) {
  return [d = &deps](const Context& ctx) {
    auto target = d->SyncTarget(ctx);
    if (!target || !d->Settings) return;
    auto fresh = requestRotatedBearer(ctx, target->url, target->bearer);
    if (!fresh) {
      logging::L().Warnf("sync: could not rotate this till's sync credential (it keeps the old one and tries again): {}",
                         fresh.error());
      return;
    }
    // The bearer the request was made with goes along as the expected current one. A false result
    // is neither an error nor a rotation, so nothing is logged.
    auto rotated = d->Settings->RotateSyncBearer(ctx, target->bearer, *fresh);
    if (!rotated) {
      logging::L().Warnf(
          "sync: could not store this till's rotated sync credential (it keeps the old one and tries again): {}",
          rotated.error());
    } else if (*rotated) {
      logging::L().Infof("sync: this till's sync credential was rotated");
    }
  };
}

lantls::BearerFallback SyncBearerFallback(const Deps& deps) {
  return [d = &deps](const Context& ctx, std::string_view presented) {
    lantls::BearerOffer offer;
    auto target = d->SyncTarget(ctx);
    // A refusal counts only if it was for the bearer in use now; one for an older bearer, say from
    // a request begun before a rotation, gets no offer.
    if (!d->Settings || !target || target->bearer != presented) return offer;
    auto prev = d->Settings->SyncBearerPrev(ctx);
    if (!prev || prev->empty() || *prev == presented) return offer;
    offer.prev = *prev;
    offer.ok = true;
    // The refused bearer is copied because adopt may run after the caller's string view is gone.
    // Nothing is changed in the settings until adopt is called.
    offer.adopt = [settings = d->Settings, ctx, refused = std::string(presented)] {
      auto adopted = settings->AdoptPrevSyncBearer(ctx, refused);
      if (!adopted) {
        logging::L().Warnf("sync: could not settle this till's previous sync credential: {}", adopted.error());
        return false;
      }
      // Trouble with the previous bearer is reported apart from the outcome, so a warning here
      // does not turn an adoption into a failure.
      if (adopted->prev_err) {
        logging::L().Warnf("sync: could not settle this till's previous sync credential: {}", *adopted->prev_err);
      }
      if (adopted->adopted) {
        logging::L().Infof(
            "sync: this till's sync credential was restored to the previous one the main till still knows (main till "
            "restored from a backup?)");
      }
      return adopted->adopted;
    };
    return offer;
  };
}

}  // namespace cv::pages::fleet
