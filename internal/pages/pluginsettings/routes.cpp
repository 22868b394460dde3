/*
 * Binds each family name to the function that registers its routes; registerRoutes hands that
 * table to registerFamily and returns its bool answer to the caller unchanged.
 */
#include "internal/pages/pluginsettings/routes.h"

#include "internal/pages/pluginsettings/agent_proposals.h"
#include "internal/pages/pluginsettings/settings_page.h"

namespace cv::pages::pluginsettings {
namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerPluginSettings", registerPluginSettings},
    {"registerAgentProposals", registerAgentProposals},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::pluginsettings
