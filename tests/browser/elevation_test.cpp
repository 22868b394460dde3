// The step-up dialog in a real browser: a cashier's form post brings up the
// PIN prompt, a wrong PIN shows it again with the error, a manager's PIN
// carries the post out and closes it; a page script's post goes through the
// same dialog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "internal/assets/assets.h"
#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/httpserver/httpserver.h"
#include "internal/httpx/boosted.h"
#include "internal/httpx/render.h"
#include "internal/httpx/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/recover.h"
#include "platform/http/http.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "tests/e2e/support/process.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/browser_elevation.html", R"({{define "content"}}<section data-testid="elevation-page">
<form hx-post="/settings/footer" hx-target="#footer-result" hx-swap="innerHTML" data-testid="footer-form">
<input name="footer" value="Thank you" data-testid="footer-input">
<button type="submit" data-testid="save">Save</button>
</form>
<div id="footer-result" data-testid="footer-result"></div>
</section>{{end}})"},
};

// A route beyond a cashier's rights, the way a screen writes it.
http::Handler Guarded(const pages::Deps& deps, std::string path, std::string done) {
  return [&deps, path, done](http::ResponseWriter& w, http::Request& r) {
    std::vector<pages::elevationHiddenField> hidden;
    (void)r.ParseForm();
    for (const auto& [name, values] : r.post_form().map()) {
      if (name != pages::kOverridePINField && !values.empty()) hidden.push_back({name, values.front()});
    }
    auto check = pages::checkOrElevate(deps, r, "settings", r.PostFormValue(pages::kOverridePINField));
    if (check.Outcome == pages::elevationOutcome::kRefused) {
      pages::renderElevationPrompt(w, r, path, "#footer-result", "Change the receipt footer", hidden, check);
      return;
    }
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-CV-Response", "ok");
    std::string what = r.PostFormValue(hidden.empty() ? "footer" : hidden.front().Name);
    (void)w.Write(done + what);
  };
}

TEST(Browser, StepUpDialog) {
  auto catalogue = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  ASSERT_TRUE(catalogue) << catalogue.error().message();
  httpx::InitI18n(*catalogue, "en");
  httpx::SetTemplateOverlayForTest([](std::string_view path) -> std::optional<std::string> {
    auto it = kPages.find(path);
    return it == kPages.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  auto fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
  deps.AuthSvc = auth::NewService(fx->db());
  Context ctx;
  std::string token;
  for (auto [name, role, pin] : {std::tuple{"ana", "cashier", "1111"}, {"max", "manager", "2222"}}) {
    auto id = deps.AuthSvc->Repo().CreateUser(ctx, name, name, role);
    ASSERT_TRUE(id);
    ASSERT_TRUE(deps.AuthSvc->Repo().SetUserPIN(ctx, *id, *auth::HashPIN(pin)));
  }
  auto login = deps.AuthSvc->Login(ctx, "1111");
  ASSERT_TRUE(login);

  http::ServeMux mux;
  (void)mux.Handle("/public/", [](http::ResponseWriter& w, http::Request& r) {
    auto data = assets::Read(std::string_view(r.path()).substr(1));
    if (!data) return http::NotFound(w, r);
    w.header().Set("Content-Type", r.path().ends_with(".js") ? "text/javascript; charset=utf-8"
                                                             : "text/css; charset=utf-8");
    (void)w.Write(*data);
  });
  (void)mux.Handle("GET /{$}", [](http::ResponseWriter& w, http::Request& r) {
    httpx::Render("ui/pages/browser_elevation.html", tmpl::Value(tmpl::Map{{"title", tmpl::Value("Footer")}}))(w, r);
  });
  (void)mux.Handle("POST /settings/footer", Guarded(deps, "/settings/footer", "saved: "));
  (void)mux.Handle("POST /api/export", Guarded(deps, "/api/export", "exported "));
  auto srv = httpserver::New(
      pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, httpx::BoostedNavigation(mux.AsHandler()))));
  auto l = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  std::string url = "http://127.0.0.1:" + std::to_string(l->port());
  std::thread serving([&srv, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });

  const char* src = std::getenv("CV_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/tests/browser/elevation.js";
  e2e::Process node("/usr/bin/node", {.args = {script, url, login->token}, .inherit_env = true});
  auto status = node.Wait(180s);
  EXPECT_EQ(status, 0) << node.Output();

  (void)srv->Shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
  httpx::SetTemplateOverlayForTest(nullptr);
  httpx::ResetI18nForTest();
}

}  // namespace
}  // namespace cv
