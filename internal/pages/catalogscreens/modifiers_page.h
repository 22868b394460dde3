#pragma once
// Modifier groups in the back office: the shop-wide list on "/modifiers" and
// the modifiers tab of the item editor, with the writes both of them post.
// Every write answers with the fragment the operator is looking at, chosen by
// the request's "HX-Target" (the list, or the item's panel), so a refusal
// shows in place as a notice. On a following till the group, option, link
// and delete writes travel to the main till; the bulk delete and the
// opt-outs are refused there.

#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// The screen's list fragment ("modifiers_list") with a notice line; a failed
// read answers 500 "modifiers.error.server".
void renderModifiersList(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view notice);
// The item's panel ("modifier_groups_item_panel") with a notice line.
void renderItemModifierGroupsPanel(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                   const std::string& item_id, std::string_view notice);
// The answer of every modifier write: on 200 "HX-Trigger: modifiers-changed",
// otherwise the status with the HTML content type, then the list when
// "HX-Target" is "modifiers-list", else the item's panel.
void renderModifierMutationResult(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                  const std::string& item_id, int status, std::string_view notice);

// "/modifiers", "GET /api/catalog/modifier-groups-panel" and the writes under
// "/api/catalog/modifier-group" and "/api/catalog/modifier-option".
void registerModifiers(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::catalogscreens
