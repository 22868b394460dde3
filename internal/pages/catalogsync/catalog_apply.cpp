// The main till's side of catalogue submissions made on another till: the
// submission is replayed, as the deciding user, through the handler of the
// one route-table row it matches (never through the whole router, so no
// other route of this till can be reached this way), and the handler's
// answer goes back as data for the other till to relay to its browser. The
// deciding user is proven here, not named: the approving manager by the PIN
// typed for it, the actor by it or by the proof this till handed that till
// at their sign-in there. The audit row names only people proven.

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/storage_error.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/syncstore/apply_keys.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/sync_apply.h"
#include "platform/http/http.h"

namespace cv::pages::catalogsync {

namespace {

using nlohmann::json;

// The route's body policy and the read in catalogApply share this cap, so one change moves both.
constexpr int64_t kCatalogBodyCap = 1024 * 1024;
constexpr size_t kCaptureCap = 4 * 1024 * 1024;

// Replayed catalogue writes from every till run one at a time, each with its
// conflict check.
std::mutex catalog_apply_mu;

// Keeps the handler's answer in memory so that catalogApply can send it on as JSON. Flushing does
// nothing, and file answers and hijacking fail, because no connection stands behind this writer.
class syncCatalogCapture final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status stands: a second one, or one set after the body has begun, changes nothing.
    if (!wrote_) status_ = status;
    wrote_ = true;
  }
  Status Write(std::string_view data) override {
    wrote_ = true;
    if (buf_.size() + data.size() > kCaptureCap) {
      overflow_ = true;
    } else {
      buf_.append(data);
    }
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Status WriteFile(int, int64_t, int64_t) override { return Fail(cv::Error("file answers are not captured")); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return Fail(cv::Error("a captured answer cannot be hijacked")); }
  // Gives 0 until something is written, while status_ itself starts at 200. catalogApply reads the
  // field, so a handler that writes nothing is relayed as 200.
  int status() const override { return wrote_ ? status_ : 0; }

  http::Header header_;
  int status_ = 200;
  bool wrote_ = false;
  bool overflow_ = false;
  std::string buf_;
};

// Accepts a path that has one plain spelling, so that the route table and the router split it
// alike. "/api/categories/cat-1" passes; "/api//categories", "/api/categories/" and
// "/api/x/../categories" do not. A "?" or "#" is refused because the query travels in its own
// field and is appended at the replay.
bool cleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/' || p.find_first_of("?#") != std::string_view::npos) return false;
  if (p.size() > 1 && p.back() == '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  for (std::string_view seg : Split(p.substr(1), '/')) {
    if (seg == "." || seg == "..") return false;
  }
  return true;
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "xx", "xxx", optionally followed by "-" or "_" and 2 to 8 letters or digits.
bool localeTag(std::string_view l) {
  // Counting goes on to a fourth letter so that a longer word fails the next test: "ar" counts 2,
  // "engl" counts 4 and is refused. "zh-Hant" leaves a rest of 4 and passes; "en-" leaves nothing
  // and fails.
  size_t lang = 0;
  while (lang < l.size() && lang < 4 && asciiLetter(l[lang])) ++lang;
  if (lang < 2 || lang > 3) return false;
  if (lang == l.size()) return true;
  if (l[lang] != '-' && l[lang] != '_') return false;
  std::string_view rest = l.substr(lang + 1);
  if (rest.size() < 2 || rest.size() > 8) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return asciiLetter(c) || (c >= '0' && c <= '9'); });
}

// A missing key and a value that is not a string both read as empty, so callers test one case. The
// argument must be a JSON object.
std::string field(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks run from the till to the body, the route, the people, the right and the proof, all before
// the lock is taken. Under the lock come the resend check, the conflict check, the replay, the
// audit row and the remembered answer. When acceptApplyTill gives no till, nothing more is written
// here.
void catalogApply(http::ResponseWriter& w, http::Request& r, const Deps& deps, const auth::Router& router) {
  auto till = acceptApplyTill(w, r, deps, false);
  if (!till) return;
  const Context& ctx = r.context();
  auto body = http::ReadAll(r.body(), kCatalogBodyCap);
  // Parsing is told not to throw. Bad JSON gives a discarded value and an unreadable body gives
  // null; neither is an object, so both end as invalid_body.
  json in = body ? json::parse(*body, nullptr, false) : json();
  // The object test must come first, since value() throws on anything else. A form may be left out
  // or null, which means no fields.
  bool ok = in.is_object() && in.value("method", json()).is_string() && in.value("path", json()).is_string() &&
            (!in.contains("form") || in["form"].is_object() || in["form"].is_null());
  http::Values form;
  if (ok && in.contains("form") && in["form"].is_object()) {
    for (auto it = in["form"].begin(); it != in["form"].end() && ok; ++it) {
      // Every field must be a list of strings: {"name": ["Coffee"]} is taken and {"name":
      // "Coffee"} is refused. After a failure the inner loop gets an empty array, so a value of
      // the wrong kind is not walked.
      if (!it.value().is_array()) ok = false;
      for (const json& v : ok ? it.value() : json::array()) {
        if (!v.is_string()) ok = false;
        else form.Add(it.key(), v.get<std::string>());
      }
    }
  }
  if (!ok) return writeSyncError(w, 400, "invalid_body", "invalid body");
  const std::string method = in["method"], path = in["path"], query = field(in, "query");
  const std::string actor_id(TrimSpace(field(in, "actor_id"))), approver_id(TrimSpace(field(in, "approver_id")));
  const std::string base(TrimSpace(field(in, "base_updated_at")));
  if (!cleanPath(path)) return writeSyncError(w, 400, "invalid_body", "invalid path");
  Resolved match = Resolve(method, path, &form);
  if (!match.found()) return writeSyncError(w, 400, "not_supported_via_sync", "not a catalogue write-through route");
  // The presence of the field is enough; an empty value is refused too.
  if (form.All("image")) return writeSyncError(w, 400, "photo_not_supported", "photos are changed on the main till");

  auto& users = deps.AuthSvc->Repo();
  // A full disk gets its own status and code; other storage errors are logged in detail and
  // answered in general terms.
  auto serverError = [&](std::string_view step, const cv::Error& err) {
    logging::L().Errorf("sync catalog from {}: {}: {}", till->Name, step, err);
    if (db::IsNoSpace(err)) return writeSyncError(w, 507, "storage_full", "the main till's disk is full");
    writeSyncError(w, 500, "server_error", "server error");
  };
  if (actor_id.empty()) return writeSyncError(w, 400, "unknown_actor", "actor_id required");
  auto actor = users.GetUser(ctx, *deps.Db, actor_id);
  if (!actor) return serverError("actor lookup", actor.error());
  if (!*actor) return writeSyncError(w, 400, "unknown_actor", "unknown actor");
  std::optional<identity::UserRow> approver;
  if (!approver_id.empty()) {
    auto found = users.GetUser(ctx, *deps.Db, approver_id);
    if (!found) return serverError("approver lookup", found.error());
    if (!*found) return writeSyncError(w, 400, "unknown_approver", "unknown approver");
    approver = **found;
  }
  // The right, the proof and the user of the replay all go by this one person: the approver when
  // one is named, otherwise the actor. A cashier's edit with a manager's approval is therefore
  // judged by the manager's role.
  const identity::UserRow& decider = approver ? *approver : **actor;
  bool permitted = false;
  // An inactive decider stays unpermitted without a lookup of the role.
  if (decider.IsActive) {
    auto has = users.HasPermission(ctx, *deps.Db, decider.Role, match.route->Permission);
    if (!has) return serverError("permission check", has.error());
    permitted = *has;
  }
  const std::string_view pattern = match.route->Pattern, entity = match.route->Entity;
  if (!permitted) {
    logging::L().Infof("sync catalog: {} by {} ({}) from {} refused — no {} on the main till", pattern, decider.ID,
                       decider.Role, till->Name, match.route->Permission);
    return writeSyncError(w, 403, "forbidden", "actor may not make this change");
  }
  // The decider by the PIN typed for the change, or (the actor) by their
  // sign-in proof; an actor beside an approver counts only when proven too.
  const std::string actor_pin = field(in, "actor_pin"), actor_proof(TrimSpace(field(in, "actor_proof")));
  // An approver can be proven by PIN alone, so the proof argument is left empty for them. The
  // actor may use either.
  auto proven = approver ? personProven(ctx, deps, *till, approver->ID, field(in, "approver_pin"), "")
                         : personProven(ctx, deps, *till, decider.ID, actor_pin, actor_proof);
  if (!proven) return serverError("proof check", proven.error());
  if (!*proven) {
    logging::L().Infof("sync catalog: {} by {} ({}) from {} refused — no proof of the person", pattern, decider.ID,
                       decider.Role, till->Name);
    return writeSyncError(w, 403, "proof_required", "the change needs the person's PIN or sign-in proof");
  }
  // Stays empty unless an active actor beside the approver is proven as well. A failed proof here
  // does not refuse the change; it leaves the actor out of the approval and the audit row.
  std::string asker;
  if (approver) {
    auto actor_proven = (*actor)->IsActive && (!actor_pin.empty() || !actor_proof.empty())
                            ? personProven(ctx, deps, *till, (*actor)->ID, actor_pin, actor_proof)
                            : Result<bool>(false);
    if (!actor_proven) return serverError("proof check", actor_proven.error());
    if (*actor_proven) asker = (*actor)->ID;
  }

  // Held to the end of the function. Released earlier, two submissions with the same base time
  // could both pass the conflict check, or a resend could run before the first answer is
  // remembered.
  std::lock_guard lock(catalog_apply_mu);
  // A key sent with a row that is not a create is ignored.
  const std::string create_key = match.route->Create ? std::string(TrimSpace(field(in, "idempotency_key"))) : "";
  if (!create_key.empty()) {
    // Keys are looked up per till, so equal keys from two tills do not meet. The lookup comes
    // after the right and the proof, which a resend must pass again.
    auto seen = syncstore::ApplyKeysRepo().Find(ctx, *deps.Db, till->ID, create_key);
    if (!seen) return serverError("idempotency check", seen.error());
    if (*seen) {
      logging::L().Infof("sync catalog: {} from {} sent again — the first answer given", pattern, till->Name);
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader((*seen)->Status);
      w.Write((*seen)->Body).Ignore("the client hung up; there is no one left to answer");
      return;
    }
  }
  catalog::CatalogRepo catalog;
  // Without a base time there is nothing to compare, and the change goes through unchecked.
  if (match.route->Stamped && !match.key.empty() && !base.empty()) {
    auto now = catalog.CatalogUpdatedAt(ctx, *deps.Db, entity, match.key);
    if (!now) return serverError("conflict check", now.error());
    // The times are compared as text, so a base must come back exactly as it was given out. A
    // record with no time passes.
    if (*now && **now != base) {
      logging::L().Infof("sync catalog: {} {} from {} refused — changed on the main till since the editor loaded it",
                         entity, match.key, till->Name);
      return writeSyncError(w, 409, "conflict", "the record changed on the main till");
    }
  }

  // The handler of the row itself: the router answers which handler serves
  // the path, and it must be the row's own pattern.
  http::ServeMux::Route served = router.Lookup(method, path);
  // The right was checked for the matched row. A handler registered under another pattern would
  // run under a right that was not checked for it, so the patterns must be equal.
  if (served.status != 200 || !served.handler || served.pattern != pattern) {
    return writeSyncError(w, 400, "not_supported_via_sync", "not a catalogue write-through route");
  }
  auto replay = http::Request::New(method, query.empty() ? path : path + "?" + query, form.Encode());
  if (!replay) return writeSyncError(w, 400, "invalid_body", "invalid path");
  http::Request& q = **replay;
  q.header().Set("Content-Type", "application/x-www-form-urlencoded");
  if (in.contains("headers") && in["headers"].is_object()) {
    // Headers outside the list are dropped, so a Cookie sent among them does not reach the
    // handler.
    for (std::string_view h : kHtmxRequestHeaders) {
      std::string v(TrimSpace(field(in["headers"], std::string(h).c_str())));
      if (!v.empty()) q.header().Set(h, v);
    }
  }
  // The tag becomes part of a cookie, so text of another shape, such as one with a semicolon, is
  // left out and no locale is set.
  if (std::string locale = field(in, "locale"); localeTag(locale)) {
    q.header().Set("Cookie", std::string(l10n::kLocaleCookie) + "=" + l10n::LocaleOverrideValue(locale));
  }
  // The handler is called directly, so the values the lookup bound are copied over for its
  // PathValue calls.
  for (const auto& [k, v] : served.values) q.SetPathValue(k, v);
  q.SetContext(ctx);
  auth::WithUser(q, auth::User{.ID = decider.ID, .Username = decider.Username, .DisplayName = decider.DisplayName,
                               .Role = decider.Role});
  // The approving manager's PIN was checked above; a step-up of the handler
  // takes it, for the operator who asked when they are proven too.
  if (approver) {
    // With no proven asker the approver stands as the actor too, so a person who was merely named
    // is not recorded as having asked.
    withTillApproval(q, tillApproval{.ApproverID = approver->ID, .ActorID = asker.empty() ? approver->ID : asker});
  }
  syncCatalogCapture cap;
  (*served.handler)(cap, q);
  if (cap.overflow_) return serverError("answer", cv::Error("handler answer too large"));

  json answer{{"status", cap.status_}, {"body", cap.buf_}};
  json headers = json::object();
  for (std::string_view h : kAnswerHeaders) {
    if (std::string_view v = cap.header_.Get(h); !v.empty()) headers[std::string(h)] = v;
  }
  if (!headers.empty()) answer["headers"] = headers;
  if (!entity.empty()) answer["entity"] = entity;
  if (!match.key.empty()) answer["entity_id"] = match.key;
  // Redirects count as applied, so a 303 goes on to the audit. A 422 is relayed inside a
  // successful answer, with no audit row and no remembered key, so the same create can be sent
  // again.
  if (cap.status_ < 200 || cap.status_ > 399) {
    logging::L().Infof("sync catalog: {} from {} answered {} by the handler — relayed, not applied", pattern,
                       till->Name, cap.status_);
    return writeSyncData(w, answer);
  }
  // The time is read after the handler ran, so the other till learns the base for its next edit.
  // If the read fails the field is left out.
  if (!match.key.empty()) {
    if (auto at = catalog.CatalogUpdatedAt(ctx, *deps.Db, entity, match.key); at && *at) answer["updated_at"] = **at;
  }
  // A row without a key is audited under its kind, such as "category".
  std::string id = match.key.empty() ? std::string(entity) : match.key;
  // The change is already made by now, so a failed audit is logged and the answer still goes out.
  if (auto st = audit::AuditRepo().InsertAuditElevated(
          ctx, *deps.Db,
          {.ActorID = decider.ID, .EntityType = "catalog", .EntityID = id, .Action = "catalog_changed_via_till",
           .CreatedAt = FormatRFC3339Local(clock::Now())},
          asker,
          json{{"via", "till-sync"}, {"till", till->Name}, {"till_id", till->ID}, {"entity", entity},
               {"entity_id", match.key}, {"route", pattern}});
      !st) {
    logging::L().Errorf("sync catalog: audit of {} {} from {} failed: {}", entity, id, till->Name, st.error());
  }
  static const std::vector<std::string> kAdmin{"admin"};
  deps.NudgeLink(kAdmin);
  logging::L().Infof("sync catalog: {} ({} {}) applied from {} by {}", pattern, entity, match.key, till->Name,
                     decider.ID);
  // The whole envelope is stored, because a resend writes it out unchanged and the other till
  // looks for "data" in it.
  if (!create_key.empty()) {
    std::string envelope = json{{"data", answer}, {"error", nullptr}}.dump();
    if (auto st = syncstore::ApplyKeysRepo().Remember(ctx, *deps.Db, till->ID, create_key, {200, envelope}); !st) {
      logging::L().Warnf("sync catalog: {} from {}: remember idempotency key: {}", pattern, till->Name, st.error());
    }
  }
  writeSyncData(w, answer);
}

}  // namespace

// The handler keeps pointers to both arguments, so they must outlive the route. It looks handlers
// up at request time, so routes registered after this one are found too.
void registerSyncCatalog(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/sync/catalog/apply",
      [d = &deps, rt = &router](http::ResponseWriter& w, http::Request& r) { catalogApply(w, r, *d, *rt); },
      auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kCatalogBodyCap});
}

}  // namespace cv::pages::catalogsync
