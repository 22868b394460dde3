/*
 * Answers a screen either whole or as its "content" block, with the menu list built separately by
 * menuItemsValue for the page data.
 */
#include "internal/pages/shell_page.h"

#include "internal/render/render.h"
#include "internal/pages/deps.h"
#include "platform/http/http.h"

namespace cv::pages {

tmpl::Value menuItemsValue(const Deps& deps) {
  tmpl::List items;
  // Without a menu snapshot the list stays empty.
  if (auto menu = deps.MenuSnapshot()) {
    for (const auto& m : *menu) {
      items.push_back(tmpl::Map{{"Href", tmpl::Value(m.Href)},
                                {"Label", tmpl::Value(m.Label)},
                                {"Icon", tmpl::Value(m.Icon)},
                                {"Slot", tmpl::Value(m.Slot)}});
    }
  }
  return items;
}

void renderShellPage(http::ResponseWriter& w, http::Request& r, std::string page_path, tmpl::Value data) {
  // Set ahead of the branch because the full page and the fragment share one URL-independent rule:
  // neither is stored.
  w.header().Set("Cache-Control", "no-store");
  if (render::IsFragmentSwap(w, r)) {
    render::RenderBlock(std::move(page_path), "content", std::move(data))(w, r);
    return;
  }
  render::Render(std::move(page_path), std::move(data))(w, r);
}

}  // namespace cv::pages
