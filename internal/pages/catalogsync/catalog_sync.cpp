/*
 * Sends catalogue changes made on this till to its main till and writes the main till's answer to
 * the browser, as if the change had been made here. ForwardElevated reads the submission, has
 * Resolve find its row in the route table and the record's key, and passes the encoded request to
 * applyOnMain, which gives back an answer or an Error that knows its status and message. A store
 * shared by all requests follows the times of this till's own saves: it is asked for the base time
 * before sending and told the new time after a success.
 */
#include "internal/pages/catalogsync/catalog_sync.h"

#include <atomic>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "internal/auth/middleware.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/lantls/peer_transport.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/errors.h"
#include "internal/pages/json_text.h"
#include "internal/pages/main_till_contact.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::pages::catalogsync {

namespace {

// Each row gives the pattern, the kind of record, where its key is found, whether its change time
// is checked, the right it needs and whether it creates a record; values left off the end take the
// defaults of Route. A key source of "path:id" names a placeholder, "form:item_id,itemId" names
// fields tried in that order, and "-" means no key.
constexpr Route kSyncRoutes[] = {
    {"POST /api/catalog/item", "item", "-", false, "catalog_management", true},
    {"POST /api/catalog/item/update", "item", "form:id", true},
    {"POST /api/catalog/item/deactivate", "item", "form:id", false},
    {"POST /api/catalog/item-cost", "item", "form:panelItem", true},
    {"POST /api/catalog/item-lead-time", "item", "form:panelItem", true},
    {"POST /api/catalog/item-reorder-level", "item", "form:panelItem", true},
    {"POST /api/catalog/variant", "variant", "form:id", true},
    {"POST /api/catalog/variant/deactivate", "variant", "form:id", false},
    {"POST /api/catalog/barcode", "item", "form:itemId,panelItem", false},
    {"POST /api/catalog/barcode/delete", "item", "form:panelItem", false},
    {"POST /api/catalog/modifier-group", "modifier_group", "form:id", true},
    {"POST /api/catalog/modifier-option", "modifier_group", "form:groupId", false},
    {"POST /api/catalog/modifier-group/attach", "modifier_group", "form:groupId", false},
    {"POST /api/catalog/modifier-group/detach", "modifier_group", "form:groupId", false},
    {"POST /api/catalog/modifier-group/delete", "modifier_group", "form:groupId", false},
    {"POST /api/catalog/modifier-group/attach-category", "modifier_group", "form:groupId", false},
    {"POST /api/catalog/modifier-group/detach-category", "modifier_group", "form:groupId", false},
    {"POST /api/categories", "category", "-", false, "catalog_management", true},
    {"POST /api/categories/reorder", "category", "-", false},
    {"POST /api/categories/{id}", "category", "path:id", true},
    {"POST /api/categories/{id}/active", "category", "path:id", false},
    {"POST /api/designer/categories", "category", "-", false, "catalog_management", true},
    {"POST /api/designer/categories/reorder", "category", "-", false},
    {"POST /api/designer/categories/{id}", "category", "path:id", true},
    {"POST /api/designer/categories/{id}/active", "category", "path:id", false},
    {"POST /api/buttons/reorder", "button", "-", false},
    {"POST /api/buttons/recategorize", "item", "form:item_id,itemId", false},
    {"POST /api/buttons/add", "item_button", "form:itemId,item_id", true},
    {"POST /api/buttons/remove", "button", "form:code", false},
    {"POST /api/buttons/hide", "item", "form:item_id,itemId", false},
    {"POST /api/buttons/unhide", "item", "form:item_id,itemId", false},
    {"POST /api/buttons/unhide-all", "item", "-", false},
    {"POST /api/buttons/remove-from-grid", "item", "form:item_id,itemId", false},
    {"POST /api/buttons/delete-item", "item", "form:item_id,itemId", false},
    // Promotion codes belong to the whole shop, and to whoever may change settings.
    {"POST /api/promotions", "promotion", "-", false, "settings", true},
    {"POST /api/promotions/{code}/edit", "promotion", "path:code", false, "settings"},
    {"POST /api/promotions/{code}/active", "promotion", "path:code", false, "settings"},
    // Customers and old items are shop data too: a data manager's acts, each approved by a manager's PIN.
    {"POST /api/data/customers/erase", "customer", "form:id", false, "data_management"},
    {"POST /api/data/cleanup-catalog", "item", "-", false, "data_management"},
    // The sample set (items, customers, promotion codes) removed or kept as the shop's own.
    {"POST /api/settings/remove-demo-catalogue", "demo_data", "-", false, "settings"},
    {"POST /api/settings/demo-item/{id}/remove", "item", "path:id", false, "settings"},
    {"POST /api/settings/demo-item/{id}/keep", "item", "path:id", false, "settings"},
    {"POST /api/settings/demo-promo/{code}/remove", "promotion", "path:code", false, "settings"},
    {"POST /api/settings/demo-promo/{code}/keep", "promotion", "path:code", false, "settings"},
};
// Adding or removing a row stops the build until this number is changed too.
static_assert(std::size(kSyncRoutes) == 44);

constexpr int64_t kSyncBodyLimit = 12 * 1024 * 1024;
constexpr int64_t kMultipartMemory = 1024 * 1024;
constexpr auto kApplyTimeout = std::chrono::milliseconds(5000);
// Zero means that no override is set.
std::atomic<int64_t> apply_timeout_override_ms{0};
constexpr auto kStampLife = std::chrono::seconds(600);
constexpr size_t kMaxStamps = 512;
// Bounds the superseded times kept for one record; the oldest go first.
constexpr size_t kMaxPast = 16;

}  // namespace

// Both sides use this list: the sending till copies these headers from the browser's request, and
// the main till takes no others into the replay.
const std::string_view kHtmxRequestHeaders[6] = {"HX-Request",      "HX-Target",     "HX-Trigger",
                                                    "HX-Trigger-Name", "HX-Current-URL", "HX-Boosted"};
// The main till collects these from the handler's answer and this till sets them on its own. A
// header not listed, such as Set-Cookie, is dropped on both sides.
const std::string_view kAnswerHeaders[13] = {
    "Content-Type", "Location",   "HX-Trigger",  "HX-Trigger-After-Swap", "HX-Trigger-After-Settle",
    "HX-Redirect",  "HX-Refresh", "HX-Location", "HX-Reswap",             "HX-Retarget",
    "HX-Reselect",  "HX-Push-Url", "HX-Replace-Url"};

namespace {

// Whether the row matches; binds its placeholders into bound.
bool matchPattern(std::string_view pattern, std::string_view method, const std::vector<std::string_view>& segs,
                  std::vector<std::pair<std::string_view, std::string_view>>& bound) {
  // The method is compared exactly, and the segment counts must agree, so a placeholder stands for
  // exactly one segment. "POST /api/categories/{id}" matches /api/categories/cat-1 and binds id to
  // cat-1.
  size_t space = pattern.find(' ');
  if (space == std::string_view::npos || pattern.substr(0, space) != method) return false;
  auto want = Split(pattern.substr(space + 1), '/');
  if (want.size() != segs.size()) return false;
  // The caller reuses one vector for all rows, so what an earlier row bound must go. After a false
  // result the contents mean nothing.
  bound.clear();
  for (size_t i = 0; i < want.size(); ++i) {
    std::string_view p = want[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      // An empty segment is no value, so "/api/categories/" does not match the row with {id}.
      if (segs[i].empty()) return false;
      // Both views point into the row's pattern and the caller's path and are valid only as long
      // as those are.
      bound.emplace_back(p.substr(1, p.size() - 2), segs[i]);
    } else if (p != segs[i]) {
      return false;
    }
  }
  return true;
}

// Gives the first field whose first value is not blank, trimmed. With "item_id,itemId", a blank
// item_id falls through to itemId. No form, or no filled field, gives an empty key.
std::string formKey(std::string_view fields, const http::Values* form) {
  if (!form) return {};
  for (std::string_view name : Split(fields, ',')) {
    const auto* all = form->All(name);
    if (!all || all->empty()) continue;
    std::string_view v = TrimSpace(all->front());
    if (!v.empty()) return std::string(v);
  }
  return {};
}

std::string describeAnswer(const ApplyAnswer& a) {
  if (a.EntityID.empty()) return fmt::format("status {}", a.Status);
  return fmt::format("status {}, {} {}", a.Status, a.Entity, a.EntityID);
}

// Values that are not strings are skipped, and anything but an object gives an empty map.
std::map<std::string, std::string> stringMap(const nlohmann::json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Refuses data that is not an object or whose status is not a whole number from 0 to 999. A
// missing status keeps the field's default, and ForwardElevated takes 0 as 200.
std::optional<ApplyAnswer> decodeAnswer(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  ApplyAnswer a;
  if (auto it = data.find("status"); it != data.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    int64_t s = it->get<int64_t>();
    // Tested before the cast, so a large number cannot turn into a plausible status when it is
    // narrowed.
    if (s < 0 || s > 999) return std::nullopt;
    a.Status = static_cast<int>(s);
  }
  if (auto it = data.find("headers"); it != data.end()) a.Headers = stringMap(*it);
  a.Body = jsonText(data, "body");
  a.Entity = jsonText(data, "entity");
  a.EntityID = jsonText(data, "entity_id");
  a.UpdatedAt = jsonText(data, "updated_at");
  return a;
}

// The zero bytes keep the parts apart; without them "ab" with "c" and "a" with "bc" would share
// one key.
std::string stampKey(std::string_view main, std::string_view entity, std::string_view id) {
  std::string k(main);
  k.push_back('\0');
  k.append(entity);
  k.push_back('\0');
  k.append(id);
  return k;
}

}  // namespace

// The override is a single number with no other data tied to it, so relaxed ordering is enough.
std::chrono::milliseconds ApplyTimeout() {
  int64_t ms = apply_timeout_override_ms.load(std::memory_order_relaxed);
  return ms > 0 ? std::chrono::milliseconds(ms) : kApplyTimeout;
}

void SetApplyTimeoutForTest(std::chrono::milliseconds timeout) {
  apply_timeout_override_ms.store(timeout.count(), std::memory_order_relaxed);
}

std::span<const Route> Routes() { return kSyncRoutes; }

// Finds the row for a method and path and the key of the record it changes. Both tills use it, so
// they agree on the row. With no match the result has no route; a match may still have an empty
// key.
Resolved Resolve(std::string_view method, std::string_view path, const http::Values* form) {
  auto segs = Split(path, '/');
  const Route* winner = nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> bound, winner_bound;
  // The path /api/categories/reorder fits both its own row and the one with {id}. The literal row
  // binds nothing and wins; otherwise "reorder" would be taken for a record's id.
  for (const Route& row : kSyncRoutes) {
    if (!matchPattern(row.Pattern, method, segs, bound)) continue;
    // A literal row beats a placeholder row, whatever their order.
    if (!winner || (!winner_bound.empty() && bound.empty())) {
      winner = &row;
      winner_bound = bound;
    }
  }
  Resolved out;
  if (!winner) return out;
  out.route = winner;
  std::string_view src = winner->KeySource;
  if (src.starts_with("path:")) {
    for (const auto& [name, value] : winner_bound) {
      if (name == src.substr(5)) out.key = std::string(value);
    }
  } else if (src.starts_with("form:")) {
    out.key = formKey(src.substr(5), form);
  }
  return out;
}

std::string Error::Text() const {
  return Code.empty() ? std::string("main till unreachable") : "main till refused the change: " + Code;
}

// An empty code means that there was no usable answer, and it gets the unreachable text. Codes
// without a text of their own share the general refusal.
std::string_view Error::MessageKey() const {
  if (Code.empty()) return "catalog.sync.main_till_unreachable";
  if (Code == "conflict") return "catalog.sync.conflict";
  if (Code == "forbidden") return "common.error.manager_or_admin_required";
  if (Code == "photo_not_supported") return "catalog.sync.photo_main_till_only";
  if (Code == "proof_required") return "catalog.sync.proof_required";
  return "catalog.sync.main_till_refused";
}

// A main till that gave no usable answer is 502, a missing right or proof is 403, and other
// refusals are 409.
int Error::HTTPStatus() const {
  if (Code.empty()) return 502;
  if (Code == "forbidden" || Code == "proof_required") return 403;
  return 409;
}

namespace {

// Hashes what makes two creates the same: method, path, query, form and actor. A resend therefore
// gets the same key without the browser holding one. The approver, headers and locale are left
// out, so a difference in them does not make another record. JSON objects keep their keys sorted,
// so the text is stable.
std::string createKey(const ApplyRequest& req) {
  std::string text = nlohmann::json{{"method", req.Method}, {"path", req.Path}, {"query", req.Query},
                                    {"form", req.Form}, {"actor", req.ActorID}}
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "catalog-create:" + SHA256Hex(text);
}

}  // namespace

// Writes the message that catalogApply reads. Empty optional fields are left out, which the other
// side reads as empty. The form is an object even when it has no fields, and bytes that are not
// valid UTF-8 are replaced, since dump would otherwise throw on them.
std::string EncodeApplyRequest(const ApplyRequest& req) {
  nlohmann::json j{{"method", req.Method}, {"path", req.Path}, {"form", nlohmann::json::object()},
                   {"actor_id", req.ActorID}};
  if (!req.Query.empty()) j["query"] = req.Query;
  for (const auto& [k, v] : req.Form) j["form"][k] = v;
  if (!req.Headers.empty()) j["headers"] = req.Headers;
  if (!req.Locale.empty()) j["locale"] = req.Locale;
  if (!req.BaseUpdatedAt.empty()) j["base_updated_at"] = req.BaseUpdatedAt;
  if (!req.ApproverID.empty()) j["approver_id"] = req.ApproverID;
  if (!req.ApproverPIN.empty()) j["approver_pin"] = req.ApproverPIN;
  if (!req.ActorProof.empty()) j["actor_proof"] = req.ActorProof;
  if (!req.IdempotencyKey.empty()) j["idempotency_key"] = req.IdempotencyKey;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PlainRefuser(http::ResponseWriter& w, http::Request& r, int status, std::string_view key) {
  LocalizedError(w, r, status, key);
}

// Makes one attempt, with no retry. An Error without a code covers a missing target, a failed
// exchange, an unusable body and a server error; a refusal by the main till carries its code.
std::expected<ApplyAnswer, Error> applyOnMain(const Context& ctx, const Deps& deps, const ApplyRequest& req) {
  std::string label = req.Method + " " + req.Path;
  auto target = deps.SyncTarget(ctx);
  if (!target) {
    logging::L().Infof("catalog sync: {} refused — this till has no sync bearer for its main till yet", label);
    return std::unexpected(Error{});
  }
  netaccess::Request out{.method = "POST",
                         .url = target->url + "/api/sync/catalog/apply",
                         .headers = {{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer " + target->bearer}}};
  std::string body = EncodeApplyRequest(req);
  // The length must be taken before the body is moved away on the next line.
  out.content_length = static_cast<int64_t>(body.size());
  out.body = netaccess::StringBody(std::move(body));
  auto resp = lantls::NewPeerClient(ApplyTimeout()).Do(ctx, out);
  // Reported before the result is judged, and an HTTP answer of any status counts as contact.
  reportMainExchange(ctx, deps, resp.has_value(), resp ? std::string() : resp.error().message());
  if (!resp) {
    logging::L().Infof("catalog sync: main till unreachable on {} ({}) — change refused", label, resp.error());
    return std::unexpected(Error{});
  }
  auto env = nlohmann::json::parse(resp->body, nullptr, false);
  bool decoded = !env.is_discarded() && env.is_object();
  // A 200 means that the main till ran the handler or repeated a remembered answer. The handler's
  // own refusal, such as 422, lies inside the data and comes back as an answer, not as an Error.
  if (resp->status == 200) {
    std::optional<ApplyAnswer> answer;
    if (decoded) {
      if (auto it = env.find("data"); it != env.end() && !it->is_null()) answer = decodeAnswer(*it);
    }
    if (!answer) {
      logging::L().Infof("catalog sync: unusable main-till answer on {} — change refused", label);
      return std::unexpected(Error{});
    }
    logging::L().Infof("catalog sync: {} applied on the main till ({})", label, describeAnswer(*answer));
    return *answer;
  }
  Error err{.Status = resp->status};
  // From 500 up the code is not read, so it stays empty and the user sees the unreachable message
  // with 502.
  if (decoded && resp->status < 500) {
    if (auto it = env.find("error"); it != env.end() && it->is_object()) err.Code = jsonText(*it, "code");
  }
  logging::L().Infof("catalog sync: main till answered {} {} on {} (code {}) — change refused", resp->status,
                     http::StatusText(resp->status), label, Quote(err.Code));
  return std::unexpected(err);
}

// False means that this till has no main till: nothing has been read or written, and the request
// is still the caller's to handle. True means that the response has been written, be it an answer
// or a refusal, and the caller must not write again.
bool ForwardElevated(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view approver_id,
                     const Refuser& refuser) {
  const Context& ctx = r.context();
  std::string main = deps.SyncPrimaryURL(ctx);
  if (main.empty()) return false;
  // Returns true so that each refusal can end the function in one statement.
  auto refuse = [&](int status, std::string_view key) {
    if (refuser) {
      refuser(w, r, status, key);
    } else {
      PlainRefuser(w, r, status, key);
    }
    return true;
  };

  const http::Values* fields = nullptr;
  if (r.header().Get("Content-Type").starts_with("multipart/form-data")) {
    // A body can be read once, so a form that was parsed before the call is used as it is.
    // Otherwise the limit must be set before parsing starts.
    if (!r.multipart_form()) {
      r.LimitBody(kSyncBodyLimit);
      if (!r.ParseMultipartForm(kMultipartMemory)) return refuse(400, "catalog.sync.main_till_refused");
    }
    const http::MultipartForm* mf = r.multipart_form();
    if (!mf) return refuse(400, "catalog.sync.main_till_refused");
    for (const auto& [name, files] : mf->file) {
      // A file input left empty arrives as a part of size 0 and is let through. File parts are not
      // among the copied values, so such an input does not reach the main till as a field.
      for (const auto& f : files) {
        // Photos change on the main till only: they do not fit the message.
        if (f.size > 0) return refuse(409, "catalog.sync.photo_main_till_only");
      }
    }
    fields = &mf->value;
  } else {
    r.LimitBody(kSyncBodyLimit);
    if (!r.ParseForm()) return refuse(400, "catalog.sync.main_till_refused");
    fields = &r.post_form();
  }
  // A copy, so that removing the PIN below leaves the request's own form as it was.
  http::Values form;
  for (const auto& [k, v] : fields->map()) form.map()[k] = v;
  // The approving manager's PIN goes to the main till as their proof, never
  // as a field of the replayed form.
  const std::string approver_pin = approver_id.empty() ? std::string() : std::string(form.Get("override_pin"));
  // Removed after it has been read, and also when there is no approver, in which case the PIN is
  // not sent at all.
  form.Del("override_pin");

  Resolved match = Resolve(r.method(), r.path(), &form);
  if (!match.found()) {
    logging::L().Errorf("catalog sync: {} {} is not a write-through route — change refused", r.method(), r.path());
    return refuse(409, "catalog.sync.main_till_refused");
  }

  ApplyRequest req{.Method = r.method(), .Path = r.path(), .Query = r.raw_query()};
  for (const auto& [k, v] : form.map()) req.Form[k] = v;
  for (std::string_view h : kHtmxRequestHeaders) {
    // Copied when present, even if empty; the main till then skips the empty ones.
    if (r.header().Has(h)) req.Headers[std::string(h)] = std::string(r.header().Get(h));
  }
  req.Locale = l10n::RequestLocale(r);
  req.ActorID = auth::UserID(r);
  // The main till checks the people again itself: the approver by the PIN
  // typed here, the actor by the proof it handed this till at their sign-in.
  req.ApproverID = std::string(approver_id);
  req.ApproverPIN = approver_pin;
  req.ActorProof = personProofOf(deps, req.ActorID);
  if (match.route->Create) req.IdempotencyKey = createKey(req);

  std::string entity(match.route->Entity);
  if (match.route->Stamped && !match.key.empty()) {
    std::string stamp(TrimSpace(form.Get("base_updated_at")));
    // A page that sent no time falls back to the time in this till's own copy of the record. If
    // that is missing too, the stamp stays empty and the main till makes no conflict check.
    if (stamp.empty() && deps.Db) {
      if (auto local = catalog::CatalogRepo().CatalogUpdatedAt(ctx, *deps.Db, entity, match.key); local && *local) {
        stamp = **local;
      }
    }
    // The store may replace the stamp with a newer one when this till itself made the save in
    // between.
    req.BaseUpdatedAt = stampStore().base(main, entity, match.key, stamp);
  }

  auto answer = applyOnMain(ctx, deps, req);
  if (!answer) return refuse(answer.error().HTTPStatus(), answer.error().MessageKey());
  int status = answer->Status == 0 ? 200 : answer->Status;
  // A time is remembered after a success for the very record that was sent. An answer about
  // another id would tie its time to the wrong entry.
  if (match.route->Stamped && !match.key.empty() && status < 400 && answer->EntityID == match.key &&
      !answer->UpdatedAt.empty()) {
    stampStore().remember(main, entity, match.key, req.BaseUpdatedAt, answer->UpdatedAt);
  }
  // Headers must be set before WriteHeader sends them.
  for (std::string_view h : kAnswerHeaders) {
    if (auto it = answer->Headers.find(std::string(h)); it != answer->Headers.end()) {
      w.header().Set(http::CanonicalHeaderKey(h), it->second);
    }
  }
  w.WriteHeader(status);
  w.Write(answer->Body).Ignore("the client hung up; there is no one left to answer");
  return true;
}

bool Forward(http::ResponseWriter& w, http::Request& r, const Deps& deps, const Refuser& refuser) {
  return ForwardElevated(w, r, deps, "", refuser);
}

// Keeps a page from conflicting with this till's own earlier save. A page loaded at 10:00 saves
// and the main till answers 11:00; its next save still says 10:00, which is in the past list, so
// 11:00 is sent. If someone else saved at 12:00 meanwhile, 11:00 still differs and the conflict is
// found.
std::string savedStamps::base(std::string_view main, std::string_view entity, std::string_view id,
                              std::string_view stamp) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(stampKey(main, entity, id));
  // An unknown record, an empty stamp or an entry older than its life gives the stamp back
  // unchanged.
  if (it == entries_.end() || stamp.empty() || clock::Now() - it->second.at > kStampLife) return std::string(stamp);
  for (const auto& p : it->second.past) {
    if (p == stamp) return it->second.latest;
  }
  // Set when a save went out without a base time, so there is no exact time to list as past. Any
  // stamp earlier than the latest then counts as superseded; one that cannot be parsed is sent as
  // it is.
  if (it->second.older_superseded) {
    // Compared as times: the stamps' texts may differ in their fraction.
    auto given = ParseRFC3339(stamp), latest = ParseRFC3339(it->second.latest);
    if (given && latest && given->time < latest->time) return it->second.latest;
  }
  return std::string(stamp);
}

// Records that a save based on one time was answered with another. The past list holds the times
// this till has itself replaced in an unbroken chain.
void savedStamps::remember(std::string_view main, std::string_view entity, std::string_view id,
                           std::string_view sent, std::string_view answered) {
  std::lock_guard lock(mu_);
  Time now = clock::Now();
  std::string key = stampKey(main, entity, id);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Room is made before the insert, so the store does not grow past its limit.
    evict(now);
    it = entries_.emplace(key, savedStamp{}).first;
  } else if (sent.empty() || it->second.latest != sent || now - it->second.at > kStampLife) {
    // The chain is broken when the time sent is not the latest one known here, since someone else
    // saved in between. With latest 11:00, a save sent with 12:00 clears the list, so a page still
    // at 10:00 meets the conflict it should. Extending the old list would hide the other person's
    // change.
    it->second = savedStamp{};
  }
  auto& e = it->second;
  if (sent.empty()) {
    e.older_superseded = true;
  } else {
    e.past.emplace_back(sent);
  }
  if (e.past.size() > kMaxPast) e.past.erase(e.past.begin(), e.past.end() - kMaxPast);
  e.latest = std::string(answered);
  // Each save renews the entry's life.
  e.at = now;
}

size_t savedStamps::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Drops expired entries first and, if the store is still full, the one saved longest ago. The
// caller must hold the lock, which is not taken again here.
void savedStamps::evict(Time now) {
  if (entries_.size() < kMaxStamps) return;
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.at > kStampLife; });
  if (entries_.size() < kMaxStamps) return;
  // The store is full at this point, so there is at least one entry to start from.
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.at < oldest->second.at) oldest = it;
  }
  entries_.erase(oldest);
}

// One store for the whole process, built at the first call; the language makes that construction
// happen once even when threads race.
savedStamps& stampStore() {
  static savedStamps store;
  return store;
}

}  // namespace cv::pages::catalogsync
