#pragma once
// What the sale screen's routes and their neighbours share: the audit row of
// a value gate (a change of what the customer pays outside plain selling,
// allowed by the user's own right or by a manager's PIN), the plain confirm
// prompt, forgetting a customer that went away while attached to an open
// basket, and the cloud check-in after a marketplace registration.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {
class Context;
}
namespace cv::config {
struct Config;
}
namespace cv::http {
class Request;
class ResponseWriter;
}

namespace cv::pages {

struct Deps;
struct SaleServices;
struct elevationCheck;
struct elevationHiddenField;

// One audit row: for a manager-approved decision the approver acts and the
// signed-in user is the blocked actor, else the signed-in user acts. Written
// outside any transaction of the caller and even when the client has gone;
// a failure is logged, never answered.
void auditValueGate(const Context& ctx, const Deps& deps, http::Request& r, std::string_view entity_type,
                    std::string_view entity_id, const nlohmann::json& details, const elevationCheck* decision,
                    std::string_view action);

// A confirmation without a PIN: a hint with the title lands in hx_target and
// a dialog, swapped out of band into the page's "#confirm-modal", posts
// action again with hidden once confirmed. title, body and confirm are
// already translated; help_topic may be empty; danger makes the confirm
// button red and puts the focus on Cancel. X-CV-Response "confirm-prompt".
void renderConfirmPrompt(http::ResponseWriter& w, http::Request& r, std::string_view action, std::string_view hx_target,
                         std::string_view title, std::string_view body, std::string_view confirm,
                         std::string_view help_topic, std::span<const elevationHiddenField> hidden, bool danger);

// Detaches the customer from the register and kiosk baskets where attached; "" does nothing.
void forgetCustomerOnBaskets(const Deps& deps, std::string_view customer_id);
// The customers attached to the register and kiosk baskets that the store still knows.
std::vector<std::string> basketCustomersKnown(const Context& ctx, const Deps& deps);
// Detaches each of these customers that the store no longer knows.
void forgetCustomersGoneSince(const Context& ctx, const Deps& deps, const std::vector<std::string>& ids);
// Tells the plug-ins that keep customers of their own that this one was
// erased ("customer.erased"); the erasure stands whatever they answer.
void announceCustomerErased(const SaleServices& sale, std::string_view customer_id);

// After a plug-in came from the marketplace or the marketplace registration
// was stored: unless cfg lacks the marketplace endpoint, the store id or the
// merchant token, opens the cloud sync agent's operator window for 2 minutes
// and wakes the agent through Deps::CloudSyncNow without waiting (a wake
// already pending is enough).
void checkinAfterRegistration(const Deps& deps, const config::Config& cfg);

}  // namespace cv::pages
