#include "internal/pages/shell_page.h"

#include "internal/httpx/render.h"
#include "platform/http/http.h"

namespace cv::pages {

void renderShellPage(http::ResponseWriter& w, http::Request& r, std::string page_path, tmpl::Value data) {
  w.header().Set("Cache-Control", "no-store");
  if (httpx::IsFragmentSwap(w, r)) {
    httpx::RenderBlock(std::move(page_path), "content", std::move(data))(w, r);
    return;
  }
  httpx::Render(std::move(page_path), std::move(data))(w, r);
}

}  // namespace cv::pages
