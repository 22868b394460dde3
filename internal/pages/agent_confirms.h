#pragma once
// What the plug-in screens ask of the agent proposals' screens while they
// prepare a plug-in's view: its confirmation cards filled with the proposals
// of that plug-in the signed-in operator may see, and its item lists with the
// items they name. The agent proposals' screens implement it
// (pluginsettings::NewAgentConfirms); the start makes the one object of the
// process and hands it to PluginServices::Confirms, so the plug-in pages reach it
// without depending on those screens. Safe from any thread.

#include <string_view>

namespace cv::http {
class Request;
}
namespace cv::pluginview {
struct View;
}

namespace cv::pages {

class AgentConfirms {
 public:
  virtual ~AgentConfirms() = default;
  // Fills view's "confirm" and "item_list" components for the request's
  // signed-in operator; a card it cannot fill draws as no longer valid.
  virtual void Fill(http::Request& r, pluginview::View& view, std::string_view plugin_id,
                    std::string_view locale) const = 0;
};

}  // namespace cv::pages
