/*
 * Carries a staff change to the main till and, once that till has accepted it, writes the returned
 * account into the local database. The change becomes a JSON body, the answer a row, and the row
 * is joined with the PIN hash sent from here. Failures end as an Error with an errUserSync detail,
 * where an empty code means that no usable answer came. The staff page turns that detail into a
 * message key and a status. Remote first, local second is the order to keep: a refusal then leaves
 * the local account as it was.
 */
#include "internal/pages/staff/user_sync.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/staff/users.h"
#include "internal/pages/sync_apply.h"
#include "platform/http/http.h"

namespace cv::pages::staff {

namespace {

using nlohmann::json;

// An absent key and a value that is not a string both read as "", so an answer of the wrong shape
// is handled as an empty field instead of throwing.
std::string jsonText(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Error userSyncError(errUserSync detail) {
  // The text has to be built before the return, which moves detail, and the code with it, into the
  // error.
  std::string text =
      detail.Code.empty() ? std::string("main till unreachable") : "main till refused the change: " + detail.Code;
  return Error(std::move(text)).WithDetail(std::move(detail));
}

bool tillFollowsMain(const Context& ctx, const Deps& deps) { return !deps.SyncPrimaryURL(ctx).empty(); }

Result<syncUserRow> applyUserOnMain(const Context& ctx, const Deps& deps, const userChange& c) {
  json body{{"op", c.Op},
            {"user_id", c.UserID},
            {"username", c.Username},
            {"display_name", c.DisplayName},
            {"role", c.Role},
            {"pin_hash", c.PinHash},
            {"active", c.Active ? json(*c.Active) : json()},
            {"actor_id", c.ActorID}};
  // A typed PIN wins over a stored proof, so at most one of the two is sent. With neither, the
  // body goes out without them and the main till decides whether it needs one.
  if (!c.ActorPIN.empty()) {
    body["actor_pin"] = c.ActorPIN;
  } else if (std::string proof = personProofOf(deps, c.ActorID); !proof.empty()) {
    body["actor_proof"] = proof;
  }
  if (!c.IdempotencyKey.empty()) body["idempotency_key"] = c.IdempotencyKey;
  // The replace handler swaps invalid UTF-8 for a substitute character; with the default handler
  // dump would throw on a badly encoded name.
  auto resp = postToMainTill(ctx, deps, "/api/sync/users/apply",
                             body.dump(-1, ' ', false, json::error_handler_t::replace), std::chrono::seconds(5));
  // Having no bearer yet and getting no connection look the same to the caller, an empty detail;
  // the log line is where they differ.
  if (!resp) {
    if (Is(resp.error(), ErrNoSyncTarget)) {
      logging::L().Infof("user sync: {} refused — this till has no sync bearer for its main till yet", c.Op);
    } else {
      logging::L().Infof("user sync: main till unreachable on {} ({}) — change refused", c.Op, resp.error());
    }
    return Fail(userSyncError({}));
  }
  json env = json::parse(resp->body, nullptr, false);
  if (resp->status == 200) {
    const json* data = env.is_object() && env.contains("data") && env["data"].is_object() ? &env["data"] : nullptr;
    // The local copy is stored under this id, so a 200 without one cannot be used and is refused
    // like a lost connection.
    if (!data || jsonText(*data, "id").empty()) {
      logging::L().Infof("user sync: unusable main-till answer on {} — change refused", c.Op);
      return Fail(userSyncError({}));
    }
    return syncUserRow{jsonText(*data, "id"), jsonText(*data, "username"), jsonText(*data, "display_name"),
                       jsonText(*data, "role"), data->value("active", false) == true,
                       data->value("has_pin", false) == true};
  }
  errUserSync err{.Status = resp->status, .Code = mainTillRefusalCode(resp->status, env)};
  logging::L().Infof("user sync: main till answered {} {} on {} (code {}) — change refused", resp->status,
                     http::StatusText(resp->status), c.Op, Quote(err.Code));
  return Fail(userSyncError(std::move(err)));
}

Result<identity::UserRow> userWriteThrough(const Context& ctx, const Deps& deps, const identity::AuthRepo& repo,
                                           const userChange& change) {
  auto row = applyUserOnMain(ctx, deps, change);
  if (!row) return Fail(row.error());
  // Everything but the hash comes from the main till's answer, which does not contain it. An op
  // that sends no hash, such as set_role, therefore hands MirrorUser an empty one.
  identity::UserRow mirrored{row->ID, row->Username, row->DisplayName, row->Role, change.PinHash, row->Active};
  // A failed local write still returns success, because the main till already has the change and
  // reporting an error would invite a second attempt.
  if (auto st = repo.MirrorUser(ctx, repo.handle(), mirrored); !st) {
    logging::L().Errorf(
        "user sync: local mirror of user {} failed (the main till holds the change; the next pull lands it): {}",
        row->ID, st.error());
  }
  return mirrored;
}

// Codes without an entry here fall through to the "unreachable" message, so a new refusal code on
// the main till needs a line here before staff can see its reason.
std::string userSyncErrorKey(const Error& err) {
  const errUserSync* e = As<errUserSync>(err);
  if (!e) return "users.error.main_till_unreachable";
  if (e->Code == "username_taken") return "users.error.create";
  if (e->Code == "last_admin") return "users.error.last_admin";
  if (e->Code == "last_super_admin") return "users.error.last_super_admin";
  if (e->Code == "invalid_role") return "users.error.role";
  if (e->Code == "required") return "users.error.required";
  if (e->Code == "proof_required") return "users.error.proof_required";
  return "users.error.main_till_unreachable";
}

void respondUserSyncError(http::ResponseWriter& w, http::Request& r, const Error& err) {
  const errUserSync* e = As<errUserSync>(err);
  if (e && e->Code == "forbidden") {
    http::PlainError(w, "forbidden by the main till", 403);
    return;
  }
  // A refusal, as the path's other refusals are: the main till away (503),
  // the person not proven to it (403), or a rule of its own (409).
  int status = !e || e->Code.empty() ? 503 : e->Code == "proof_required" ? 403 : 409;
  usersRespondError(w, r, userSyncErrorKey(err), status);
}

}  // namespace cv::pages::staff
