#pragma once
// What every apply route of the main till shares: which till may send the
// change (a till of this fleet over pinned TLS, of the roles the route takes,
// to a till that follows no main till itself) and the one answer form
// {"data": ..., "error": {"code", "message"}}, the unused key null.

#include <nlohmann/json_fwd.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

#include "internal/fleet/tills_repo.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

void writeSyncData(http::ResponseWriter& w, const nlohmann::json& data);
void writeSyncError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);
// The short form of the held-sale, table and voucher routes: "error" a text.
void writeSyncRefusal(http::ResponseWriter& w, int status, std::string_view text);
// That form for a store that failed (the caller logged why): 507 "storage
// full" when the disk is full, else 500 "server error". The sending till
// tries again later either way; the status tells which it was.
void writeSyncStoreError(http::ResponseWriter& w, const Error& err);

// The sending till, or nothing with the refusal written: 401 "unauthorized"
// (503 when the tills store fails), 403 "tls_required" for plain HTTP, 403
// "forbidden" for a till of another role (satellites pass only with
// satellites), 409 "replica" when this till follows a main till.
std::optional<fleet::TillRow> acceptApplyTill(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                              bool satellites);

// The other side: posts the JSON body to "<main till><path>" with the sync
// bearer over the peer transport and records the exchange with the main
// till. An error when there is no main till with a bearer yet
// (ErrNoSyncTarget) or no answer came.
extern const Error ErrNoSyncTarget;
struct mainTillAnswer {
  int status = 0;
  std::string body;
};
Result<mainTillAnswer> postToMainTill(const Context& ctx, const Deps& deps, std::string_view path, std::string body,
                                      std::chrono::nanoseconds timeout);
// The same with another method and body type; a GET sends no body.
Result<mainTillAnswer> callMainTill(const Context& ctx, const Deps& deps, std::string_view method,
                                    std::string_view path, std::string body, std::chrono::nanoseconds timeout,
                                    std::string_view content_type = "application/json");
// Whether the error of a call to the main till certainly means it never got
// the request (no connection was made, or there is no main till to ask);
// anything else, a time-out after connecting among them, may have arrived.
bool mainTillNeverGotIt(const Error& e);
// The code of a refusal answer: the error object's "code" when the status is
// below 500; "" otherwise.
std::string mainTillRefusalCode(int status, const nlohmann::json& env);

}  // namespace cv::pages
