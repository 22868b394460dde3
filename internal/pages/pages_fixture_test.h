#pragma once
// The page layer's tests: a real database with three staff (cashier "ana"
// 1111, manager "max" 2222, admin "ada" 3333, each signed in), the program's
// own message catalogues and templates, and the real server on a loopback
// port serving a router behind panic recovery and sign-in.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/config/embedded_catalogue_test.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/render/render.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/recover.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/http/mux.h"
#include "platform/http/testserver_test.h"
#include "platform/http/values.h"
#include "tests/support/eventually.h"

namespace cv::pages::testing {

// The fields of a form post, in the order sent; a name may repeat.
using Fields = std::vector<std::pair<std::string, std::string>>;

// What a fragment says: its markup's text with the tags taken out and every
// run of white space one blank.
inline std::string ShownText(std::string html) {
  html = std::regex_replace(html, std::regex("<[^>]*>"), " ");
  html = std::regex_replace(html, std::regex("\\s+"), " ");
  size_t b = html.find_first_not_of(' '), e = html.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : html.substr(b, e - b + 1);
}

// Each needle appears in text, in this order.
inline ::testing::AssertionResult AppearInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& n : needles) {
    size_t found = text.find(n, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << n;
    at = found + n.size();
  }
  return ::testing::AssertionSuccess();
}

// A disk that fills up, for the table a test names (FillTheDiskFor): the SQL
// function fails as SQLite does when it cannot grow the file. Registered
// before any database opens, so every connection knows it.
inline void diskFullSQL(sqlite3_context* c, int, sqlite3_value**) {
  sqlite3_result_error(c, "database or disk is full", -1);
  sqlite3_result_error_code(c, SQLITE_FULL);
}
inline const bool kDiskFullRegistered = [] {
  db::RegisterFunction({.name = "cv_test_disk_full", .args = 0, .deterministic = false, .fn = diskFullSQL});
  return true;
}();

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat) << cat.error().message();
    l10n::InitI18n(*cat, "en");
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.AuthSvc = auth::NewService(fx_->db());
    cashier_ = AddUser("ana", "cashier", "1111");
    manager_ = AddUser("max", "manager", "2222");
    admin_ = AddUser("ada", "admin", "3333");
    for (auto [pin, token] : {std::pair{"1111", &cashier_token_}, {"2222", &manager_token_}, {"3333", &admin_token_}}) {
      auto login = deps_.AuthSvc->Login(ctx_, pin);
      ASSERT_TRUE(login);
      *token = login->token;
    }
  }
  void TearDown() override {
    server_.reset();
    // Work a handler started after answering (the automatic receipt print)
    // still reads the database this fixture is about to close.
    EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit)) << "background work outlived the test";
    render::ResetTemplateCacheForTest();
    l10n::ResetI18nForTest();
  }

  std::string AddUser(std::string_view name, std::string_view role, std::string_view pin) {
    auto& repo = deps_.AuthSvc->Repo();
    auto id = repo.CreateUser(ctx_, repo.handle(), name, name, role);
    EXPECT_TRUE(id);
    EXPECT_TRUE(repo.SetUserPIN(ctx_, repo.handle(), *id, auth::testing::QuickPINHash(pin)));
    return *id;
  }

  // A new session of the PIN's user.
  std::string SignIn(std::string_view pin) {
    auto login = deps_.AuthSvc->Login(ctx_, pin);
    EXPECT_TRUE(login) << pin;
    return login ? login->token : std::string();
  }

  // Serves the router behind recovery and sign-in; register routes first.
  void Serve() {
    ASSERT_TRUE(router_.Err()) << router_.Err().error().message();
    server_ = std::make_unique<http::testing::TestServer>(
        recoverMiddleware(auth::Middleware(deps_.AuthSvc, router_, router_.AsHandler())));
  }
  std::string URL(std::string_view path) const { return server_->url(path); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  static std::string Cookie(const std::string& token) { return "Cookie: cv_session=" + token; }
  // The token of the session cookie the answer set, with the attributes of a
  // signed-in session; "" when it set none or set it otherwise.
  static std::string SessionToken(const http::testing::CurlResult& res) {
    constexpr std::string_view kSetCookie = "cv_session=";
    constexpr std::string_view kCookieAttrs = "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax";
    std::string c = res.Header("Set-Cookie");
    if (!c.starts_with(kSetCookie) || !c.ends_with(kCookieAttrs)) return "";
    return c.substr(kSetCookie.size(), c.size() - kSetCookie.size() - kCookieAttrs.size());
  }

  // A form post as a browser sends it, signed in with token ("" for none).
  http::testing::CurlResult PostForm(const std::string& path, const std::string& token, const Fields& fields,
                                     std::vector<std::string> headers = {}) {
    http::Values form;
    for (const auto& [k, v] : fields) form.Add(k, v);
    if (!token.empty()) headers.push_back(Cookie(token));
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return client_.Do("POST", URL(path), form.Encode(), headers);
  }
  http::testing::CurlResult Get(const std::string& path, const std::string& token,
                                std::vector<std::string> headers = {}) {
    if (!token.empty()) headers.push_back(Cookie(token));
    return client_.Do("GET", URL(path), {}, headers);
  }
  // The receipt printer in the given mode at addr, printing cp858; needs deps_.Settings.
  void SetPrinter(std::string_view mode, std::string_view addr) {
    ASSERT_TRUE(deps_.Settings);
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.mode", mode));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.address", addr));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.charset", "cp858"));
  }
  // From now on every insert into or update of the table fails as on a full disk.
  void FillTheDiskFor(std::string_view table) {
    for (std::string_view op : {"INSERT", "UPDATE"}) {
      auto st = fx_->db().Exec(ctx_, fmt::format("CREATE TRIGGER test_full_{0}_{1} BEFORE {1} ON {0} "
                                                 "BEGIN SELECT cv_test_disk_full(); END",
                                                 table, op));
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  // The part of body from the first `from` up to the next `to` after it
  // (one tile, one form); "" when `from` is not there.
  static std::string Between(const std::string& body, std::string_view from, std::string_view to) {
    auto at = body.find(from);
    if (at == std::string::npos) return {};
    return body.substr(at, body.find(to, at) - at);
  }
  // The audit rows of the action, newest first.
  std::vector<audit::AuditEntry> AuditRows(std::string_view action) {
    auto rows = audit::AuditRepo().ListAudit(ctx_, fx_->db(), {.Action = std::string(action), .Limit = 500});
    EXPECT_TRUE(rows);
    std::vector<audit::AuditEntry> exact;
    for (auto& row : rows ? *rows : std::vector<audit::AuditEntry>{}) {
      if (row.Action == action) exact.push_back(std::move(row));
    }
    return exact;
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  Deps deps_;
  auth::Router router_;
  std::unique_ptr<http::testing::TestServer> server_;
  http::testing::CurlClient client_;
  std::string cashier_, manager_, admin_;
  std::string cashier_token_, manager_token_, admin_token_;
};

}  // namespace cv::pages::testing
