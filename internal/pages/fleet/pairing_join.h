#pragma once
// The joining till's side: a manager on a set-up till ("/api/sync/...") or
// the first-run wizard ("/api/setup/...") asks a main till to pair
// ("pair-start"), shows the verification code, polls until a manager there
// approves ("pair-status"), then joins with the token it was given; a code
// typed from the main till's screen joins at once ("POST /api/sync/join",
// "POST /api/setup/join"). "pairing-restart" applies the staged join where
// the till can restart itself, and says to close and reopen it elsewhere.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::lantls {
class PinnedClient;
}
namespace cv::fleet {
struct JoinEnv;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::fleet {

// The sentence shown for a join failure in the locale.
std::string friendlyJoinError(std::string_view locale, const Error& err);

// Whether a join must wait for the operator's consent to replace this till's
// own sales: "replace_local_data" of the parsed form is not exactly "1" and
// the till holds sales (or cannot tell).
bool joinNeedsReplaceConfirm(http::Request& r, const Deps& deps);
// True when it answered 409 with the replace slot.
bool refuseJoinWithoutReplaceConfirm(http::ResponseWriter& w, http::Request& r, const Deps& deps);

// What a join of this request needs; tests may give the clients.
using pinnedClientFactory = std::function<std::shared_ptr<lantls::PinnedClient>(std::string pin)>;
cv::fleet::JoinEnv joinEnvFor(http::Request& r, const Deps& deps, pinnedClientFactory client = nullptr);

// Both route families of the pairing flow. client: the pinned clients of
// the pair requests and polls (10 s each) when absent.
void registerPairingJoinAPI(auth::Router& router, const Deps& deps, pinnedClientFactory client = nullptr);
// "GET /ui/staged-join-notice" and "POST /api/sync/staged-join/discard": a
// join the start held back because this till's latest sales did not reach
// the new main till, and a manager's discard of it.
void registerStagedJoinNotice(auth::Router& router, const Deps& deps);
// "POST /api/sync/join" and "POST /api/setup/join".
void registerCodeJoin(auth::Router& router, const Deps& deps, pinnedClientFactory client = nullptr);

}  // namespace cv::pages::fleet
