#pragma once
// What every route of the settings screen shares: who acted, the audit row of
// a change, the one answer of a save, the shop-wide write (which on a till
// that follows a main till must go through the main till first), the single
// lock around every save of the runtime state, and the regions of the page
// that grey out while the main till cannot be reached.
//
// A settings write runs in this order: validate, permission or step-up,
// write, audit, answer.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/pages/runtime_state.h"

namespace cv {
class Context;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;
struct elevationCheck;

// The signed-in user's id, or "system" without one.
std::string settingsActorID(http::Request& r);

// One audit row of a settings change: after a manager's PIN the approver is
// the actor and the signed-in user the blocked actor. A failed write is
// logged; the caller carries on.
void settingsAudit(http::Request& r, const Deps& deps, const elevationCheck& check, std::string_view entity_type,
                   std::string_view entity_id, std::string_view action, const nlohmann::json& details);

// 204 with no body; after a manager's PIN 200 with "X-CV-Response: ok" and
// one span "✓ Approved and saved." in the request's language.
void settingsRespondSaved(http::ResponseWriter& w, http::Request& r, const elevationCheck& check);

// Region id of the settings page -> the setting key the region edits (22 rows).
const std::map<std::string, std::string, std::less<>>& shopwideLockRegions();
// Every region id while this till follows a main till it cannot reach; else none.
std::set<std::string, std::less<>> lockedSettingsRegions(const Context& ctx, const Deps& deps);

// The main till refused a shop-wide write or could not be reached; the code
// names which ("main_till_unreachable", "forbidden", or the main till's own).
extern const Error ErrSettingsSync;
// Writes shop-wide keys: on a main or single till locally in one transaction;
// on a till that follows a main till every key not of this till alone goes to
// the main till first ("/api/sync/settings/apply"), and is stored here as the
// main till answered it; a refusal or no answer is ErrSettingsSync coded with
// the main till's code ("main_till_unreachable" without one), and then
// nothing is stored, this till's own keys of the save included.
Status saveShopSettings(const Context& ctx, const Deps& deps, const std::map<std::string, std::string>& values,
                        const elevationCheck& check);
// Answers a refusal of saveShopSettings (403 "forbidden", 409 another code,
// 502 unreachable; plain text marked "refused") and true; false for any other error.
bool respondSettingsSyncError(http::ResponseWriter& w, http::Request& r, const Error& err);
// The same refusal as the error page, for full-page forms.
bool respondSettingsSyncPage(http::ResponseWriter& w, http::Request& r, const Error& err);

// The answer of a record dialog's save: for an htmx request "HX-Redirect" to
// target with an empty 200, else a 303 to target.
void redirectAfterDialog(http::ResponseWriter& w, http::Request& r, const std::string& target);
// A refusal shown in the open dialog (the translated message, status), or
// without htmx a 303 to banner_page, the page that shows the key as its banner.
void dialogRefusal(http::ResponseWriter& w, http::Request& r, std::string_view key, const std::string& banner_page,
                   int status = 400);

// The signing-device posture keys are kept per country ("<family>.<code>",
// the code lower case). Answers the family a key belongs to and the concrete
// key to read or write: the bare family stands for the shop's own country, a
// family with a code for that country; any other key answers itself twice.
struct fiscalPostureKey {
  std::string Family;
  std::string Concrete;
  bool operator==(const fiscalPostureKey&) const = default;
};
fiscalPostureKey resolveFiscalPostureKey(const Deps& deps, std::string_view key);

// Saves a changed runtime state and the settings it implies. On a main or
// single till every key of the new state is written in one batch, then the
// implied keys (a failure of those is logged, the save stands). On a till
// that follows a main till the shop-wide keys that changed, and the implied
// ones, must be accepted by the main till first (saveShopSettings); this
// till's own keys are always written here. An unchanged state sends nothing.
Status saveStateThrough(const Context& ctx, const Deps& deps, const SettingsKV& implied, const elevationCheck& check,
                        const RuntimeState& old_state, const RuntimeState& new_state);

// Copies the runtime state, applies change, saves and installs it, all under
// the one state-save lock, so that two saves of different fields cannot write
// back each other's old values.
Status updateRuntimeState(const Context& ctx, const Deps& deps, const std::function<void(RuntimeState&)>& change);
// The same with the implied settings and the check of the request: change
// sees the state as it was and fills the new one and the implied keys; an
// error it answers stops without saving and comes back as it is. installed,
// when given, receives the state installed.
using StateChange = std::function<Status(const RuntimeState& old_state, RuntimeState& next, SettingsKV& implied)>;
Status updateRuntimeState(const Context& ctx, const Deps& deps, const elevationCheck& check, const StateChange& change,
                          RuntimeState* installed = nullptr);
// Holds the state-save lock, for a writer of state keys that goes around
// updateRuntimeState (the raw settings editor).
std::unique_lock<std::mutex> lockStateSaves();

// A boolean word of a settings form: "1", "t", "T", "TRUE", "true", "True"
// or their "0", "f", "F", "FALSE", "false", "False"; anything else is none.
std::optional<bool> parseBoolWord(std::string_view word);
// The first value of the form field (body, then query), trimmed.
std::string formField(http::Request& r, std::string_view key);

}  // namespace cv::pages
