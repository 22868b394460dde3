/*
 * Both ends of a change sent from one till to its main till. The receiving side authenticates the
 * sender and answers in a {"data", "error"} envelope; the sending side posts with its bearer,
 * reports whether the main till answered, and sorts failures into those that never arrived and
 * those that may have.
 */
#include "internal/pages/sync_apply.h"

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/lantls/peer_transport.h"
#include "internal/netaccess/netaccess.h"
#include "internal/pages/deps.h"
#include "internal/pages/main_till_contact.h"
#include "internal/pages/page_response.h"
#include "internal/pages/sync_auth.h"
#include "platform/http/http.h"

namespace cv::pages {

void writeSyncData(http::ResponseWriter& w, const nlohmann::json& data) {
  writeJSON(w, 200, nlohmann::json{{"data", data}, {"error", nullptr}});
}

void writeSyncError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeJSON(w, status, nlohmann::json{{"data", nullptr}, {"error", {{"code", code}, {"message", message}}}});
}

// Here "error" is a bare text, so mainTillRefusalCode finds no code in it.
void writeSyncRefusal(http::ResponseWriter& w, int status, std::string_view text) {
  writeJSON(w, status, nlohmann::json{{"data", nullptr}, {"error", text}});
}

void writeSyncStoreError(http::ResponseWriter& w, const Error& err) {
  if (db::IsNoSpace(err)) return writeSyncRefusal(w, 507, "storage full");
  writeSyncRefusal(w, 500, "server error");
}

// The checks run in order: who the till is, its TLS, its role, then whether this till is itself a
// follower. An empty result means the caller must stop.
std::optional<fleet::TillRow> acceptApplyTill(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                              bool satellites) {
  syncAuth who = syncTill(w, r, TillsRepo(), *deps.Db);
  switch (who.refusal) {
    case peerRefusal::kNone:
      break;
    case peerRefusal::kPlainClosed:
      return std::nullopt;
    case peerRefusal::kStoreFailed:
      w.header().Set("Retry-After", "5");
      writeSyncError(w, 503, "server_error", "server error");
      return std::nullopt;
    case peerRefusal::kUnauthorized:
    case peerRefusal::kLockedOut:
      writeSyncError(w, 401, "unauthorized", "unauthorized");
      return std::nullopt;
  }
  // The change rests on the sending till's word for who made it: only a
  // pinned connection proves the sender is the till it says.
  if (!r.tls()) {
    writeSyncError(w, 403, "tls_required", "pinned TLS required");
    return std::nullopt;
  }
  // An additional till passes; a satellite passes only where the caller allows satellites.
  if (who.till.Role != "additional" && !(satellites && who.till.Role == "satellite")) {
    writeSyncError(w, 403, "forbidden", "this till may not make this change");
    return std::nullopt;
  }
  if (!deps.SyncPrimaryURL(r.context()).empty()) {
    writeSyncError(w, 409, "replica", "this till follows a main till");
    return std::nullopt;
  }
  return std::move(who.till);
}

const Error ErrNoSyncTarget("this till has no sync bearer for its main till yet");

// True means the main till cannot have acted on the request. Other errors, such as a timeout, give
// false, because the change may already have been made there.
bool mainTillNeverGotIt(const Error& e) {
  for (const Error* never : {&ErrNoSyncTarget, &netaccess::ErrConnectionRefused, &netaccess::ErrDNS,
                             &netaccess::ErrNetworkUnreachable, &netaccess::ErrHostUnreachable, &netaccess::ErrTLS,
                             &netaccess::ErrBadRequest, &netaccess::ErrOutboundDisabled}) {
    if (Is(e, *never)) return true;
  }
  return false;
}

Result<mainTillAnswer> postToMainTill(const Context& ctx, const Deps& deps, std::string_view path, std::string body,
                                      std::chrono::nanoseconds timeout) {
  return callMainTill(ctx, deps, "POST", path, std::move(body), timeout);
}

Result<mainTillAnswer> callMainTill(const Context& ctx, const Deps& deps, std::string_view method,
                                    std::string_view path, std::string body, std::chrono::nanoseconds timeout,
                                    std::string_view content_type) {
  auto target = deps.SyncTarget(ctx);
  // Returns before reportMainExchange, so a missing target is not reported as a failed contact.
  if (!target) return Fail(ErrNoSyncTarget);
  netaccess::Request out{.method = std::string(method),
                         .url = target->url + std::string(path),
                         .headers = {{"Authorization", "Bearer " + target->bearer}}};
  if (method != "GET") {
    out.headers.push_back({"Content-Type", std::string(content_type)});
    // The length is read before the body is moved away on the next line; afterwards its size is
    // unspecified.
    out.content_length = static_cast<int64_t>(body.size());
    out.body = netaccess::StringBody(std::move(body));
  }
  auto resp = lantls::NewPeerClient(timeout).Do(ctx, out);
  // An answer with any status counts as contact, a 500 included; only a call without an answer is
  // reported as failed.
  reportMainExchange(ctx, deps, resp.has_value(), resp ? std::string() : resp.error().message());
  if (!resp) return Fail(resp.error());
  return mainTillAnswer{resp->status, std::move(resp->body)};
}

std::string mainTillRefusalCode(int status, const nlohmann::json& env) {
  // A 5xx gives no code even when its body has one, as with the 503 "server_error" above, so it
  // does not read as a refusal.
  if (status >= 500 || !env.is_object()) return {};
  auto it = env.find("error");
  if (it == env.end() || !it->is_object()) return {};
  auto code = it->find("code");
  return code != it->end() && code->is_string() ? code->get<std::string>() : std::string();
}

}  // namespace cv::pages
