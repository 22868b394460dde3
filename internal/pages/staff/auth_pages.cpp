/*
 * Answers the staff requests for sign-in, first run, sign-out, locking, PIN change and the session
 * chip by asking the authentication service and turning its result into a reply. registerAuth
 * binds the methods of one shared authRoutes object to the router. A sign-in gets its session
 * token from the service first and hands it to the browser once the kiosk and permission branches
 * have passed; a branch that refuses ends that session again. Refused and failed sign-ins and
 * first runs go through renderLoginPage with a translation key, and that function checks afresh
 * whether the first-run form belongs on the page.
 */
#include "internal/pages/staff/auth_pages.h"

#include <charconv>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/checkout/basket_park.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/display_mode.h"
#include "internal/pages/errors.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/till_role.h"
#include "internal/pages/staff/user_sync.h"
#include "internal/pages/typed_pin.h"
#include "internal/settings/store.h"
#include "internal/tills/registers_repo.h"
#include "internal/pages/first_boot.h"
#include "platform/http/http.h"

namespace cv::pages::staff {

namespace {

// The same text has two separate uses: here it is the value of the "next" field that marks the
// kiosk's pad, below it is the ID of the user whose PIN turns the till into a kiosk.
constexpr std::string_view kKioskNext = "kiosk";
constexpr std::string_view kKioskUserID = "kiosk";
constexpr int64_t kDefaultKioskIdleResetSecs = 60;

// Reduces what the browser sent to "kiosk" or an empty string, so the value is a flag and not an
// address to redirect to: "/login?next=elsewhere" is handled as if next were missing.
std::string nextOf(std::string_view sent) { return sent == kKioskNext ? std::string(kKioskNext) : std::string(); }

// NeedsFirstBoot, making the request's context only for a look-up: the
// sign-in page is asked on every idle screen, and once someone can sign in
// the service knows the answer for a while.
Result<bool> needsFirstBoot(auth::Service& svc, http::Request& r) {
  if (svc.SignInKnown()) return false;
  return svc.NeedsFirstBoot(r.context());
}

// "kiosk.idle_reset_seconds"; 60 when unset, unreadable or negative.
int64_t kioskIdleResetSecs(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return kDefaultKioskIdleResetSecs;
  auto v = deps.Settings->Get(ctx, "kiosk.idle_reset_seconds");
  // Two things can be missing: the first test catches a failed read, the second a key without a
  // value.
  if (!v || !*v) return kDefaultKioskIdleResetSecs;
  std::string_view text = TrimSpace(**v);
  int64_t n = 0;
  // from_chars leaves end at the first character it did not use, so comparing it with the end of
  // the text refuses "90s", which would otherwise count as 90. An empty text or a number too large
  // for int64_t comes back as an error code. Zero passes and is returned as 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return kDefaultKioskIdleResetSecs;
  return n;
}

// A sign-in audit row: outside any transaction, and a failure never changes the answer.
void auditSignIn(const Deps& deps, const Context& ctx, std::string_view actor, std::string_view entity_type,
                 std::string_view entity_id, std::string_view action, const nlohmann::json& details = nullptr) {
  if (!deps.Db) return;
  // Details that the caller leaves out become a JSON null, since nullptr converts to a null json
  // value.
  if (auto st = writeAudit(ctx, *deps.Db, actor, "", entity_type, entity_id, action, details); !st) {
    logging::L().Warnf("auth: audit {} for {}: {}", action, entity_id, st.error());
  }
}

// The reply to a sign-in or first run that failed for a technical reason and not because of what
// was typed. The sign-in page comes back with status 200, which is why the log line states 200
// outright. A caller that has already opened a session ends it before coming here.
void loginUnavailable(http::ResponseWriter& w, http::Request& r, const Deps& deps, auth::Service& svc,
                      std::string_view next, const Error& err) {
  logging::L().Errorf("[page-error] {} {} {}: {}", r.method(), r.path(), 200, err);
  // A full disk is said as such: closing the app would not help.
  renderLoginPage(w, r, deps, svc, db::IsNoSpace(err) ? kStorageErrorKey : "auth.error.unavailable", next);
}

// One object serves all requests to these routes, possibly several at once. Apart from the mutex
// it holds only references, so a handler keeps what belongs to its request in local variables.
class authRoutes {
 public:
  authRoutes(const Deps& deps, const SaleServices& sale, auth::Service& svc) : deps_(deps), sale_(sale), svc_(svc) {}

  void loginPage(http::ResponseWriter& w, http::Request& r) {
    // The idle screen asks without a query: nothing to parse then.
    std::string next = r.raw_query().empty() ? std::string() : nextOf(r.query().Get("next"));
    // The kiosk's pad skips this check, so staff reach it even when the browser still holds a live
    // session. Elsewhere a token the service no longer resolves falls through to the pad.
    if (next != kKioskNext) {
      auto token = r.Cookie(auth::kSessionCookie);
      if (token && !token->empty() && svc_.ResolveNoTouch(r.context(), *token)) return http::Redirect(w, r, "/", 303);
    }
    // A failed check does not redirect: renderLoginPage asks again and shows the unavailable
    // message if it fails there too.
    if (auto first = needsFirstBoot(svc_, r); first && *first) return http::Redirect(w, r, "/setup", 303);
    renderLoginPage(w, r, deps_, svc_, "", next);
  }

  // Once the PIN is accepted there is a live session whose token the browser does not have yet.
  // Each path from there must either hand the token over with setSessionCookie or end the session
  // with Logout, or a session that nobody holds would stay open. Keep to this when adding a
  // branch.
  void login(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    // The PIN is taken from the posted body and not from the query, and Arabic or Persian digits
    // arrive here as ASCII ones.
    std::string pin = postedPIN(r, "pin");
    std::string next = nextOf(r.PostFormValue("next"));
    auto signed_in = svc_.Login(ctx, pin);
    // Only an unrecognised PIN is taken to the main till; a lock-out or a storage error on this
    // till stands as the answer. When the main till does not help either, signed_in keeps its
    // first error and the code below reports a wrong PIN.
    if (!signed_in && Is(signed_in.error(), auth::ErrInvalidPIN) && ownTillRole(ctx, deps_) == "satellite") {
      if (auto through = signInThroughMainTill(ctx, pin)) signed_in = std::move(*through);
    }
    if (!signed_in) {
      if (Is(signed_in.error(), auth::ErrTooManyAttempts)) {
        // Nobody is identified at this point, so the row has an empty actor and "-" for its
        // entity.
        auditSignIn(deps_, ctx, "", "user", "-", "login_locked_out");
        return renderLoginPage(w, r, deps_, svc_, "auth.error.locked", next);
      }
      if (Is(signed_in.error(), auth::ErrInvalidPIN)) {
        auditSignIn(deps_, ctx, "", "user", "-", "login_failed");
        return renderLoginPage(w, r, deps_, svc_, "auth.error.invalid", next);
      }
      return loginUnavailable(w, r, deps_, svc_, next, signed_in.error());
    }
    // Both references point into signed_in, which must stay unchanged until the handler returns.
    const auth::User& user = signed_in->user;
    const std::string& token = signed_in->token;
    // Written before the kiosk branches, so a sign-in that is refused further down leaves this row
    // as well as its kiosk_mode_refused row.
    auditSignIn(deps_, ctx, user.ID, "user", user.ID, "login");

    if (user.ID == kKioskUserID) return kioskSignIn(w, r, token, next);
    // The main till confirms the person once, so what they change there later
    // rests on them and not on this till's word.
    if (!deps_.SyncPrimaryURL(ctx).empty()) requestPersonProof(ctx, deps_, user.ID, pin);

    // "/settings" holds for a kiosk pad used while the till is not in self-order mode. In that
    // mode the block below either redirects by itself or changes the destination to "/".
    std::string destination = next == kKioskNext ? "/settings" : "/";
    if (next == kKioskNext && inSelfOrderMode(ctx, deps_)) {
      // A satellite keeps its self-order mode, so the person needs the settings permission here,
      // where on another till the sign-in itself switches the mode back.
      if (kioskMaintenanceTill(ctx, deps_)) {
        std::string role = ownTillRole(ctx, deps_);
        auto may = svc_.Repo().HasPermission(ctx, svc_.Repo().handle(), user.Role, "settings");
        // A look-up that failed is reported as unavailable and not as a refusal; both end the new
        // session before the page is shown.
        if (!may) {
          svc_.Logout(ctx, token);
          return loginUnavailable(w, r, deps_, svc_, next, may.error());
        }
        if (!*may) {
          svc_.Logout(ctx, token);
          auditSignIn(deps_, ctx, user.ID, "settings", "display.mode", "kiosk_mode_refused",
                      {{"mode", "register"}, {"till_role", role}});
          return renderLoginPage(w, r, deps_, svc_, "settings.display.satellite_mode_blocked", next);
        }
        auditSignIn(deps_, ctx, user.ID, "settings", "display.mode", "kiosk_maintenance_sign_in",
                    {{"mode", "self_order"}, {"till_role", role}});
        setSessionCookie(w, token);
        return http::Redirect(w, r, "/settings", 303);
      }
      // Comes before the cookie, so a till that could not change its mode does not leave the
      // person signed in.
      if (auto st = applyDisplayMode(ctx, deps_, "register"); !st) {
        svc_.Logout(ctx, token);
        return loginUnavailable(w, r, deps_, svc_, next, st.error());
      }
      auditSignIn(deps_, ctx, user.ID, "settings", "display.mode", "kiosk_mode_exited", {{"mode", "register"}});
      destination = "/";
    }
    setSessionCookie(w, token);
    http::Redirect(w, r, destination, 303);
  }

  // A satellite holds no staff PINs: the main till says whose PIN it is, and
  // the session is this till's own. Nothing when it knows none or is away.
  std::optional<auth::Service::LoginResult> signInThroughMainTill(const Context& ctx, std::string_view pin) {
    // There are three outcomes: an error when the main till could not be asked, an empty value
    // when it knows no such PIN, and otherwise the user's ID. The caller gets nothing for the
    // first two alike, and only the log tells them apart.
    auto user = signInThroughMain(ctx, deps_, pin);
    if (!user) {
      logging::L().Infof("sign-in: the main till could not be asked whose PIN it is ({})", user.error());
      return std::nullopt;
    }
    if (!*user) return std::nullopt;
    // The main till names the person by ID, while LoginResult needs the whole user; resolving the
    // new token supplies it.
    auto token = svc_.CreateSession(ctx, **user);
    if (!token) {
      logging::L().Errorf("sign-in: session for {}: {}", **user, token.error());
      return std::nullopt;
    }
    auto resolved = svc_.Resolve(ctx, *token);
    if (!resolved) return std::nullopt;
    return auth::Service::LoginResult{*resolved, *token};
  }

  // Checks the entire form before the first write, so a refused field leaves the shop in its first
  // run and the form can be sent again. The checks run in the order PIN shape, confirmation, shop
  // name, till name, and the first to fail gives the message.
  void setup(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    // One first run at a time: two posts at once must not both hand the
    // administrator a PIN.
    std::lock_guard lock(setup_mu_);
    // Asked under the lock: the second of two posts waits, then finds that the first has set a
    // PIN, and is sent to sign in.
    auto first = svc_.NeedsFirstBoot(ctx);
    if (!first || !*first) return http::Redirect(w, r, "/login", 303);
    std::string pin = postedPIN(r, "pin");
    if (!auth::ValidPIN(pin)) return renderLoginPage(w, r, deps_, svc_, "auth.error.pin_format", "");
    if (pin != postedPIN(r, "pin_confirm")) return renderLoginPage(w, r, deps_, svc_, "auth.error.pin_mismatch", "");
    // Returns the trimmed name and an error key that is empty when the name is accepted.
    auto [store_name, name_key] = firstBootStoreName(r, r.PostFormValue("store_name"));
    if (!name_key.empty()) return renderLoginPage(w, r, deps_, svc_, name_key, "");
    std::optional<std::string> till_name;
    // Has tells a missing field from a blank one: a form without till_name leaves the setting
    // alone, while one that sends it blank is refused.
    if (r.post_form().Has("till_name")) {
      auto checked = validateTillName(r.PostFormValue("till_name"));
      if (!checked) return renderLoginPage(w, r, deps_, svc_, "tills.pairing.error.name_required_field", "");
      till_name = std::move(*checked);
    }
    // Hashed before anything is written, so a failure here still changes nothing.
    auto hash = auth::HashPIN(pin);
    if (!hash) return renderLoginPage(w, r, deps_, svc_, "auth.error.pin_format", "");

    auto unavailable = [&](const Error& err) { loginUnavailable(w, r, deps_, svc_, "", err); };
    auto reg = tills::RegistersRepo().EnsureRegister(ctx, svc_.Repo().handle());
    if (!reg) return unavailable(reg.error());
    // Picks the account named "admin", even one that was switched off, and creates it when there
    // is none.
    auto admin = ensureFirstBootAdmin(ctx, svc_);
    if (!admin) return unavailable(admin.error());
    if (auto st = svc_.Repo().SetUserPIN(ctx, svc_.Repo().handle(), *admin, *hash); !st) return unavailable(st.error());
    // The PIN itself is stored by now, so a failed index entry is logged and the first run goes
    // on.
    if (auto st = svc_.IndexPIN(ctx, svc_.Repo().handle(), *admin, pin, *hash); !st) {
      logging::L().Warnf("first run: PIN index: {}", st.error());
    }
    if (!deps_.Settings) return unavailable(Error("first run: no settings store"));
    if (auto st = deps_.Settings->Set(ctx, "store.name", store_name); !st) return unavailable(st.error());
    if (till_name) {
      if (auto st = deps_.Settings->Set(ctx, "till.name", *till_name); !st) return unavailable(st.error());
      // The shop's one register takes the till's name, which its shifts and
      // reports show; a name the rule refuses or another register has leaves it.
      if (auto renamed = tills::RegistersRepo().RenameRegisterToFollowTill(ctx, svc_.Repo().handle(), *reg, *till_name);
          !renamed) {
        logging::L().Warnf("register follows till: rename register {}: {}", *reg, renamed.error());
      }
    }
    auto token = svc_.CreateSession(ctx, *admin);
    if (!token) return unavailable(token.error());
    auditSignIn(deps_, ctx, *admin, "user", *admin, "first_boot_setup");
    setSessionCookie(w, *token);
    http::Redirect(w, r, "/", 303);
  }

  // A missing or dead cookie is no error: the audit row and the parking are left out, and the
  // browser still gets its cookie cleared and its redirect.
  void logout(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    if (auto token = r.Cookie(auth::kSessionCookie); token && !token->empty()) {
      // The user is looked up before Logout ends the session, because the audit row and the parked
      // sale need their ID.
      if (auto user = svc_.Resolve(ctx, *token)) {
        auditSignIn(deps_, ctx, user->ID, "user", user->ID, "logout");
        // The lock button signs out: the next person starts with an empty
        // basket, and this one's unfinished sale waits among the parked orders.
        (void)checkout::parkForLock(ctx, deps_, sale_, user->ID);
      }
      svc_.Logout(ctx, *token);
    }
    clearSessionCookie(w);
    std::string destination = kioskMaintenanceTill(ctx, deps_) ? "/" : "/login";
    // htmx would follow a 303 inside its own request and put the resulting page into the current
    // one. Status 200 with HX-Redirect makes it load the address as a full page.
    if (r.header().Get("HX-Request") == "true") {
      w.header().Set("HX-Redirect", destination);
      w.WriteHeader(200);
      return;
    }
    http::Redirect(w, r, destination, 303);
  }

  // Replies 204 with or without a session. IdleLock yields the ID of the user it locked, which is
  // needed to park the sale under their name; unlike logout, this handler writes no audit row.
  void idleLock(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    if (auto token = r.Cookie(auth::kSessionCookie); token && !token->empty()) {
      // A failed park is logged there and leaves the basket as it was; the lock goes on either way.
      if (auto user_id = svc_.IdleLock(ctx, *token)) (void)checkout::parkForLock(ctx, deps_, sale_, *user_id);
    }
    clearSessionCookie(w);
    // A 204 has no body, so the destination travels in a header, sent for a kiosk satellite and
    // left out elsewhere.
    if (kioskMaintenanceTill(ctx, deps_)) w.header().Set("X-CV-Lock-To", "/");
    w.WriteHeader(204);
  }

  // changePIN sends its refusals back here as "/pin?err=" and a key, which queryBannerKey turns
  // into the message on the page.
  void pinPage(http::ResponseWriter& w, http::Request& r) {
    if (!auth::FromContext(r)) return http::Redirect(w, r, "/login", 303);
    std::string locale = l10n::RequestLocale(r);
    tmpl::Map data{
        {"title", tmpl::Value(l10n::T(locale, "page.title.change_pin").str())},
        {"theme", tmpl::Value(render::CurrentTheme())},
        {"errKey", tmpl::Value(l10n::queryBannerKey(r, "err"))},
    };
    renderShellPage(w, r, "ui/pages/pin.html", tmpl::Value(std::move(data)));
  }

  void changePIN(http::ResponseWriter& w, http::Request& r) {
    auto user = auth::FromContext(r);
    if (!user) return http::Redirect(w, r, "/login", 303);
    const Context& ctx = r.context();
    std::string new_pin = postedPIN(r, "new_pin");
    // Compared before the current PIN is checked, so a slip in the confirmation does not count as
    // a wrong PIN.
    if (new_pin != postedPIN(r, "new_pin2")) return http::Redirect(w, r, "/pin?err=auth.error.pin_mismatch", 303);
    // Left empty, the writer has the service store the PIN on this till. With a main till it sends
    // the new PIN's hash there through userWriteThrough, and a refusal comes back as the error of
    // ChangeOwnPINVia.
    auth::Service::PINStore writer;
    if (!deps_.SyncPrimaryURL(ctx).empty()) {
      // The current PIN proves the person to the main till as well.
      writer = [this, actor = user->ID, current = postedPIN(r, "current_pin")](
                   const Context& c, std::string_view id, std::string_view hash) -> Status {
        auto row = userWriteThrough(c, deps_, svc_.Repo(),
                                    {.Op = "set_pin", .UserID = std::string(id), .PinHash = std::string(hash),
                                     .ActorID = actor, .ActorPIN = current});
        if (!row) return Fail(row.error());
        return Ok();
      };
    }
    auto changed = svc_.ChangeOwnPINVia(ctx, user->ID, postedPIN(r, "current_pin"), new_pin, writer);
    if (changed) {
      // A successful change has ended all of the person's sessions, this one included, so they
      // sign in again with the new PIN.
      auditSignIn(deps_, ctx, user->ID, "user", user->ID, "pin_changed");
      clearSessionCookie(w);
      return http::Redirect(w, r, "/login", 303);
    }
    const Error& err = changed.error();
    // Errors from the main till are sorted out first; "forbidden" becomes a plain 403 and the
    // others a message on the PIN page.
    if (const errUserSync* e = As<errUserSync>(err)) {
      if (e->Code == "forbidden") return http::PlainError(w, "forbidden by the main till", 403);
      return http::Redirect(w, r, "/pin?err=" + userSyncErrorKey(err), 303);
    }
    // A lock-out and a wrong current PIN leave an audit row; the refusals further down do not.
    if (Is(err, auth::ErrTooManyAttempts)) {
      auditSignIn(deps_, ctx, user->ID, "user", user->ID, "pin_change_locked_out");
      return http::Redirect(w, r, "/pin?err=auth.error.locked", 303);
    }
    if (Is(err, auth::ErrInvalidPIN)) {
      auditSignIn(deps_, ctx, user->ID, "user", user->ID, "pin_change_failed");
      return http::Redirect(w, r, "/pin?err=auth.error.invalid", 303);
    }
    if (Is(err, auth::ErrPINInUse)) return http::Redirect(w, r, "/pin?err=users.error.pin_taken", 303);
    if (Is(err, auth::ErrPINFormat)) return http::Redirect(w, r, "/pin?err=auth.error.pin_format", 303);
    logging::L().Errorf("[page-error] {} {}: change own pin: {}", r.method(), r.path(), err);
    http::Redirect(w, r, "/pin?err=" + std::string(writeErrorKey(err, "auth.error.pin_format")), 303);
  }

  void sessionChip(http::ResponseWriter& w, http::Request& r) {
    auto user = auth::FromContext(r);
    // Without a user the chip is an empty 200 and not an error, so there is nothing to show in its
    // place.
    if (!user) {
      w.WriteHeader(200);
      return;
    }
    tmpl::Map data{
        {"name", tmpl::Value(user->DisplayName)},
        {"isManager", tmpl::Value(user->IsManager())},
        {"personalDisplay", tmpl::Value(canPerform(deps_, r, "personal_display"))},
    };
    // The chip names whoever is signed in, and a copy kept by the browser could show the previous
    // person.
    w.header().Set("Cache-Control", "no-store");
    render::RenderPartial("ui/partials/session_chip.html", tmpl::Value(std::move(data)))(w, r);
  }

 private:
  // The kiosk user's PIN never keeps a session: it switches the till into
  // self-order mode, except on an additional till, which is made a kiosk on
  // its device profile (the main till has to know).
  void kioskSignIn(http::ResponseWriter& w, http::Request& r, const std::string& token, const std::string& next) {
    const Context& ctx = r.context();
    std::string role = ownTillRole(ctx, deps_);
    if (role == "additional") {
      svc_.Logout(ctx, token);
      logging::L().Infof("kiosk PIN sign-in refused on a {} till (use Settings → Device profile)", role);
      auditSignIn(deps_, ctx, kKioskUserID, "settings", "display.mode", "kiosk_mode_refused",
                  {{"mode", "self_order"}, {"till_role", role}});
      return renderLoginPage(w, r, deps_, svc_, "settings.display.additional_kiosk_use_profile", next);
    }
    svc_.Logout(ctx, token);
    // Two sessions end: the one this PIN has just opened and the one the browser already held.
    // Both go before the mode changes, so even a failed change leaves the browser signed out.
    if (auto held = r.Cookie(auth::kSessionCookie); held && !held->empty()) svc_.Logout(ctx, *held);
    clearSessionCookie(w);
    if (auto st = applyDisplayMode(ctx, deps_, "self_order"); !st) {
      return loginUnavailable(w, r, deps_, svc_, next, st.error());
    }
    auditSignIn(deps_, ctx, kKioskUserID, "settings", "display.mode", "kiosk_mode_entered", {{"mode", "self_order"}});
    http::Redirect(w, r, "/self-order", 303);
  }

  const Deps& deps_;
  const SaleServices& sale_;  // the signer the lock's park tells
  auth::Service& svc_;
  // Held for the whole of setup, from the first-boot check to the reply; no other handler takes
  // it.
  std::mutex setup_mu_;
};

}  // namespace

void renderLoginPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, auth::Service& svc,
                     std::string_view message_key, std::string_view next) {
  std::string key(message_key);
  bool first_boot = false;
  // A failed check replaces the caller's message and leaves first_boot false, so the page shows
  // the PIN pad and not the first-run form.
  if (auto first = needsFirstBoot(svc, r); !first) {
    logging::L().Errorf("[page-error] {} {} {}: first-boot check failed: {}", r.method(), r.path(), 200, first.error());
    key = "auth.error.unavailable";
  } else {
    first_boot = *first;
  }
  // The typed shop name comes back after every error but a refused name.
  const bool typed_name_back = first_boot && r.method() == "POST" && key != "setup.error.store_name_required" &&
                               key != "settings.store_name.error_invalid_chars";
  // The page is the same for everyone who sees it with the same fields: kept.
  render::DataField data[5] = {
      {"firstBoot", tmpl::Value(first_boot)},
      {"errKey", tmpl::Value(std::string_view(key))},
      {"next", tmpl::Value(next)},
  };
  // Counts the fields in use, so the span leaves out the unused tail: a plain GET passes 3, the
  // kiosk pad 4, and a wrong PIN posted from the kiosk pad during the first run 5.
  size_t fields = 3;
  if (next == kKioskNext) data[fields++] = {"kioskIdleResetSecs", tmpl::Value(kioskIdleResetSecs(r.context(), deps))};
  if (typed_name_back) {
    data[fields++] = {"storeName", tmpl::Value(std::string(TrimSpace(r.PostFormValue("store_name"))))};
  }
  // The kept copy belongs to the server. The browser must not keep one, since its next request may
  // call for another message or form.
  w.header().Set("Cache-Control", "no-store");
  render::RenderPartialKept(w, r, "ui/pages/login.html", std::span<const render::DataField>(data, fields));
}

bool kioskMaintenanceTill(const Context& ctx, const Deps& deps) {
  // A till outside self-order mode is answered by the first test, without looking up its role.
  return inSelfOrderMode(ctx, deps) && ownTillRole(ctx, deps) == "satellite";
}

void registerAuth(auth::Router& router, const Deps& deps, const SaleServices& sale, auth::Service& svc) {
  // The bound routes share ownership of this object, so it outlives this function.
  auto routes = std::make_shared<authRoutes>(deps, sale, svc);
  // Signing in, out and locking come before any session; the handlers that
  // need the session read its cookie themselves.
  router.Handle("GET /login", bindRoute(routes, &authRoutes::loginPage), auth::kPublicRoute);
  router.Handle("POST /api/auth/login", bindRoute(routes, &authRoutes::login), auth::kPublicRoute);
  router.Handle("POST /api/auth/setup", bindRoute(routes, &authRoutes::setup), auth::kPublicRoute);
  router.Handle("POST /api/auth/logout", bindRoute(routes, &authRoutes::logout), auth::kPublicRoute);
  router.Handle("POST /api/auth/idle-lock", bindRoute(routes, &authRoutes::idleLock), auth::kPublicRoute);
  router.Handle("GET /pin", bindRoute(routes, &authRoutes::pinPage), auth::kSignedInRoute);
  router.Handle("POST /api/pin/change", bindRoute(routes, &authRoutes::changePIN), auth::kSignedInRoute);
  // Board pages show the chip too, on their idle session.
  router.Handle("GET /ui/session-chip", bindRoute(routes, &authRoutes::sessionChip), {.board = auth::Board::kFragment});
}

}  // namespace cv::pages::staff
