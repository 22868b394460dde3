// The built-in themes and the effects level in a real browser: each theme's
// stylesheet takes over the shell's colours, the root element carries the
// effects class, and the screens stay readable in both window sizes and in a
// right-to-left language.
#include <gtest/gtest.h>

#include "internal/render/render.h"
#include "internal/render/shell.h"
#include "platform/http/http.h"
#include "platform/http/request.h"
#include "tests/browser/browser_server.h"

namespace cv {
namespace themes_flow {

// A screen made of the shell's common pieces: a title bar, a form card, a
// table, tiles and the number pad.
const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/browser_themed.html", R"({{define "content"}}<section data-testid="themed-content">
<div class="list-header"><h1 class="list-title">{{T "auth.change_pin"}}</h1></div>
<div class="card form-card">
<p class="muted">{{T "auth.change_pin.help"}}</p>
<label class="field">{{T "auth.change_pin.current"}}<input type="password" value="1234"></label>
<div class="form-actions">
<button type="button" class="btn" data-testid="plain-button"><span>{{T "osk.toggle"}}</span></button>
<button type="button" class="btn btn-primary" data-testid="primary-button">{{T "auth.change_pin.submit"}}</button>
</div>
</div>
<table class="data-table"><thead><tr><th>{{T "auth.change_pin.current"}}</th><th>1</th></tr></thead>
<tbody><tr><td>{{T "auth.clear"}}</td><td>2</td></tr><tr><td>{{T "auth.sign_in"}}</td><td>3</td></tr></tbody></table>
<div class="pin-pad"><div class="pin-keys" dir="ltr" data-testid="pin-keys">
<button type="button" class="pin-key">1</button><button type="button" class="pin-key">2</button><button type="button" class="pin-key">3</button>
<button type="button" class="pin-key">4</button><button type="button" class="pin-key">5</button><button type="button" class="pin-key">6</button>
<button type="button" class="pin-key">7</button><button type="button" class="pin-key">8</button><button type="button" class="pin-key">9</button>
<button type="button" class="pin-key pin-clear" dir="auto">{{T "auth.clear"}}</button>
<button type="button" class="pin-key">0</button>
<button type="button" class="pin-key pin-submit" dir="auto">{{T "auth.sign_in"}}</button>
</div></div>
</section>{{end}})"},
};

// The theme of the screen last asked for: what the page's theme poll is told,
// as the real poll tells the signed-in user's theme.
std::string g_theme;

void Route(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.path();
  if (p == "/ui/theme-sync") {
    // A failed write shows in what the test's client reads.
    (void)w.Write(R"(<div id="theme-sync-poll" hx-swap-oob="true" hx-get="/ui/theme-sync" hx-trigger="every 30s" )"
                  R"(hx-swap="none" data-theme=")" + tmpl::HTMLEscapeString(g_theme) + R"("></div>)");
    return;
  }
  if (browsertest::ServePublic(w, r) || browsertest::ServeLayoutFragments(w, r)) return;
  if (p.starts_with("/themes/")) {
    auto css = assets::Read("public" + p);
    if (!css) return http::NotFound(w, r);
    w.header().Set("Content-Type", "text/css; charset=utf-8");
    // A failed write shows in what the test's client reads.
    (void)w.Write(*css);
    return;
  }
  if (p != "/") return http::NotFound(w, r);
  // The script asks for one screen at a time, so the process-wide level may
  // be set per request here.
  render::InitEffectsLevel(r.query().Get("fx"));
  g_theme = r.query().Get("theme");
  tmpl::Value data(tmpl::Map{{"title", tmpl::Value(std::string("Themes"))}, {"theme", tmpl::Value(g_theme)}});
  render::Render("ui/pages/browser_themed.html", data)(w, r);
}

TEST(Browser, ThemesAndEffectsLevel) {
  browsertest::TestPages test_pages(kPages);
  auto [status, output] = browsertest::RunScript(&Route, "themes.js");
  EXPECT_EQ(status, 0) << output;
  render::InitEffectsLevel("full");
}

}  // namespace themes_flow
}  // namespace cv
