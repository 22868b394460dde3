#pragma once
// The operator's side of the changes AI plug-ins propose: the confirmation
// card drawn in a plug-in's view, the two routes behind its buttons
// ("POST /ui/agent/proposals/{id}/confirm" and ".../cancel"), and the till's
// hooks of the agent actions, installed when the routes are registered.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/pages/agent_confirms.h"
#include "internal/pages/route_family.h"

namespace cv::http {
class Request;
}
namespace cv::pluginview {
struct View;
}
namespace cv::auth {
struct User;
}
namespace cv::agentaction {
struct Operator;
struct Proposal;
struct Value;
}  // namespace cv::agentaction

namespace cv::pages::pluginsettings {

// The confirm and cancel routes of agent proposals.
void registerAgentProposals(auth::Router& router, const Deps& deps);

// PluginServices::Confirms: fills a view's confirm cards with the proposals of its
// plug-in that the request's signed-in operator may see (the others draw
// "agent.notice.invalid"), and its item lists. deps must outlive it.
std::shared_ptr<const AgentConfirms> NewAgentConfirms(const Deps& deps);

// The same for the user and sign-in given; the item lists too.
void resolveAgentConfirmsFor(const Context& ctx, const Deps& deps, const auth::User& user, std::string_view session,
                             pluginview::View& view, std::string_view plugin_id, std::string_view locale);

std::string agentValue(const agentaction::Value& v, std::string_view locale);

}  // namespace cv::pages::pluginsettings
