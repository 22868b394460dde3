#pragma once
// The registration card's actions on the till's cloud identity: a claim code
// with which the shop's owner attaches the shop to an account, sending the
// merchant terms' acceptance, reconnecting a till locked out of an ownerless
// shop or registering it as a new shop, and the list of the shop's tills.
// Each POST asks for the "settings" right or a manager's PIN, writes its audit
// row after it succeeded and answers a short fragment.

#include <string>
#include <string_view>

namespace cv {
class Error;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::cloudstatus {

// The message key explaining a failed enrolment call; "" when none fits.
std::string enrolFailureKey(const Error& err);
// The refusal fragment of a failed pairing, and the message key it shows.
void writePairError(http::ResponseWriter& w, std::string_view locale, const Error& err);
std::string pairErrorKey(const Error& err);
// Registered, the cloud sign-in not locked out and the till not replaced by
// another: pairing would end a connection that works.
bool pairReplacesWorkingConnection(http::Request& r, const Deps& deps);
// The message key of a move the cloud refused, by its code.
std::string moveRefusalKey(std::string_view code);
// The text without direction controls, between U+2068 and U+2069, so a name
// or code in one writing direction keeps its order inside the other.
std::string bidiIsolate(std::string_view text);
// A word joiner after every "-", so a code never breaks across lines.
std::string unbreakableCode(std::string_view code);
// The id itself up to 16 bytes, else its first 16 bytes and "…".
std::string shortDeviceID(const std::string& id);

// "POST /api/enrol/claim-code", "/api/enrol/reconnect", "/api/enrol/new-shop",
// "/api/enrol/terms", "/api/enrol/pair" and "GET /api/enrol/devices".
void registerEnrolActions(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::cloudstatus
