// The users and roles the cloud manages on the main till: custom roles with
// their grants, users with their role and a PIN sealed to this till's
// directive key. Each directive is one transaction with its audit row; a
// PIN is opened, checked and hashed before it begins and never kept.
#include <algorithm>
#include <mutex>
#include <set>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/pin.h"
#include "internal/base/text.h"
#include "internal/pages/clouddirectives/handlers.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/hpke/directive_key.h"
#include "internal/cloud/hpke/labels.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/sql_reads.h"
#include "internal/identity/auth_repo.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/till_role.h"

namespace cv::clouddirectives {

using cloudsync::Q;
using cloudsync::Text;
using json = nlohmann::json;

namespace {

// Held while the hash is computed too, so hashes run one at a time and a replacement waits for a
// running one. A replacement hasher must not call SetPINHasherForTest itself, as the mutex is not
// recursive.
std::mutex hasher_mu;
PINHasher hasher;  // hasher_mu; empty: auth::HashPIN

Result<std::string> hashPIN(std::string_view pin) {
  std::lock_guard lock(hasher_mu);
  return hasher ? hasher(pin) : auth::HashPIN(pin);
}

Error peopleRefusal(std::string text) { return Error(std::move(text)); }

constexpr std::string_view kBuiltinRoles[] = {"cashier", "manager", "admin", "super_admin"};
bool builtinRole(std::string_view r) { return std::find(std::begin(kBuiltinRoles), std::end(kBuiltinRoles), r) != std::end(kBuiltinRoles); }

const Error kBuiltinRefusal("Built-in roles are changed on the till.");
const Error kTillOnlyUser("Super admins and built-in till users can only be changed at a till.");
const Error kLastAdmin("The last active admin can't be deactivated or demoted.");

// "c_" followed by 26 characters out of the digits and the lower-case letters without i, l, o and
// u. That leaves 10 + 22 = 32 symbols, the lower-case Crockford base32 alphabet. "c_" with 25
// characters is refused by length alone.
bool customRoleKey(std::string_view k) {
  if (k.size() != 28 || !k.starts_with("c_")) return false;
  for (char c : k.substr(2)) {
    bool digit = c >= '0' && c <= '9', letter = c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u';
    if (!digit && !letter) return false;
  }
  return true;
}

// The order picks the message: a built-in key or a stored role of another origin is refused as
// built-in before the shape of the key is judged. A key with no stored role passes if its shape is
// right, so the callers still have to look the role up themselves.
Status checkCustomRoleKey(const Context& ctx, const identity::AuthRepo& auth, Q q, std::string_view key) {
  if (builtinRole(key)) return Fail(kBuiltinRefusal);
  auto origin = auth.RoleOrigin(ctx, q, key);
  if (!origin) return Fail(origin.error());
  if (*origin && **origin != "cloud") return Fail(kBuiltinRefusal);
  if (!customRoleKey(key)) return Fail(peopleRefusal(fmt::format("The role key {} is not a custom role key.", key)));
  return Ok();
}

std::string folded(std::string_view s) {
  std::string out(TrimSpace(s));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which the bytes of UTF-8 text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Cloud roles are compared by their label. Roles of other origin, and the built-in ones even if
// the list lacks them, are compared by key, by key with spaces, and by their translated name in
// each available locale. So "Super Admin" collides with super_admin whatever language the till
// shows.
bool roleLabelTaken(const std::vector<identity::RoleInfo>& roles, std::string_view self, std::string_view label) {
  std::string want = folded(label);
  std::vector<std::string> candidates(std::begin(kBuiltinRoles), std::end(kBuiltinRoles));
  for (const auto& r : roles) {
    // The role being saved is left out, or saving it again under its own name would be refused.
    if (r.Role == self) continue;
    if (r.Origin == "cloud") {
      if (folded(r.Label) == want) return true;
    } else if (std::find(candidates.begin(), candidates.end(), r.Role) == candidates.end()) {
      candidates.push_back(r.Role);
    }
  }
  auto locales = l10n::AvailableLocales();
  for (const auto& key : candidates) {
    std::string spaced = key;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    if (folded(key) == want || folded(spaced) == want) return true;
    std::string msg = "users.role." + key;
    for (const auto& loc : locales) {
      std::string t = l10n::T(loc, msg).str();
      // A result equal to the message key is no translation, so it doesn't count as a name.
      if (t != msg && folded(t) == want) return true;
    }
  }
  return false;
}

// The caller reads the old grants before it writes, as they can't be recovered from the tables
// afterwards.
json roleAudit(const cloudsync::RoleDirective& in, std::string_view label, const std::vector<std::string>& before,
               const std::vector<std::string>& after) {
  return {{"actor", in.CreatedBy}, {"directive_id", in.DirectiveID}, {"label", label},
          {"grants_before", before}, {"grants_after", after}};
}

// All checks come before the first write, and the refusals therefore leave the tables as they
// were. Create is a permission and not a demand: with a stored role the directive updates it, so a
// repeated creation is no error.
Text saveRole(const Context& ctx, const pages::Deps& d, Q q, const cloudsync::RoleDirective& in) {
  if (auto st = pages::requirePrimaryDirective(ctx, d); !st) return Fail(st.error());
  identity::AuthRepo auth(*d.Db);
  if (auto st = checkCustomRoleKey(ctx, auth, q, in.Role); !st) return Fail(st.error());
  std::string label(TrimSpace(in.Label));
  size_t runes = RuneCount(label);
  if (runes < 1 || runes > 40) return Fail(peopleRefusal("The role name must be 1 to 40 characters."));
  // The check hands back a cleaned name. A label it would alter is refused instead of being stored
  // in a form the sender didn't choose.
  if (auto clean = catalogrules::CheckSingleLineName(label); !clean || *clean != label) {
    return Fail(peopleRefusal("The role name can't contain control characters."));
  }
  std::vector<std::string> grants;
  // Blank grants are dropped and duplicates kept once: " a", "a" and "" become one grant "a".
  for (const auto& g : in.Grants) {
    std::string t(TrimSpace(g));
    if (!t.empty() && std::find(grants.begin(), grants.end(), t) == grants.end()) grants.push_back(t);
  }
  // Tested on the trimmed grants, so spaces around the name don't get it past this check.
  if (std::find(grants.begin(), grants.end(), "permission_management") != grants.end()) {
    return Fail(peopleRefusal("Permission management can't be given to a custom role."));
  }
  auto stored = auth.GetRole(ctx, q, in.Role);
  if (!stored) return Fail(stored.error());
  // Looks at the origin again on the row itself, because the upsert below would otherwise write
  // over a role that isn't the cloud's.
  if (*stored && (*stored)->Origin != "cloud") return Fail(kBuiltinRefusal);
  if (!*stored && !in.Create) {
    return Fail(peopleRefusal(fmt::format("Role {} does not exist on the main till.", in.Role)));
  }
  auto roles = auth.ListRoles(ctx, q);
  if (!roles) return Fail(roles.error());
  if (roleLabelTaken(*roles, in.Role, label)) {
    return Fail(peopleRefusal(fmt::format("A role called {} already exists.", label)));
  }
  auto known = auth.ListActions(ctx, q);
  if (!known) return Fail(known.error());
  // The binary search relies on ListActions returning its names in ascending order. One unknown
  // action refuses the whole directive, so a role is not saved with part of its grants.
  for (const auto& g : grants) {
    if (!std::binary_search(known->begin(), known->end(), g)) {
      return Fail(peopleRefusal(fmt::format("Action {} isn't on this till. Reload the roles page and save again.", g)));
    }
  }
  auto before = auth.RoleGrants(ctx, q, in.Role);
  if (!before) return Fail(before.error());
  // Sorted because it is compared with the stored grants element by element and searched by halves
  // below. RoleGrants has to return the same order, or equal sets would look different.
  std::vector<std::string> after = grants;
  std::sort(after.begin(), after.end());
  if (*stored && (*stored)->Label == label && *before == after) {
    // Equal label and grants are not quite enough: the role is written again if its number of
    // grant rows differs from the number of known actions, for example 12 rows against 13 actions.
    auto rows = auth.CountRoleGrantRows(ctx, q, in.Role);
    if (!rows || *rows == static_cast<int64_t>(known->size())) return "role " + label + " already up to date";
  }
  if (auto st = auth.UpsertCloudRole(ctx, q, in.Role, label); !st) return Fail(st.error());
  if (auto st = auth.ReplaceRoleGrants(ctx, q, in.Role, grants); !st) return Fail(st.error());
  // Sessions end only if a right is taken away. From {a, b} to {a, c} the role loses b, so its
  // sessions are revoked; from {a} to {a, b} they go on.
  bool lost = std::any_of(before->begin(), before->end(),
                          [&](const std::string& g) { return !std::binary_search(after.begin(), after.end(), g); });
  if (lost) {
    if (auto st = auth.RevokeRoleSessions(ctx, q, in.Role); !st) return Fail(st.error());
  }
  auditCloudDirective(ctx, q, "role", in.Role, *stored ? "cloud_role_saved" : "cloud_role_created",
                      roleAudit(in, label, *before, after));
  logging::L().Infof("cloudsync: save_role applied to role {} ({} grants)", in.Role, after.size());
  return (*stored ? "updated role " : "created role ") + label;
}

// A role that is already gone is answered as a success, so a directive delivered twice doesn't
// fail the second time. A role that still has holders is refused, since its deletion would leave
// users pointing at a role that doesn't exist.
Text deleteRole(const Context& ctx, const pages::Deps& d, Q q, const cloudsync::RoleDirective& in) {
  if (auto st = pages::requirePrimaryDirective(ctx, d); !st) return Fail(st.error());
  identity::AuthRepo auth(*d.Db);
  if (auto st = checkCustomRoleKey(ctx, auth, q, in.Role); !st) return Fail(st.error());
  auto stored = auth.GetRole(ctx, q, in.Role);
  if (!stored) return Fail(stored.error());
  if (!*stored) return "role " + in.Role + " already deleted";
  if ((*stored)->Origin != "cloud") return Fail(kBuiltinRefusal);
  // The key stands in for an empty label, so the messages below always name the role.
  std::string label = (*stored)->Label.empty() ? in.Role : (*stored)->Label;
  auto holders = auth.CountUsersWithRole(ctx, q, in.Role);
  if (!holders) return Fail(holders.error());
  if (*holders > 0) {
    return Fail(peopleRefusal(
        fmt::format("{} is still assigned to {} people. Give them another role first.", label, *holders)));
  }
  // Read before the deletion for the audit row, whose "grants_after" is then an empty list.
  auto before = auth.RoleGrants(ctx, q, in.Role);
  if (!before) return Fail(before.error());
  if (auto st = auth.DeleteCloudRole(ctx, q, in.Role); !st) return Fail(st.error());
  auditCloudDirective(ctx, q, "role", in.Role, "cloud_role_deleted", roleAudit(in, label, *before, {}));
  logging::L().Infof("cloudsync: delete_role applied to role {}", in.Role);
  return "deleted role " + label;
}

// The opened PIN as its stored hash; the opened bytes are wiped on every path.
Result<std::string> sealedPINToHash(const Context& ctx, const pages::Deps& d, const identity::AuthRepo& auth,
                                    directivekey::Store* key, const cloudsync::UserDirective& in) {
  std::string store_id = d.Cfg ? enroll::Effective(*d.Cfg).Marketplace.StoreID : "";
  // The sealed PIN opens only with the same additional data it was sealed with: store, directive,
  // type and user, joined by line breaks, as in "s1\nd7\nset_user_pin\nu3". A PIN sealed for one
  // user or directive can't be used for another. Order and separators must match the sending side
  // exactly.
  std::string aad = store_id + "\n" + in.DirectiveID + "\n" + in.Type + "\n" + in.UserID;
  if (!key) return Fail(peopleRefusal("This PIN was sent to a till key that no longer exists. Set the PIN again."));
  // PINSealed is dereferenced unchecked; the caller makes sure that it is set.
  auto opened = key->OpenSealed(*in.PINSealed, directivekey::kUserPINLabel, aad);
  if (!opened) {
    // A malformed value gets its own answer, while other failures to open are reported as a lost
    // key, which a newly set PIN can cure.
    if (Is(opened.error(), directivekey::ErrBadSealed)) return Fail(peopleRefusal("bad pin_sealed"));
    return Fail(peopleRefusal("This PIN was sent to a till key that no longer exists. Set the PIN again."));
  }
  std::string pin = std::move(*opened);
  // Declared after pin and so destroyed before it, while the buffer still exists. The destructor
  // covers the early returns below, and OPENSSL_cleanse is not optimised away as a plain memset
  // before the end of a lifetime may be.
  struct wipe {
    std::string& s;
    ~wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wiped{pin};
  if (!auth::ValidPIN(pin)) return Fail(peopleRefusal("The PIN must be 4 to 8 digits."));
  auto users = auth.ListActiveUsersWithPIN(ctx, *d.Db);
  if (!users) return Fail(users.error());
  // The new PIN is verified against each stored hash in turn, so the cost grows with the number of
  // active users. The user's own entry is skipped, which lets the same PIN be set again.
  for (const auto& u : *users) {
    if (u.ID != in.UserID && auth::VerifyPIN(pin, u.PinHash)) {
      return Fail(peopleRefusal("This PIN is already in use. Choose a different PIN."));
    }
  }
  auto hash = hashPIN(pin);
  if (!hash) {
    // The cause goes to the log without the PIN, and the cloud gets a general answer.
    logging::L().Errorf("cloudsync: {} for user {}: hash the PIN: {}", in.Type, in.UserID, hash.error());
    return Fail(peopleRefusal("the PIN could not be stored on this till"));
  }
  return hash;
}

// Lets every built-in role through, super_admin included, so the caller has to refuse that one
// first, as applyUser does. Other roles must be stored with the origin "cloud".
Status assignableRole(const Context& ctx, const identity::AuthRepo& auth, Q q, std::string_view role) {
  if (builtinRole(role)) return Ok();
  auto origin = auth.RoleOrigin(ctx, q, role);
  if (!origin) return Fail(origin.error());
  if (!*origin || **origin != "cloud") {
    return Fail(peopleRefusal(fmt::format("The role {} can't be set from the cloud.", role)));
  }
  return Ok();
}

// Shared by the three user directives, and in.Type picks the branch. Requests are checked first,
// then the PIN is opened and hashed, and only then does a branch write. Sessions are revoked and
// the audit row is written once at the end, after the branch has filled changed, action and
// answer.
Text applyUser(const Context& ctx, const pages::Deps& d, Q q, directivekey::Store* key,
               const cloudsync::UserDirective& in) {
  if (auto st = pages::requirePrimaryDirective(ctx, d); !st) return Fail(st.error());
  if (in.UserID == "system" || in.UserID == "kiosk") return Fail(kTillOnlyUser);
  identity::AuthRepo auth(*d.Db);
  auto user = auth.GetUser(ctx, q, in.UserID);
  if (!user) return Fail(user.error());
  // Judged by the stored role, so a super admin can't be changed here even by a directive that
  // names another role. The check below stops the opposite way, a user being raised to super
  // admin.
  if (*user && (*user)->Role == "super_admin") return Fail(kTillOnlyUser);
  if (in.Role) {
    if (*in.Role == "super_admin") return Fail(kTillOnlyUser);
    if (auto st = assignableRole(ctx, auth, q, *in.Role); !st) return Fail(st.error());
  }
  // True only if the user is missing. Create for an existing user falls through to the update, so
  // a repeated creation does no harm. From the next line on, either create is true or *user is
  // set, which the branches below rely on.
  bool create = in.Type == "save_user" && in.Create && !*user;
  if (!*user && !create) return Fail(peopleRefusal(fmt::format("User {} does not exist on the main till.", in.UserID)));
  Error bad_username("The username must be 1 to 64 characters.");
  if (in.Username && (in.Username->empty() || RuneCount(*in.Username) > 64)) return Fail(bad_username);
  if (in.DisplayName && RuneCount(*in.DisplayName) > 80) {
    return Fail(peopleRefusal("The display name can be at most 80 characters."));
  }
  // Ensures that username, role and PIN are there, because the create branch dereferences all
  // three without asking again.
  if (create) {
    if (!in.Username) return Fail(bad_username);
    if (!in.Role) return Fail(peopleRefusal("missing role"));
    if (!in.PINSealed) return Fail(peopleRefusal("A new user needs a PIN."));
    if (auto st = requireNewRecordID(in.UserID); !st) return Fail(st.error());
  }
  // Applies whether or not the user is inactive at the moment: Active set to true always needs a
  // PIN beside it.
  if (in.Active && *in.Active && !in.PINSealed) return Fail(peopleRefusal("Reactivating a user needs a new PIN."));
  std::optional<std::string> hash;
  // Done ahead of the writes, so a PIN that is malformed, already in use or can't be hashed stops
  // the directive with no row changed.
  if (in.PINSealed) {
    auto h = sealedPINToHash(ctx, d, auth, key, in);
    if (!h) return Fail(h.error());
    hash = std::move(*h);
  }
  std::vector<std::string> changed;
  std::string action, answer;
  bool revoke = false;
  json extra = json::object();
  if (create) {
    auto taken = auth.UsernameTakenByOther(ctx, q, *in.Username, in.UserID);
    if (!taken) return Fail(taken.error());
    if (*taken) return Fail(peopleRefusal(fmt::format("The username {} is already taken.", *in.Username)));
    // A missing or empty display name falls back to the username.
    std::string display = in.DisplayName && !in.DisplayName->empty() ? *in.DisplayName : *in.Username;
    if (auto st = auth.CreateUserWithID(ctx, q, in.UserID, *in.Username, display, *in.Role); !st) {
      return Fail(st.error());
    }
    if (auto st = auth.SetUserPIN(ctx, q, in.UserID, *hash); !st) return Fail(st.error());
    changed = {"username", "display_name", "role", "pin"};
    action = "cloud_user_created";
    answer = "created user " + *in.Username;
  } else if (in.Type == "deactivate_user") {
    const auto& u = **user;
    // Already inactive counts as done: no audit row and no revoked sessions.
    if (!u.IsActive) return "user " + u.Username + " is already deactivated";
    auto guard = auth.SetUserActiveGuarded(ctx, q, u.ID, false);
    if (!guard) return Fail(guard.error());
    // The guard reports a refusal as a non-empty text in a successful result, apart from a
    // database error, so both have to be checked.
    if (!guard->empty()) return Fail(kLastAdmin);
    changed = {"active"};
    action = "cloud_user_deactivated";
    answer = "deactivated user " + u.Username;
    revoke = true;
  } else if (in.Type == "set_user_pin") {
    // hash is set here because SetUserPIN refuses a directive without a sealed PIN before it calls
    // applyUser.
    if (auto st = auth.SetUserPIN(ctx, q, in.UserID, *hash); !st) return Fail(st.error());
    changed = {"pin"};
    action = "cloud_user_pin_set";
    answer = "set the PIN of user " + (*user)->Username;
    revoke = true;
  } else {
    const auto& u = **user;
    std::string username = u.Username;
    // Views into the directive, which outlives the call. An empty optional tells UpdateUserProfile
    // to leave that column alone, so a directive that carries only a new username keeps the
    // display name.
    std::optional<std::string_view> new_name, new_display;
    if (in.Username && *in.Username != u.Username) {
      auto taken = auth.UsernameTakenByOther(ctx, q, *in.Username, u.ID);
      if (!taken) return Fail(taken.error());
      if (*taken) return Fail(peopleRefusal(fmt::format("The username {} is already taken.", *in.Username)));
      new_name = *in.Username;
      username = *in.Username;
      changed.push_back("username");
    }
    // An empty display name means no change; it doesn't clear the stored one.
    if (in.DisplayName && !in.DisplayName->empty() && *in.DisplayName != u.DisplayName) {
      new_display = *in.DisplayName;
      changed.push_back("display_name");
    }
    if (new_name || new_display) {
      if (auto st = auth.UpdateUserProfile(ctx, q, u.ID, new_name, new_display); !st) return Fail(st.error());
    }
    if (in.Role && *in.Role != u.Role) {
      auto guard = auth.SetUserRoleGuarded(ctx, q, u.ID, *in.Role);
      if (!guard) return Fail(guard.error());
      // The profile may have been written by now, so this refusal depends on the directive's
      // transaction being rolled back; otherwise a new username would stay without the role.
      if (!guard->empty()) return Fail(kLastAdmin);
      changed.push_back("role");
      extra = {{"from", u.Role}, {"to", *in.Role}};
      // A move to a role without one of the old role's rights ends the
      // sessions that still carry them.
      auto was = auth.RoleGrants(ctx, q, u.Role), now = auth.RoleGrants(ctx, q, *in.Role);
      if (!was || !now) return Fail((!was ? was : now).error());
      // From a role with {a, b} to one with {b, c} the user loses a, so the sessions end. A move
      // that only adds rights leaves them open. Both lists must be sorted for the search.
      revoke = revoke || std::any_of(was->begin(), was->end(), [&](const std::string& g) {
                 return !std::binary_search(now->begin(), now->end(), g);
               });
    }
    if (in.Active && *in.Active && !u.IsActive) {
      auto guard = auth.SetUserActiveGuarded(ctx, q, u.ID, true);
      if (!guard) return Fail(guard.error());
      changed.push_back("active");
      revoke = true;
    }
    if (hash) {
      if (auto st = auth.SetUserPIN(ctx, q, u.ID, *hash); !st) return Fail(st.error());
      changed.push_back("pin");
      revoke = true;
    }
    // Compared by value, so a directive that repeats the stored data ends here without an audit
    // row. One that carries a PIN never does, since the hash is always written and listed as
    // changed.
    if (changed.empty()) return "user " + username + " already up to date";
    action = "cloud_user_saved";
    answer = "updated user " + username;
  }
  // Comes after the writes, once for whatever combination of changes asked for it. A created user
  // has no sessions yet, so that branch leaves revoke false.
  if (revoke) {
    if (auto st = auth.RevokeUserSessions(ctx, q, in.UserID); !st) return Fail(st.error());
  }
  json details = {{"actor", in.CreatedBy}, {"directive_id", in.DirectiveID}, {"changed", changed}};
  // Adds "from" and "to" after a change of role; otherwise extra is empty and adds nothing.
  details.update(extra);
  auditCloudDirective(ctx, q, "user", in.UserID, action, details);
  std::string joined;
  // Field names only, such as "username,role", so no values and no PIN reach the log here.
  for (const auto& c : changed) joined += (joined.empty() ? "" : ",") + c;
  logging::L().Infof("cloudsync: {} applied to user {} ({})", in.Type, in.UserID, joined);
  return answer;
}

}  // namespace

// An empty function brings auth::HashPIN back, so a test can undo its replacement that way.
void SetPINHasherForTest(PINHasher h) {
  std::lock_guard lock(hasher_mu);
  hasher = std::move(h);
}

namespace {

class peopleDirectives final : public cloudsync::PeopleDirectives {
 public:
  // d is borrowed and must outlive the object, while the key store is shared. The key may be null:
  // directives without a PIN still work, and sealedPINToHash refuses the others.
  peopleDirectives(const pages::Deps* d, std::shared_ptr<directivekey::Store> key) : d_(d), key_(std::move(key)) {}
  Text SaveUser(const Context& c, Q q, const cloudsync::UserDirective& u) override {
    return applyUser(c, *d_, q, key_.get(), u);
  }
  Text SetUserPIN(const Context& c, Q q, const cloudsync::UserDirective& u) override {
    // Refused here because applyUser treats the PIN as optional, yet its set_user_pin branch
    // dereferences the hash.
    if (!u.PINSealed) return Fail(Error("missing pin_sealed"));
    return applyUser(c, *d_, q, key_.get(), u);
  }
  Text DeactivateUser(const Context& c, Q q, const cloudsync::UserDirective& u) override {
    return applyUser(c, *d_, q, key_.get(), u);
  }
  Text SaveRole(const Context& c, Q q, const cloudsync::RoleDirective& r) override { return saveRole(c, *d_, q, r); }
  Text DeleteRole(const Context& c, Q q, const cloudsync::RoleDirective& r) override { return deleteRole(c, *d_, q, r); }
  Result<cloudsync::ImportCustomersResult> ImportCustomers(const Context& c, Q q,
                                                           const cloudsync::ImportCustomersDirective& in) override {
    return ImportCustomerChunk(c, *d_, q, key_.get(), in);
  }

 private:
  const pages::Deps* d_;
  std::shared_ptr<directivekey::Store> key_;
};

}  // namespace

std::shared_ptr<cloudsync::PeopleDirectives> NewPeopleDirectives(const pages::Deps* d,
                                                                 std::shared_ptr<directivekey::Store> key) {
  // The handlers dereference d->Db without a check, so the object must not exist without a
  // database.
  if (!d->Db) return nullptr;
  return std::make_shared<peopleDirectives>(d, std::move(key));
}

}  // namespace cv::clouddirectives
