/*
 * Handles both ends of a person's proof. A following till posts the PIN to the main till through
 * requestPersonProof or signInThroughMain, and a usable token from the reply goes into
 * personProofs, where personProofOf finds it for later changes. On the main till provePerson loads
 * the user, has personProven check the PIN or the token, and then checks the permission. The token
 * map is shared between threads under mu_.
 */
#include "internal/pages/person_proof.h"

#include <nlohmann/json.hpp>

#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/fleet/tills_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sync_apply.h"

namespace cv::pages {

// Replaces the person's earlier token. The signal goes out after the map is written and the lock
// released, so a woken waiter finds the token and is not held up by this call.
void personProofs::Put(std::string_view user_id, std::string token, Time expires_at) {
  {
    std::lock_guard lk(mu_);
    by_user_[std::string(user_id)] = {std::move(token), expires_at};
  }
  // A wake already pending wakes the waiter for this proof just the same.
  (void)arrived_.TrySend();
}

bool personProofs::WaitForArrival(const Context& ctx, std::chrono::nanoseconds limit) {
  return arrived_.Wait(ctx, limit);
}

// A token whose expiry equals the current time already counts as expired. The stale entry stays in
// the map until Put or Forget touches that person.
std::string personProofs::Get(std::string_view user_id) const {
  std::lock_guard lk(mu_);
  auto it = by_user_.find(user_id);
  if (it == by_user_.end() || it->second.expires_at <= clock::Now()) return {};
  return it->second.token;
}

void personProofs::Forget(std::string_view user_id) {
  std::lock_guard lk(mu_);
  if (auto it = by_user_.find(user_id); it != by_user_.end()) by_user_.erase(it);
}

void requestPersonProof(const Context& ctx, const Deps& deps, std::string_view user_id, std::string_view pin) {
  if (!deps.PersonProofs || !deps.SyncTarget(ctx)) return;
  // Dropped before asking, so that every failure below leaves the person without a proof rather
  // than with an earlier one.
  deps.PersonProofs->Forget(user_id);
  auto a = postToMainTill(ctx, deps, "/api/sync/users/proof",
                          nlohmann::json{{"user_id", user_id}, {"pin", pin}}.dump(), std::chrono::seconds(2));
  if (!a) {
    logging::L().Infof("sign-in: the main till was not asked to confirm user {} ({}); changes resting on them ask "
                       "for their PIN",
                       user_id, a.error());
    return;
  }
  // With exceptions off, a body that is not JSON becomes a discarded value; is_object is then
  // false and data stays null.
  auto env = nlohmann::json::parse(a->body, nullptr, false);
  const nlohmann::json* data = env.is_object() && env.contains("data") && env["data"].is_object() ? &env["data"] : nullptr;
  auto expires = data && (*data).value("expires_at", nlohmann::json()).is_string()
                     ? ParseRFC3339((*data)["expires_at"].get<std::string>())
                     : std::nullopt;
  if (a->status != 200 || !data || !(*data).value("proof", nlohmann::json()).is_string() || !expires) {
    logging::L().Infof("sign-in: the main till did not confirm user {} (status {}, code {}); changes resting on them "
                       "ask for their PIN",
                       user_id, a->status, mainTillRefusalCode(a->status, env));
    return;
  }
  deps.PersonProofs->Put(user_id, (*data)["proof"].get<std::string>(), expires->time);
}

// Sends the PIN alone and learns the user from the reply. An empty optional means the main till
// answered invalid_pin; a failed request, another refusal or a malformed reply is an error.
Result<std::optional<std::string>> signInThroughMain(const Context& ctx, const Deps& deps, std::string_view pin) {
  auto a = postToMainTill(ctx, deps, "/api/sync/users/proof", nlohmann::json{{"pin", pin}}.dump(),
                          std::chrono::seconds(2));
  if (!a) return Fail(a.error());
  auto env = nlohmann::json::parse(a->body, nullptr, false);
  const nlohmann::json* data = env.is_object() && env.contains("data") && env["data"].is_object() ? &env["data"] : nullptr;
  if (a->status != 200 || !data || !(*data).value("user_id", nlohmann::json()).is_string() ||
      !(*data).value("proof", nlohmann::json()).is_string()) {
    std::string code = mainTillRefusalCode(a->status, env);
    if (code == "invalid_pin") return std::optional<std::string>();
    return Fail(Errorf("main till answered {} ({})", a->status, code));
  }
  std::string user = (*data)["user_id"].get<std::string>();
  auto expires = (*data).value("expires_at", nlohmann::json()).is_string()
                     ? ParseRFC3339((*data)["expires_at"].get<std::string>())
                     : std::nullopt;
  // A missing or unreadable expiry only costs the stored proof; the sign-in still succeeds.
  if (deps.PersonProofs && expires) deps.PersonProofs->Put(user, (*data)["proof"].get<std::string>(), expires->time);
  return std::optional<std::string>(std::move(user));
}

std::string personProofOf(const Deps& deps, std::string_view user_id) {
  return deps.PersonProofs ? deps.PersonProofs->Get(user_id) : std::string();
}

Result<bool> personProven(const Context& ctx, const Deps& deps, const ::cv::fleet::TillRow& till, std::string_view user_id,
                          std::string_view pin, std::string_view proof) {
  if (!deps.AuthSvc) return false;
  // A typed PIN decides alone: when it is wrong, the proof is not tried, even if it would hold.
  if (!pin.empty()) {
    auto st = deps.AuthSvc->VerifyUserPIN(ctx, user_id, pin);
    if (st) return true;
    if (Is(st.error(), auth::ErrInvalidPIN) || Is(st.error(), auth::ErrTooManyAttempts)) return false;
    return Fail(st.error());
  }
  return deps.AuthSvc->PersonProofHolds(ctx, user_id, till.ID, proof);
}

provenPerson provePerson(const Context& ctx, const Deps& deps, const ::cv::fleet::TillRow& till,
                         std::string_view user_id, std::string_view pin, std::string_view proof,
                         std::string_view permission) {
  provenPerson out;
  auto fail = [&](personRefusal why, std::optional<Error> err = std::nullopt) {
    out.Person.reset();
    out.Refusal = why;
    out.Err = std::move(err);
    return out;
  };
  if (user_id.empty()) return fail(personRefusal::kNoActor);
  if (!deps.AuthSvc) return fail(personRefusal::kStoreError, Error("no auth service"));
  auto& repo = deps.AuthSvc->Repo();
  auto user = repo.GetUser(ctx, repo.handle(), user_id);
  if (!user) return fail(personRefusal::kStoreError, user.error());
  if (!*user) return fail(personRefusal::kUnknownActor);
  // Refused before personProven, so an inactive user's PIN is not put to VerifyUserPIN from here.
  if (!(*user)->IsActive) return fail(personRefusal::kUnproven);
  auto proven = personProven(ctx, deps, till, (*user)->ID, pin, proof);
  if (!proven) return fail(personRefusal::kStoreError, proven.error());
  if (!*proven) return fail(personRefusal::kUnproven);
  // Asked last, so kNotPermitted is only reported for a person already proven.
  if (!permission.empty()) {
    auto has = repo.HasPermission(ctx, repo.handle(), (*user)->Role, permission);
    if (!has) return fail(personRefusal::kStoreError, has.error());
    if (!*has) return fail(personRefusal::kNotPermitted);
  }
  out.Person = std::move(**user);
  return out;
}

}  // namespace cv::pages
