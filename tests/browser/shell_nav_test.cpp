// A boosted link in a real browser swaps only the page container, and a page
// of another shell is loaded whole.
#include <gtest/gtest.h>


#include "internal/render/boosted.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "tests/browser/browser_server.h"

namespace cv {
namespace shell_nav_flow {

// Keys are the template paths Route picks from. Both pages define the same block, "content", so
// either can be drawn whole or as that block alone. The second page prints the CV-Shell-Nav
// request header it was asked with, which puts the header's value in the DOM.
const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/browser_home.html", R"({{define "content"}}<section data-testid="home-content">
<h1>{{.title}}</h1>
<p><a href="/second" data-testid="to-second">Second page</a></p>
<form><a href="/second" data-testid="form-link">Second, from a form</a></form>
</section>{{end}})"},
    {"ui/pages/browser_second.html", R"({{define "content"}}<section data-testid="second-content">
<h1>{{.title}}</h1>
<p data-testid="shell-nav-header">{{.shellNav}}</p>
<p><a href="/other-shell" data-testid="to-other-shell">A page of another shell</a></p>
</section>{{end}})"},
};

void Route(http::ResponseWriter& w, http::Request& r) {
  // A true result means the helper has already answered, so nothing more may be written to w.
  if (browsertest::ServePublic(w, r) || browsertest::ServeLayoutFragments(w, r)) return;
  const std::string& p = r.path();
  if (p.starts_with("/themes/")) {
    w.header().Set("Content-Type", "text/css; charset=utf-8");
    // A failed write shows in what the test's client reads.
    (void)w.Write(":root { --accent: #000; }\n");
    return;
  }
  std::string page, title, theme;
  if (p == "/") {
    page = "ui/pages/browser_home.html", title = "Home";
  } else if (p == "/second") {
    page = "ui/pages/browser_second.html", title = "Second";
  } else if (p == "/other-shell") {
    // Same template as /second; only the title and the theme differ. The theme stays empty for the
    // other two paths, so it is what sets this page's shell apart.
    page = "ui/pages/browser_second.html", title = "Other shell", theme = "contrast";
  } else {
    return http::NotFound(w, r);
  }
  tmpl::Value data(tmpl::Map{{"title", tmpl::Value(title)},
                             {"theme", tmpl::Value(theme)},
                             {"shellNav", tmpl::Value(std::string(r.header().Get("CV-Shell-Nav")))}});
  // Both branches get the same data: a swap is answered with the "content" block alone, any other
  // request with the full page.
  if (render::IsFragmentSwap(w, r)) {
    render::RenderBlock(page, "content", data)(w, r);
  } else {
    render::Render(page, data)(w, r);
  }
}

TEST(Browser, BoostedNavigationSwapsOnlyThePageContainer) {
  browsertest::TestPages test_pages(kPages);
  auto [status, output] = browsertest::RunScript(render::BoostedNavigation(&Route), "shell_nav.js");
  EXPECT_EQ(status, 0) << output;
}

}  // namespace shell_nav_flow
}  // namespace cv
