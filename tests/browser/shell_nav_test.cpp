// A boosted link in a real browser swaps only the page container, and a page
// of another shell is loaded whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "internal/assets/assets.h"
#include "internal/config/i18n.h"
#include "internal/httpserver/httpserver.h"
#include "internal/httpx/boosted.h"
#include "internal/httpx/render.h"
#include "internal/httpx/translate.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "tests/e2e/support/process.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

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

std::string_view TypeOf(std::string_view path) {
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

void Route(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.path();
  if (p.starts_with("/public/")) {
    auto data = assets::Read(std::string_view(p).substr(1));
    if (!data) return http::NotFound(w, r);
    w.header().Set("Content-Type", std::string(TypeOf(p)));
    (void)w.Write(*data);
    return;
  }
  if (p.starts_with("/themes/")) {
    w.header().Set("Content-Type", "text/css; charset=utf-8");
    (void)w.Write(":root { --accent: #000; }\n");
    return;
  }
  std::string page, title, theme;
  if (p == "/") {
    page = "ui/pages/browser_home.html", title = "Home";
  } else if (p == "/second") {
    page = "ui/pages/browser_second.html", title = "Second";
  } else if (p == "/other-shell") {
    page = "ui/pages/browser_second.html", title = "Other shell", theme = "contrast";
  } else {
    return http::NotFound(w, r);
  }
  tmpl::Value data(tmpl::Map{{"title", tmpl::Value(title)},
                             {"theme", tmpl::Value(theme)},
                             {"shellNav", tmpl::Value(std::string(r.header().Get("CV-Shell-Nav")))}});
  if (httpx::IsFragmentSwap(w, r)) {
    httpx::RenderBlock(page, "content", data)(w, r);
  } else {
    httpx::Render(page, data)(w, r);
  }
}

TEST(Browser, BoostedNavigationSwapsOnlyThePageContainer) {
  auto catalogue = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  ASSERT_TRUE(catalogue) << catalogue.error().message();
  httpx::InitI18n(*catalogue, "en");
  httpx::SetTemplateOverlayForTest([](std::string_view path) -> std::optional<std::string> {
    auto it = kPages.find(path);
    return it == kPages.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  auto srv = httpserver::New(httpx::BoostedNavigation(&Route));
  auto l = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  std::string url = "http://127.0.0.1:" + std::to_string(l->port());
  std::thread serving([&srv, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });

  const char* src = std::getenv("CV_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/tests/browser/shell_nav.js";
  e2e::Process node("/usr/bin/node", {.args = {script, url}, .inherit_env = true});
  auto status = node.Wait(180s);
  EXPECT_EQ(status, 0) << node.Output();

  (void)srv->Shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
  httpx::SetTemplateOverlayForTest(nullptr);
  httpx::ResetI18nForTest();
}

}  // namespace
}  // namespace cv
