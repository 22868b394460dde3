#pragma once
// The registration card's actions on the till's cloud identity: a claim code
// with which the shop's owner attaches the shop to an account, sending the
// merchant terms' acceptance, reconnecting a till locked out of an ownerless
// shop or registering it as a new shop, and the list of the shop's tills.
// Each POST asks for the "settings" right or a manager's PIN, writes its audit
// row after it succeeded and answers a short fragment.

#include <string>

namespace cv {
class Error;
}
namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::cloudstatus {

// The message key explaining a failed enrolment call; "" when none fits.
std::string enrolFailureKey(const Error& err);
// The id itself up to 16 bytes, else its first 16 bytes and "…".
std::string shortDeviceID(const std::string& id);

// "POST /api/enrol/claim-code", "/api/enrol/reconnect", "/api/enrol/new-shop",
// "/api/enrol/terms" and "GET /api/enrol/devices".
void registerEnrolActions(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::cloudstatus
