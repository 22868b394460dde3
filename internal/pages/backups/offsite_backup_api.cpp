/*
 * Serves the cloud backup screens over HTTP: the status card, the recovery key's entry, display
 * and printing, and the restore and link runs. Handlers check the permission first, and most then
 * ask for a fresh PIN; an unapproved check answers with a prompt whose hidden fields let the same
 * route run again from the top. The card is drawn from stored settings, so an action saves or
 * calls the cloud first and renders last. A restore or link outlives the request that started it:
 * the Restorer holds its state, which the status route polls and the key and cancel routes act on.
 * A typed key waits in a process-wide store while its prompt is open.
 */
#include "internal/pages/backups/offsite_backup_api.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/base64.h"
#include "internal/base/html_escape.h"
#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/db/uuid.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/offsite/recovery_code.h"
#include "internal/offsite/service.h"
#include "internal/pages/authz.h"
#include "internal/pages/backups/backup_api.h"
#include "internal/pages/backups/backups_internal.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/shell_page.h"
#include "internal/print/print_job.h"
#include "internal/procrestart/procrestart.h"
#include "internal/qrpng/qrpng.h"
#include "internal/render/render.h"
#include "internal/sales/sales_repo.h"
#include "platform/http/http.h"
#include "platform/http/multipart.h"
#include "platform/http/values.h"

namespace cv::pages::backups {

namespace {

using namespace std::chrono_literals;
using offsite::GateState;
namespace keys = offsite::keys;

// The routes are registered without naming a permission, so each handler checks this one itself,
// through refusing, quiet, requirePage or checkOrElevate. A new handler has to do the same before
// it touches anything.
constexpr std::string_view kPermission = "data_management";
// In bytes, after trimming. keyEnter answers a longer code with 400 before any PIN is asked.
constexpr size_t kMaxSavedKey = 200;
// Limits the whole multipart body, 64 KiB, so the typed field, the file and the part headers share
// it.
constexpr int64_t kMaxKeyUpload = 65536;
// Only this much of an uploaded key file is read; the rest of a longer file is ignored, not
// refused.
constexpr size_t kKeyFileBytes = 4096;
// The widest line keyPrintLines builds from several groups, dashes included.
constexpr size_t kPrintColumns = 40;
// Counted on the steady clock, so setting the till's clock neither shortens nor extends it.
constexpr auto kTypedCodeLife = 5min;

// Error code to translation key. Both views point at string literals, so they stay valid for the
// whole process. The "other" entry must stay: offsiteErrKey falls back on it with at(), which
// throws when the entry is gone.
const std::map<std::string_view, std::string_view>& offsiteErrKeys() {
  static const std::map<std::string_view, std::string_view> m = {
      {"disk", "backup.cloud.err.disk"},
      {"network", "backup.cloud.err.network"},
      {"server", "backup.cloud.err.server"},
      {"rate_limited", "backup.cloud.err.rate_limited"},
      {"not_main_till", "backup.cloud.err.not_main_till"},
      {"too_large", "backup.cloud.err.too_large"},
      {"not_enabled", "backup.cloud.err.not_enabled"},
      {"expired", "backup.cloud.err.expired"},
      {"corrupt", "backup.cloud.err.corrupt"},
      {"other_shop", "backup.cloud.err.other_shop"},
      {"newer", "backup.cloud.err.newer"},
      {"too_old", "backup.cloud.err.too_old"},
      {"consumed", "backup.cloud.err.consumed"},
      {"download", "backup.cloud.err.download"},
      {"busy", "backup.cloud.err.busy"},
      {"not_found", "backup.cloud.err.not_found"},
      {"other", "backup.cloud.err.other"},
  };
  return m;
}

// The reasons the status card names; any other shows the general text.
bool cardReason(std::string_view code) {
  // A subset of offsiteErrKeys: a stored reason such as "expired" has a text of its own there, yet
  // the card shows it as "other".
  return code == "disk" || code == "network" || code == "server" || code == "rate_limited" ||
         code == "not_main_till" || code == "too_large" || code == "not_enabled";
}

void setHTML(http::ResponseWriter& w) { w.header().Set("Content-Type", "text/html; charset=utf-8"); }

// The body goes out as it is, so callers escape each text they put into it. The content type has
// to be set before WriteHeader, which sends the headers.
void sendHTML(http::ResponseWriter& w, int status, std::string_view body) {
  setHTML(w);
  w.WriteHeader(status);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

// For short fixed answers that are not translated, such as "invalid key".
void sendPlain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").Ignore("the client hung up; there is no one left to answer");
}

std::string localTimeText(std::string_view text, std::string_view locale) {
  // A text that is no RFC 3339 time is returned unchanged, so the screen shows the raw value
  // rather than a gap.
  auto t = ParseRFC3339(TrimSpace(text));
  if (!t) return std::string(text);
  return l10n::FormatDateTime(l10n::ZonedTime::Local(t->time), locale);
}

// Codes typed into the card's key form, kept for the PIN prompt under a
// one-time reference so that the prompt never carries the code itself.
class typedCodes {
 public:
  // Old entries are cleared first, under the same lock. The code is moved into the map, and the
  // reference returned is the only way back to it.
  std::string Keep(std::string code) {
    std::lock_guard lock(mu_);
    purge();
    auto id = db::NewUUID();
    std::string ref = id ? *id : std::to_string(clock::Now().time_since_epoch().count());
    codes_[ref] = {std::move(code), std::chrono::steady_clock::now() + kTypedCodeLife};
    return ref;
  }
  // Returns a copy and leaves the entry in place, because the PIN that comes with the reference
  // may be wrong and the next prompt needs the code again. Purging first means an expired code is
  // never handed out.
  std::optional<std::string> Peek(const std::string& ref) {
    std::lock_guard lock(mu_);
    purge();
    auto it = codes_.find(ref);
    if (it == codes_.end()) return std::nullopt;
    return it->second.code;
  }
  // An unknown or already expired reference is simply ignored.
  void Drop(const std::string& ref) {
    std::lock_guard lock(mu_);
    if (auto it = codes_.find(ref); it != codes_.end()) erase(it);
  }

 private:
  struct entry {
    std::string code;
    std::chrono::steady_clock::time_point until;
  };
  // Overwrites the characters before the map frees them. The iterator is invalid afterwards, and
  // the caller must hold mu_.
  void erase(std::map<std::string, entry>::iterator it) {
    offsite::zero(std::span<char>(it->second.code.data(), it->second.code.size()));
    codes_.erase(it);
  }
  // The caller holds mu_; locking it here again would deadlock, as std::mutex is not recursive. No
  // timer runs this: an entry's expiry takes effect at the next Keep or Peek.
  void purge() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = codes_.begin(); it != codes_.end();) {
      // Taken before the erase, which invalidates the iterator of the erased entry but no other.
      auto next = std::next(it);
      if (it->second.until <= now) erase(it);
      it = next;
    }
  }
  std::mutex mu_;
  std::map<std::string, entry> codes_;
};

// One store for the process, shared by requests that may run in parallel, hence the mutex inside.
// It lives in memory only, so after a restart an open prompt's reference finds nothing and the key
// must be typed again.
typedCodes& typed() {
  static typedCodes t;
  return t;
}

// A string wiped when it goes: a recovery code on its way to the page.
struct WipedCode {
  std::string s;
  // Declaring a destructor leaves the struct without an implicit move, so handing one on copies
  // the string. Each copy then wipes its own characters, including the local one fetchCode returns
  // from.
  ~WipedCode() { offsite::zero(std::span<char>(s.data(), s.size())); }
};

// One object serves all the routes, possibly several requests at once. It therefore keeps nothing
// about a request; what must last between two requests belongs in the settings, the Restorer or
// typedCodes.
class offsiteRoutes {
 public:
  explicit offsiteRoutes(const Deps& deps) : deps_(deps) {}

  // Asked for anew by each handler, and the result may be null, which handlers test before use.
  // Cfg can be dereferenced because registerOffsiteBackup adds no routes without it.
  std::shared_ptr<offsite::Service> service() { return offsite::Shared(*deps_.Cfg, deps_.Db); }
  // A failed read, a missing setting and a blank one all come back as an empty string, so callers
  // cannot tell them apart. The read uses a context of its own, not the request's.
  std::string setting(offsite::Service& s, std::string_view key) {
    auto v = s.Settings->Get(Context(), key);
    return v && *v ? TrimmedCopy(**v) : std::string();
  }

  // True means the request may go on. False means the 403 is already written and the handler must
  // return without writing more.
  bool refusing(http::ResponseWriter& w, http::Request& r) {
    if (canPerform(deps_, r, kPermission)) return true;
    render::RefuseText(w, localizedText(r, "common.error.manager_or_admin_required"), 403);
    return false;
  }
  // The counterpart of refusing for fragments that a page loads by itself: a user without the
  // permission gets an empty 200, so the slot stays blank instead of showing an error. The return
  // value reads the same way.
  bool quiet(http::ResponseWriter& w, http::Request& r) {
    if (canPerform(deps_, r, kPermission)) return true;
    w.WriteHeader(200);
    return false;
  }

  std::string t(http::Request& r, std::string_view key) { return localizedText(r, key); }
  template <class... A>
  std::string tf(http::Request& r, std::string_view key, A&&... args) {
    return l10n::Tf(l10n::RequestLocale(r), key, std::forward<A>(args)...);
  }
  // A code without an entry gives the general text, so codes from outside can be passed in
  // unchecked.
  std::string errText(http::Request& r, std::string_view code) { return t(r, offsiteErrKey(code)); }

  // The error fragment of the restore screens.
  void offsiteError(http::ResponseWriter& w, http::Request& r, std::string_view code) {
    // Every code is sent with 409; only the text tells the cases apart.
    sendHTML(w, 409,
         "<p role=\"alert\" data-testid=\"cloud-restore-error\"><span class=\"row-warn-icon\" aria-hidden=\"true\">⚠</span>" +
             EscapeHTML(errText(r, code)) + "</p>");
  }
  // Call it only for a gate that is not open: GateOpen too would come out as "not_enabled".
  std::string gateCode(GateState g) { return g == GateState::GateNotMainTill ? "not_main_till" : "not_enabled"; }

  // The audit function of a run started by this request: the operator who
  // started it is the actor of every row the run writes, whenever it does.
  offsite::AuditFunc recorder(const elevationCheck& check, http::Request& r) {
    // Worked out now, while the request and its check exist. The returned function holds copies of
    // the names and a share of the database, never the request, because the run calls it after
    // this answer has been sent.
    Approval who = actorOf(check, r);
    std::shared_ptr<db::DB> database = deps_.Db;
    return [database, who](std::string_view action, const std::map<std::string, offsite::AuditValue>& details) {
      nlohmann::json d = nlohmann::json::object();
      for (const auto& [k, v] : details) {
        // Whatever is not an int64_t is read as a string, and std::get throws if it is neither. A
        // new kind of audit value needs its own branch here.
        if (std::holds_alternative<int64_t>(v)) {
          d[k] = std::get<int64_t>(v);
        } else {
          d[k] = std::get<std::string>(v);
        }
      }
      // The time of this row, not of the start of the run, so the rows of a long restore show when
      // each step happened.
      std::string at = FormatRFC3339UTC(clock::Now());
      audit::AuditRecord rec{
          .ActorID = who.actor, .EntityType = "backup", .EntityID = "-", .Action = action, .CreatedAt = at};
      // A fresh context, since the one of the starting request may be finished by now.
      Context ctx;
      // With an approver other than the signed-in user, both are recorded: the approver as the
      // actor, the signed-in user as the blocked one.
      auto st = who.blocked.empty() ? audit::AuditRepo().InsertAudit(ctx, *database, rec, d)
                                    : audit::AuditRepo().InsertAuditElevated(ctx, *database, rec, who.blocked, d);
      // A row that cannot be written is logged and the run goes on; the audit never stops a
      // restore.
      if (!st) logging::L().Warnf("offsitebackup: audit {}: {}", action, st.error());
    };
  }

  // ---- the status card ----

  // msg: the action's notice, a success when ok; status: the answer's, an
  // action's refusal (507 for a full disk) shown in the card all the same.
  void renderCard(http::ResponseWriter& w, http::Request& r, offsite::Service& s, std::string_view msg,
                  bool ok = false, int status = 200) {
    // With the gate closed there is no card, so msg and status are dropped and the answer is an
    // empty 200.
    if (s.Gate(r.context()) != GateState::GateOpen) return w.WriteHeader(200);
    // The order sets which state wins: a refusal hides a failure, and a failure hides the last
    // success. With "not_main_till" stored as the refusal and a failing-since time as well, the
    // card says refused and gives that reason. "needs_link" is a state of its own and carries no
    // reason.
    std::string refused = setting(s, keys::kRefusedReason);
    std::string state = "waiting", reason;
    if (refused == "needs_link") {
      state = "needs_link";
    } else if (!refused.empty()) {
      state = "refused";
      reason = refused;
    } else if (!setting(s, keys::kFailingSince).empty()) {
      state = "failing";
      reason = setting(s, keys::kLastError);
    }
    const std::string locale = l10n::RequestLocale(r);
    std::string last = setting(s, keys::kLastSuccessAt);
    auto last_t = ParseRFC3339(last);
    // A past success counts only when nothing is wrong. A copy made yesterday with failures since
    // stays "failing"; with no failure stored it turns "waiting" into "ok". A time that does not
    // parse leaves "waiting".
    if (state == "waiting" && last_t) state = "ok";
    std::string state_text;
    if (state == "ok") {
      state_text = tf(r, "backup.cloud.state_ok", localTimeText(last, locale));
    } else {
      // The state's name is part of the translation key, for example
      // "backup.cloud.state_needs_link", so a new state needs a text under its own name.
      state_text = t(r, "backup.cloud.state_" + state);
    }
    std::string reason_text;
    if (!reason.empty()) reason_text = errText(r, cardReason(reason) ? reason : "other");
    // Empty as long as no choice is stored.
    const std::string choice = setting(s, keys::kKeyInCloud);
    tmpl::Map data{
        {"state", tmpl::Value(state)},
        {"stateText", tmpl::Value(state_text)},
        {"reasonText", tmpl::Value(reason_text)},
        {"msg", tmpl::Value(std::string(msg))},
        {"msgOK", tmpl::Value(ok)},
        {"choice", tmpl::Value(choice)},
        {"blocked", tmpl::Value(setting(s, keys::kEscrowBlocked) == "1")},
        // The choice turned off leaves a copy the cloud already holds.
        {"cloudCopyKept", tmpl::Value(choice == "off" && setting(s, keys::kCloudHoldsKey) == "1")},
        {"linkCopy", tmpl::Value(setting(s, keys::kLinkCopy))},
        {"hasKey", tmpl::Value(s.HasKey())},
    };
    setHTML(w);
    // An action's card replaces the card, whatever the form or prompt that
    // asked; the first load fills the settings page's slot.
    if (r.method() == "POST") {
      w.header().Set("HX-Retarget", "#backup-cloud-card");
      w.header().Set("HX-Reswap", "outerHTML");
    }
    // Comes after the headers above, which go out together with the status. A plain 200 needs no
    // call of its own.
    if (status != 200) w.WriteHeader(status);
    render::RenderPartial("ui/partials/backup_cloud_card.html", tmpl::Value(std::move(data)))(w, r);
  }

  // No permission, no service and a closed gate all end in an empty 200, so the settings page
  // shows nothing in the card's place.
  void card(http::ResponseWriter& w, http::Request& r) {
    if (!quiet(w, r)) return;
    auto s = service();
    if (!s) return w.WriteHeader(200);
    renderCard(w, r, *s, "");
  }

  // The prompt of a card action; its hint goes to the card's message line.
  void cardPrompt(http::ResponseWriter& w, http::Request& r, std::string_view action, std::string_view summary_key,
                  std::span<const elevationHiddenField> hidden, const elevationCheck& check) {
    // The prompt itself is put into the message line, so the card stays visible around it. The
    // card is still the target passed to the prompt, for the answer that follows approval.
    w.header().Set("HX-Retarget", "#backup-cloud-msg");
    w.header().Set("HX-Reswap", "innerHTML");
    renderElevationPrompt(w, r, action, "#backup-cloud-card", t(r, summary_key), hidden, check);
  }

  // The choice is saved and audited first and only then applied in the cloud. If the cloud cannot
  // be reached, the saved choice stands and the card says that applying it failed.
  void keyChoice(http::ResponseWriter& w, http::Request& r) {
    if (!refusing(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    const std::string choice = TrimmedCopy(r.PostFormValue("choice"));
    // Checked before the PIN because the value becomes part of a translation key and of the
    // prompt's hidden field.
    if (choice != "on" && choice != "off") return sendPlain(w, 400, "invalid choice");
    elevationCheck check = checkStepUp(deps_, r, kPermission, r.PostFormValue(kOverridePINField));
    if (check.Outcome != elevationOutcome::kApproved) {
      // Sent back with the PIN, so the second request carries the choice again and passes the same
      // checks.
      elevationHiddenField hidden[] = {{"choice", choice}};
      return cardPrompt(w, r, "/api/offsite/key/choice", "elevation.summary.backup_cloud_key_choice_" + choice, hidden,
                        check);
    }
    auto s = service();
    if (!s) return sendPlain(w, 500, "could not save");
    if (auto st = s->Settings->Set(r.context(), keys::kKeyInCloud, choice); !st) {
      return CouldNotSave(w, r, keys::kKeyInCloud, st.error());
    }
    auditRow(deps_, r, "cloud_key_choice", actorOf(check, r), {{"choice", choice}});
    // Bounds the cloud call, since the operator is waiting for this answer. The cancel after it
    // releases the timer as soon as the call returns.
    auto [ctx, cancel] = WithTimeout(r.context(), 15s);
    auto applied = s->Uploader.ApplyKeyChoice(ctx);
    cancel();
    std::string msg;
    if (!applied) {
      logging::L().Warnf("offsitebackup: apply the key choice: {}", applied.error());
      msg = t(r, "backup.cloud.key.apply_failed");
    }
    renderCard(w, r, *s, msg);
  }

  // Asks the cloud for a new key generation. Only a success is audited and wakes the scheduler;
  // each failure becomes a message in the card.
  void keyNew(http::ResponseWriter& w, http::Request& r) {
    if (!refusing(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    elevationCheck check = checkStepUp(deps_, r, kPermission, r.PostFormValue(kOverridePINField));
    if (check.Outcome != elevationOutcome::kApproved) {
      return cardPrompt(w, r, "/api/offsite/key/new", "elevation.summary.backup_cloud_key_new", {}, check);
    }
    auto s = service();
    if (!s) return sendPlain(w, 500, "no database");
    auto [ctx, cancel] = WithTimeout(r.context(), 20s);
    auto made = s->Uploader.StartNewKey(ctx);
    cancel();
    std::string msg;
    int status = 200;
    if (!made) {
      const Error& e = made.error();
      // This case and the next are ordinary answers for the operator and are not logged. A full
      // disk is logged as an error, anything else as a warning.
      if (Is(e, offsite::ErrNoNewKeyNeeded)) {
        msg = t(r, "backup.cloud.key.err.not_stuck");
      } else if (Is(e, offsite::ErrOwnerMustApprove)) {
        msg = t(r, "backup.cloud.key.err.owner_approval");
      } else if (db::IsNoSpace(e)) {
        // The key file could not be written, so the cloud was not told of a new key.
        logging::L().Errorf("offsitebackup: a new key: the disk is full: {}", e);
        msg = t(r, kStorageErrorKey);
        status = 507;
      } else {
        logging::L().Warnf("offsitebackup: a new key: {}", e);
        msg = errText(r, offsiteErrCode(e));
      }
    } else {
      auditRow(deps_, r, "cloud_key_new_generation", actorOf(check, r), nlohmann::json::object());
      s->Scheduler.Wake();
    }
    renderCard(w, r, *s, msg, false, status);
  }

  // Runs twice for one key. The first request carries the typed code and is answered with a prompt
  // holding a reference; the second carries that reference and the PIN. If the first check is
  // already approved, the code is used at once and never stored.
  void keyEnter(http::ResponseWriter& w, http::Request& r) {
    if (!refusing(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    const std::string ref = TrimmedCopy(r.PostFormValue("saved_key_ref"));
    WipedCode code;
    if (!ref.empty()) {
      auto kept = typed().Peek(ref);
      // Unknown, dropped or older than five minutes: the key has to be typed again.
      if (!kept) return sendPlain(w, 400, "invalid key");
      code.s = std::move(*kept);
    } else {
      code.s = TrimmedCopy(r.PostFormValue("saved_key"));
      // Only a freshly typed code is measured; one behind a reference passed this test before it
      // was kept.
      if (code.s.empty() || code.s.size() > kMaxSavedKey) return sendPlain(w, 400, "invalid key");
    }
    elevationCheck check = checkStepUp(deps_, r, kPermission, r.PostFormValue(kOverridePINField));
    if (check.Outcome != elevationOutcome::kApproved) {
      // Keep receives a copy, so wiping the local code at the end of this call leaves the stored
      // one intact. After a wrong PIN the old reference is passed on, which does not renew its
      // five minutes.
      elevationHiddenField hidden[] = {{"saved_key_ref", ref.empty() ? typed().Keep(code.s) : ref}};
      return cardPrompt(w, r, "/api/offsite/key/enter", "elevation.summary.backup_cloud_key_enter", hidden, check);
    }
    // Dropped once the PIN is approved and before the cloud is asked, so a reference serves one
    // approved attempt. If the cloud call then fails, the key must be typed again.
    if (!ref.empty()) typed().Drop(ref);
    auto s = service();
    if (!s) return sendPlain(w, 500, "no database");
    auto [ctx, cancel] = WithTimeout(r.context(), 15s);
    auto entered = s->Uploader.EnterSavedKey(ctx, code.s);
    cancel();
    std::string msg;
    int status = 200;
    if (!entered) {
      const Error& e = entered.error();
      // A malformed code and a key of another shop are the operator's to correct, so they get
      // their own texts and no log line.
      if (Is(e, offsite::ErrBadRecoveryCode)) {
        msg = t(r, "backup.cloud.key.err.bad");
      } else if (Is(e, offsite::ErrKeyNotShops)) {
        msg = t(r, "backup.cloud.key.err.wrong");
      } else if (db::IsNoSpace(e)) {
        logging::L().Errorf("offsitebackup: enter the saved key: the disk is full: {}", e);
        msg = t(r, kStorageErrorKey);
        status = 507;
      } else {
        logging::L().Warnf("offsitebackup: enter the saved key: {}", e);
        msg = errText(r, offsiteErrCode(e));
      }
    } else {
      auditRow(deps_, r, "cloud_key_linked", actorOf(check, r), {{"from", "saved_key"}});
      s->Scheduler.Wake();
      msg = t(r, "backup.cloud.key.entered");
    }
    // The notice shows as a success only when the key was taken; each failure passes its message
    // with ok false.
    renderCard(w, r, *s, msg, static_cast<bool>(entered), status);
  }

  // ---- the key page ----

  void keyPage(http::ResponseWriter& w, http::Request& r) {
    // The page says only whether the till has a key. The code itself is fetched by keyShow or
    // keyPrint, after a PIN.
    if (!requirePage(deps_, w, r, kPermission)) return;
    auto s = service();
    tmpl::Map data{{"title", tmpl::Value(t(r, "page.title.cloud_key"))},
                   {"theme", tmpl::Value(deps_.ResolvedTheme(r))},
                   {"menuItems", menuItemsValue(deps_)},
                   {"hasKey", tmpl::Value(s && s->HasKey())}};
    renderShellPage(w, r, "ui/pages/cloud_key.html", tmpl::Value(std::move(data)));
  }

  // The paper code of the till's key after a fresh PIN; nothing when the
  // answer was written (a prompt, no key).
  std::optional<WipedCode> fetchCode(http::ResponseWriter& w, http::Request& r, bool print, elevationCheck& check) {
    // Shared by keyShow and keyPrint; the print flag picks the route the prompt posts to, its
    // place on the page and its wording. An empty result means the answer is already written, so
    // the caller must just return. The check is handed back for the caller's audit row.
    if (!refusing(w, r)) return std::nullopt;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    check = checkStepUp(deps_, r, kPermission, r.PostFormValue(kOverridePINField));
    if (check.Outcome != elevationOutcome::kApproved) {
      renderElevationPrompt(w, r, print ? "/api/offsite/key/print" : "/api/offsite/key/show",
                            print ? "#cloud-key-print-msg" : "#cloud-key-out",
                            t(r, print ? "elevation.summary.backup_cloud_key_print" : "elevation.summary.backup_cloud_key_show"),
                            {}, check);
      return std::nullopt;
    }
    auto s = service();
    // Without a service the result is made to look like a missing key, so one branch below answers
    // both. A load that fails for another reason shows the same "none" text.
    auto key = s ? s->Uploader.Keys.Load(TrimmedCopy(s->Uploader.StoreID())) : Result<offsite::LoadedKey>(Fail(offsite::ErrNoKey));
    if (!key) {
      sendHTML(w, 200, "<p data-testid=\"cloud-key-none\">" + EscapeHTML(t(r, "backup.cloud.key.none")) + "</p>");
      return std::nullopt;
    }
    WipedCode out;
    out.s = offsite::EncodeRecovery(key->generation, key->key.span());
    // The raw key is cleared as soon as the text form exists; from here on only the wiped string
    // carries it.
    key->key.clear();
    return out;
  }

  void keyShow(http::ResponseWriter& w, http::Request& r) {
    elevationCheck check;
    auto code = fetchCode(w, r, false, check);
    if (!code) return;
    auto s = service();
    // Notes when the key last left the till on screen. The code is displayed even if this cannot
    // be saved.
    if (auto st = s->Settings->Set(r.context(), keys::kKeyExportedAt, FormatRFC3339UTC(clock::Now())); !st)
      logging::L().Warnf("offsite backup: note the key shown: {}", st.error());  // shown either way
    auditRow(deps_, r, "cloud_key_shown", actorOf(check, r), nlohmann::json::object());
    // A data: URL reads no "+" as a space: the component form, never the form encoding.
    WipedCode file{"data:text/plain;charset=utf-8," + PercentEncode(code->s + "\n")};
    tmpl::Map data{{"key", tmpl::Value(code->s)}, {"file", tmpl::Value(tmpl::URL{file.s})}};
    setHTML(w);
    render::RenderPartial("ui/partials/cloud_key_show.html", tmpl::Value(std::move(data)))(w, r);
  }

  void keyPrint(http::ResponseWriter& w, http::Request& r) {
    elevationCheck check;
    auto code = fetchCode(w, r, true, check);
    if (!code) return;
    // One limit of 10 seconds covers reading the printer settings, the shop's name and the
    // printing itself.
    auto [ctx, cancel] = WithTimeout(r.context(), 10s);
    auto cfg = papers::printerConfigFor(ctx, deps_);
    if (!cfg.config.Enabled()) {
      cancel();
      return sendHTML(w, 200, "<span class=\"muted\">" + EscapeHTML(t(r, "backup.cloud.key.print_off")) + "</span>");
    }
    print::ReceiptDoc doc;
    doc.StoreName = TrimmedCopy(papers::shopNameOrEmpty(ctx, deps_));
    doc.Info = {t(r, "backup.cloud.key.print_heading")};
    // Each piece of the code is printed as a receipt line with a name and no other field set.
    for (auto& line : keyPrintLines(code->s)) doc.Lines.push_back({.Name = std::move(line)});
    doc.Footer = {t(r, "backup.cloud.key.print_hint")};
    doc.Charset = cfg.config.Charset;
    auto printed = print::PrintDocWithSlips(ctx, cfg.config, doc, {});
    cancel();
    // The document holds its own copies of the code. They are wiped before the result is looked
    // at, so a failed print clears them too.
    for (auto& l : doc.Lines) offsite::zero(std::span<char>(l.Name.data(), l.Name.size()));
    if (!printed) {
      logging::L().Warnf("offsitebackup: print the key: {}", printed.error());
      return sendHTML(w, 200, "<span class=\"muted\">✗ " + EscapeHTML(t(r, "backup.cloud.key.print_failed")) + "</span>");
    }
    sendHTML(w, 200, "<span>✓ " + EscapeHTML(t(r, "backup.cloud.key.print_ok")) + "</span>");
  }

  // Differs from the other actions: there is no refusing call and only an outright refusal
  // prompts. A user without the permission is thus offered the PIN prompt instead of a 403.
  void now(http::ResponseWriter& w, http::Request& r) {
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    elevationCheck check = checkOrElevate(deps_, r, kPermission, r.PostFormValue(kOverridePINField));
    if (check.Outcome == elevationOutcome::kRefused) {
      return renderElevationPrompt(w, r, "/api/offsite/now", "#backup-cloud-msg",
                                   t(r, "elevation.summary.backup_cloud_now"), {}, check);
    }
    // Wakes the scheduler without waiting for the copy, which is why the answer says queued; the
    // result shows later on the card.
    if (auto s = service()) s->Scheduler.Wake();
    sendHTML(w, 200,
         "<span data-testid=\"backup-cloud-queued\">✓ " + EscapeHTML(t(r, "backup.cloud.queued")) + "</span>");
  }

  // ---- the cloud restore screens ----

  void renderRegion(http::ResponseWriter& w, http::Request& r, const offsite::RestoreState& st, std::string_view msg) {
    // Draws the run's current phase for both restores and links. The fragment keeps polling in the
    // four phases that move on by themselves; in others, such as "needkey" or "ready", polling
    // stops. A new phase that advances unaided must be added here, or the screen stands still.
    const std::string& p = st.Phase;
    const bool polling = p == "requesting" || p == "waiting" || p == "downloading" || p == "checking";
    tmpl::Map data{{"msg", tmpl::Value(std::string(msg))},
                   {"phase", tmpl::Value(p)},
                   {"kind", tmpl::Value(st.Kind)},
                   {"code", tmpl::Value(st.Code)},
                   {"done", tmpl::Value(st.Done)},
                   {"total", tmpl::Value(st.Total)},
                   {"polling", tmpl::Value(polling)}};
    // Set only when there is an error, so the template can test for its presence.
    if (!st.ErrCode.empty()) data["errText"] = tmpl::Value(errText(r, st.ErrCode));
    if (p == "waiting") {
      data["approveHint"] =
          tmpl::Value(tf(r, st.Kind == "key" ? "backup.cloud.link.approve_hint" : "backup.cloud.restore.approve_hint",
                         st.Code));
      // Only an address a phone may safely open becomes a picture.
      if (st.ApproveURL.starts_with("https://")) {
        // If the picture cannot be made, the hint with the code above still lets the operator
        // approve.
        if (auto png = qrpng::EncodePNG(st.ApproveURL, 200)) {
          data["qr"] = tmpl::Value(tmpl::URL{"data:image/png;base64," + Base64Encode(*png)});
        }
      }
    }
    // The code's own prefix, never translated.
    if (p == "needkey") {
      const char* hint = st.CloudKeyUnusable ? "backup.cloud.restore.needkey_hint_cloud_key" : "backup.cloud.restore.needkey_hint";
      data["needkeyHint"] = tmpl::Value(tf(r, hint, "CVK1-"));
    }
    if (p == "downloading") data["downloadingText"] = tmpl::Value(tf(r, "backup.cloud.restore.downloading", st.Done, st.Total));
    if (p == "ready") {
      // Tells the template whether this process can restart itself, since a restart is what
      // applies the staged restore.
      data["restartSupported"] = tmpl::Value(procrestart::Supported());
      data["restarting"] = tmpl::Value(t(r, "settings.backup.restarting"));
      data["restartingSlow"] = tmpl::Value(t(r, "settings.backup.restarting_slow"));
      data["serverError"] = tmpl::Value(t(r, "common.error.server"));
    }
    setHTML(w);
    render::RenderPartial("ui/partials/cloud_restore_status.html", tmpl::Value(std::move(data)))(w, r);
  }

  // Shows the running or staged restore, or the list of cloud backups when the gate is open and no
  // run is active.
  void restorePage(http::ResponseWriter& w, http::Request& r) {
    if (!requirePage(deps_, w, r, kPermission)) return;
    auto s = service();
    const bool open = s && s->Gate(r.context()) == GateState::GateOpen;
    const auto st = s ? s->Restorer.State() : offsite::RestoreState{};
    // A staged restore keeps its region, with the restart that applies it;
    // any other finished run leads back to the list.
    const bool active = s && (s->Restorer.Active() || st.Phase == "ready");
    const std::string locale = l10n::RequestLocale(r);
    tmpl::Map data{{"title", tmpl::Value(t(r, "page.title.cloud_restore"))},
                   {"theme", tmpl::Value(deps_.ResolvedTheme(r))},
                   {"menuItems", menuItemsValue(deps_)},
                   {"gateOpen", tmpl::Value(open)},
                   {"active", tmpl::Value(active)}};
    // Warns that the till already has sales. A count that fails leaves the warning out and the
    // page still opens.
    if (auto n = sales::SalesRepo().CountCompletedSales(r.context(), *deps_.Db); n && *n > 0) {
      data["salesText"] = tmpl::Value(tf(r, "backup.cloud.restore.has_sales", *n));
    }
    // The list is fetched only when it will be shown, because the page waits up to 15 seconds for
    // the cloud.
    if (open && !active) {
      auto [ctx, cancel] = WithTimeout(r.context(), 15s);
      auto list = s->Cloud->List(ctx);
      cancel();
      if (!list) {
        logging::L().Warnf("offsitebackup: list the cloud backups: {}", list.error());
        // The template receives the code here, not a translated text, and the page opens without a
        // list.
        data["listError"] = tmpl::Value(offsiteErrCode(list.error()));
      } else {
        tmpl::List rows;
        for (const auto& b : list->backups) {
          std::string taken = localTimeText(b.taken_at, locale);
          rows.push_back(tmpl::Map{{"id", tmpl::Value(b.backup_id)},
                                   {"size", tmpl::Value(formatBackupBytes(b.ciphertext_bytes))},
                                   {"taken", tmpl::Value(taken)},
                                   {"cutoff", tmpl::Value(tf(r, "backup.cloud.restore.cutoff", taken))}});
        }
        data["backups"] = tmpl::Value(std::move(rows));
      }
    }
    renderShellPage(w, r, "ui/pages/cloud_restore.html", tmpl::Value(std::move(data)));
  }

  // A backup id as the cloud could name it: no empty or overlong text, no
  // path pieces. Anything else is no backup of the list.
  static bool plausibleBackupID(std::string_view id) {
    // Refuses an empty id, one of 65 bytes, "a/b", "a\b" and "..", for example. recoverStart
    // answers these with "not_found" and does not ask the cloud.
    return !id.empty() && id.size() <= 64 && id.find('/') == std::string_view::npos &&
           id.find('\\') == std::string_view::npos && id.find("..") == std::string_view::npos;
  }

  // The cloud's list is read before the PIN is asked, because the prompt names the backup's time.
  // The request that brings the PIN runs all of this again, so the id is looked up afresh before
  // the restore starts.
  void recoverStart(http::ResponseWriter& w, http::Request& r) {
    if (!refusing(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    const std::string id = TrimmedCopy(r.PostFormValue("backup_id"));
    auto s = service();
    if (!s) return offsiteError(w, r, "other");
    if (auto g = s->Gate(r.context()); g != GateState::GateOpen) return offsiteError(w, r, gateCode(g));
    if (!plausibleBackupID(id)) return offsiteError(w, r, "not_found");
    auto [ctx, cancel] = WithTimeout(r.context(), 15s);
    auto list = s->Cloud->List(ctx);
    cancel();
    if (!list) {
      logging::L().Warnf("offsitebackup: list the cloud backups: {}", list.error());
      return offsiteError(w, r, offsiteErrCode(list.error()));
    }
    // Points into list, which must stay alive and unchanged until Start has been called.
    const offsite::BackupEntry* entry = nullptr;
    for (const auto& b : list->backups) {
      if (b.backup_id == id) entry = &b;
    }
    if (!entry) return offsiteError(w, r, "not_found");
    elevationCheck check = checkStepUp(deps_, r, kPermission, r.PostFormValue(kOverridePINField));
    if (check.Outcome != elevationOutcome::kApproved) {
      elevationHiddenField hidden[] = {{"backup_id", id}};
      return renderElevationPrompt(
          w, r, "/api/offsite/recover/start", "#cloud-restore-msg",
          tf(r, "elevation.summary.backup_cloud_restore", localTimeText(entry->taken_at, l10n::RequestLocale(r))), hidden,
          check);
    }
    // Start reports false when it does not take the run, which is shown as "busy". On success it
    // goes on by itself, and the region rendered next begins the polling.
    if (!s->Restorer.Start(id, entry->taken_at, recorder(check, r))) return offsiteError(w, r, "busy");
    renderRegion(w, r, s->Restorer.State(), "");
  }

  // Gets the shop's key onto this till by approval. It uses the same Restorer and the same region
  // as a restore, so status, recoverKey and recoverCancel serve it too.
  void linkStart(http::ResponseWriter& w, http::Request& r) {
    if (!refusing(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    auto s = service();
    if (!s) return offsiteError(w, r, "other");
    if (auto g = s->Gate(r.context()); g != GateState::GateOpen) return offsiteError(w, r, gateCode(g));
    elevationCheck check = checkStepUp(deps_, r, kPermission, r.PostFormValue(kOverridePINField));
    if (check.Outcome != elevationOutcome::kApproved) {
      return renderElevationPrompt(w, r, "/api/offsite/link/start", "#backup-cloud-msg",
                                   t(r, "elevation.summary.backup_cloud_link"), {}, check);
    }
    if (!s->Restorer.StartLink(recorder(check, r))) return offsiteError(w, r, "busy");
    renderRegion(w, r, s->Restorer.State(), "");
  }

  void status(http::ResponseWriter& w, http::Request& r) {
    if (!quiet(w, r)) return;
    auto s = service();
    // Without a service an empty state is drawn; its phase is none of the polling ones, so the
    // page stops asking.
    renderRegion(w, r, s ? s->Restorer.State() : offsite::RestoreState{}, "");
  }

  // Hands a key to the run that waits for one, as typed text or as an uploaded file. No PIN is
  // asked here: recoverStart and linkStart required it before the run began.
  void recoverKey(http::ResponseWriter& w, http::Request& r) {
    if (!refusing(w, r)) return;
    auto s = service();
    if (!s) return offsiteError(w, r, "other");
    WipedCode code;
    // Lowercased because media types ignore case, and compared by prefix because a boundary
    // parameter follows.
    if (ToLowerASCII(r.header().Get("Content-Type")).starts_with("multipart/form-data")) {
      // Must come before the parsing, which reads the body.
      r.LimitBody(kMaxKeyUpload);
      if (!r.ParseMultipartForm(kMaxKeyUpload)) return sendPlain(w, 400, "invalid upload");
      code.s = TrimmedCopy(r.PostFormValue("saved_key"));
      // Typed text wins; the file is opened only when the field is blank.
      if (code.s.empty()) {
        if (auto f = r.FormFile("key_file")) {
          if (auto reader = (*f)->Open()) {
            code.s.resize(kKeyFileBytes);
            size_t got = 0;
            // One Read may return less than was asked for, so it repeats until the buffer is full,
            // the file ends or an error occurs. A 30-byte file gives 30, then 0, and the resize
            // below cuts the buffer from 4096 to 30.
            while (got < code.s.size()) {
              auto n = (*reader)->Read(std::span<char>(code.s.data() + got, code.s.size() - got));
              if (!n || *n == 0) break;
              got += *n;
            }
            code.s.resize(got);
          }
        }
      }
    } else {
      r.ParseForm().Ignore(
          "a body that does not parse reads as an empty form, which the checks below treat as missing");
      code.s = r.PostFormValue("saved_key");
    }
    auto st = s->Restorer.SubmitKey(code.s);
    // A key taken answers with what it led to ("linked", the download), not
    // the form it was typed into, which waits for no more answers. A run
    // still on it after 5 s shows the form; the link goes on all the same.
    if (st) (void)s->Restorer.WaitPhaseLeaves("needkey", 5s);
    std::string msg;
    if (!st && Is(st.error(), offsite::ErrBadRecoveryCode)) msg = t(r, "backup.cloud.key.err.bad");
    if (!st && Is(st.error(), offsite::ErrKeyNotShops)) msg = t(r, "backup.cloud.key.err.wrong");
    // Taken once, after the wait, so the test below and the region drawn from it see the same
    // state.
    const offsite::RestoreState now = s->Restorer.State();
    if (st && now.Kind == "key" && now.Phase == "linked") {
      // A link asks from inside the card, which told the till had no key:
      // the card as the key entered there leaves it, once the link has
      // cleared the refusal (its last step).
      (void)s->Restorer.WaitTimeout(5s);
      // The request is a POST, so renderCard replaces the whole card, not just the region that
      // held the form.
      return renderCard(w, r, *s, t(r, "backup.cloud.key.entered"), true);
    }
    renderRegion(w, r, now, msg);
  }

  void recoverCancel(http::ResponseWriter& w, http::Request& r) {
    if (!refusing(w, r)) return;
    auto s = service();
    if (!s) return offsiteError(w, r, "other");
    // Cancelled before waiting, so that the region drawn at the end shows the run's final phase
    // whenever it stops in time.
    s->Restorer.Cancel();
    // A restore still running after 5 s is let go: it was cancelled above.
    (void)s->Restorer.WaitTimeout(5s);
    renderRegion(w, r, s->Restorer.State(), "");
  }

  // Offers the next step only on a till without completed sales and with the gate open. If the
  // sales cannot be read, the hint stays hidden as well.
  void nextStep(http::ResponseWriter& w, http::Request& r) {
    if (!quiet(w, r)) return;
    auto s = service();
    if (!s || s->Gate(r.context()) != GateState::GateOpen) return w.WriteHeader(200);
    auto sold = sales::SalesRepo().HasCompletedSales(r.context(), *deps_.Db);
    if (!sold || *sold) return w.WriteHeader(200);
    setHTML(w);
    render::RenderPartial("ui/partials/offsite_nextstep.html", tmpl::Value(tmpl::Map{}))(w, r);
  }

 private:
  // Held by reference, so the Deps given to registerOffsiteBackup must outlive the router's
  // handlers.
  const Deps& deps_;
};

}  // namespace

// The returned view points at a literal in the static map, so callers may keep it.
std::string_view offsiteErrKey(std::string_view code) {
  const auto& m = offsiteErrKeys();
  auto it = m.find(code);
  return it == m.end() ? m.at("other") : it->second;
}

// Reduces a cloud error to a code offsiteErrKeys knows. The four codes named here pass through
// unchanged; otherwise status 429 gives "rate_limited" and the rest "other". An error that is no
// API error, such as a broken connection, is "other" too.
std::string offsiteErrCode(const Error& err) {
  const offsite::APIError* a = offsite::AsAPIError(err);
  if (!a) return "other";
  if (a->Code == "expired" || a->Code == "not_enabled" || a->Code == "rate_limited" || a->Code == "not_main_till") {
    return a->Code;
  }
  return a->Status == 429 ? "rate_limited" : "other";
}

// Breaks the code only between groups and drops the dash at the break. With groups of four, eight
// fill 39 columns; a ninth would need 39 + 1 + 4 = 44, more than 40, so it starts a new line. A
// single group over 40 is kept whole on its own line, and empty groups from doubled dashes are
// skipped.
std::vector<std::string> keyPrintLines(std::string_view code) {
  std::vector<std::string> out;
  std::string line;
  for (std::string_view group : Split(code, '-')) {
    if (group.empty()) continue;
    if (!line.empty() && line.size() + 1 + group.size() > kPrintColumns) {
      out.push_back(std::move(line));
      // A moved-from string has no defined content, so it is cleared before the next line is
      // built.
      line.clear();
    }
    if (!line.empty()) line += '-';
    line += group;
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

void registerOffsiteBackup(auth::Router& router, const Deps& deps) {
  // Without a database or a configuration no route exists at all; the handlers rely on this when
  // they dereference both.
  if (!deps.Db || !deps.Cfg) return;
  // Each handler holds a share of this object, which keeps it alive after this function returns.
  auto routes = std::make_shared<offsiteRoutes>(deps);
  auto on = [&](std::string_view pattern, void (offsiteRoutes::*fn)(http::ResponseWriter&, http::Request&),
                auth::RoutePolicy policy = auth::kSignedInRoute) {
    router.Handle(
        std::string(pattern),
        [routes, fn](http::ResponseWriter& w, http::Request& r) {
          // A recovery code, or a prompt about one, is never kept by a cache.
          w.header().Set("Cache-Control", "no-store");
          ((*routes).*fn)(w, r);
        },
        policy);
  };
  // For the three fragments that pages load on their own; pages and actions keep the default
  // policy.
  const auth::RoutePolicy fragment{.background = true, .board = auth::Board::kFragment};
  on("GET /ui/backup-cloud-card", &offsiteRoutes::card, fragment);
  on("POST /api/offsite/key/choice", &offsiteRoutes::keyChoice);
  on("POST /api/offsite/key/new", &offsiteRoutes::keyNew);
  on("POST /api/offsite/key/enter", &offsiteRoutes::keyEnter);
  on("GET /backups/cloud-key", &offsiteRoutes::keyPage);
  on("POST /api/offsite/key/show", &offsiteRoutes::keyShow);
  on("POST /api/offsite/key/print", &offsiteRoutes::keyPrint);
  on("POST /api/offsite/now", &offsiteRoutes::now);
  on("GET /backups/cloud-restore", &offsiteRoutes::restorePage);
  on("POST /api/offsite/recover/start", &offsiteRoutes::recoverStart);
  on("POST /api/offsite/link/start", &offsiteRoutes::linkStart);
  on("GET /ui/backup-cloud-restore/status", &offsiteRoutes::status, fragment);
  on("POST /api/offsite/recover/key", &offsiteRoutes::recoverKey);
  on("POST /api/offsite/recover/cancel", &offsiteRoutes::recoverCancel);
  on("GET /ui/offsite-nextstep", &offsiteRoutes::nextStep, fragment);
}

}  // namespace cv::pages::backups
