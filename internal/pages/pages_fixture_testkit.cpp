// The members of the page fixtures (pages_fixture_test.h,
// settings_fixture_test.h), compiled once into the page test kit.
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dbtest/disk_full_sql.h"  // every program of the fixture has cv_test_disk_full()
#include "internal/l10n/translate.h"
#include "internal/pages/errors.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/settings_fixture_test.h"

namespace cv::pages::testing {

// Each tag becomes a space instead of vanishing, so words from neighbouring elements stay apart.
// Entities are not decoded, and text between script or style tags stays in the result.
std::string ShownText(std::string html) {
  static const std::regex kTag("<[^>]*>"), kSpace("\\s+");
  html = std::regex_replace(html, kTag, " ");
  html = std::regex_replace(html, kSpace, " ");
  // Only plain spaces can remain at the ends after the collapse. Markup without any text leaves b
  // at npos and gives an empty string.
  size_t b = html.find_first_not_of(' '), e = html.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : html.substr(b, e - b + 1);
}

::testing::AssertionResult AppearInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& n : needles) {
    size_t found = text.find(n, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << n;
    // The search resumes behind the match, so a needle listed twice needs two separate
    // occurrences: "a", "a" fails on the text "ab".
    at = found + n.size();
  }
  return ::testing::AssertionSuccess();
}

PagesTest::PagesTest() = default;
PagesTest::~PagesTest() = default;

// The order matters: AddUser and Login both go through deps_.AuthSvc, and a user must have a PIN
// before the login loop can fetch a token. The server is not started here; a test calls Serve()
// itself.
void PagesTest::SetUp() {
  auto cat = config::testing::EmbeddedCatalogue();
  ASSERT_TRUE(cat) << cat.error().message();
  l10n::InitI18n(*cat, "en");
  // The empty deleter makes this shared_ptr a mere borrower: fx_ keeps the database, and dropping
  // the last copy must not delete it.
  deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
  deps_.AuthSvc = auth::NewService(fx_->db());
  cashier_ = AddUser("ana", "cashier", "1111");
  manager_ = AddUser("max", "manager", "2222");
  admin_ = AddUser("ada", "admin", "3333");
  // Ties each PIN to the member that receives its session token; the PINs must equal those given
  // to AddUser above.
  for (auto [pin, token] : {std::pair{"1111", &cashier_token_}, {"2222", &manager_token_}, {"3333", &admin_token_}}) {
    auto login = deps_.AuthSvc->Login(ctx_, pin);
    ASSERT_TRUE(login);
    *token = login->token;
  }
}

void PagesTest::TearDown() {
  // The server goes before the wait, so that no further request can add background work while the
  // wait runs.
  server_.reset();
  // Work a handler started after answering (the automatic receipt print)
  // still reads the database this fixture is about to close.
  EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit)) << "background work outlived the test";
  // Templates and translations are held outside the fixture object, so they are reset here to keep
  // one test's state from reaching the next.
  render::ResetTemplateCacheForTest();
  l10n::ResetI18nForTest();
}

std::string PagesTest::AddUser(std::string_view name, std::string_view role, std::string_view pin) {
  auto& repo = deps_.AuthSvc->Repo();
  auto id = repo.CreateUser(ctx_, repo.handle(), name, name, role);
  EXPECT_TRUE(id);
  EXPECT_TRUE(repo.SetUserPIN(ctx_, repo.handle(), *id, auth::testing::QuickPINHash(pin)));
  return *id;
}

// Opens a session beyond the three made in SetUp. A refused PIN fails the test and returns an
// empty token, which PostForm and Get take as "send no cookie".
std::string PagesTest::SignIn(std::string_view pin) {
  auto login = deps_.AuthSvc->Login(ctx_, pin);
  EXPECT_TRUE(login) << pin;
  return login ? login->token : std::string();
}

// Call it once the routes are registered: an error kept by router_ stops the start. A request
// passes recoverMiddleware first, then the auth middleware, then the router, so the outer layer
// also covers the auth layer.
void PagesTest::Serve() {
  ASSERT_TRUE(router_.Err()) << router_.Err().error().message();
  server_ = std::make_unique<http::testing::TestServer>(
      recoverMiddleware(auth::Middleware(deps_.AuthSvc, router_, router_.AsHandler())));
}

// Also checks the cookie's attributes: the tail must match to the letter, so a missing HttpOnly or
// another Max-Age gives an empty string, as a different cookie name does.
std::string PagesTest::SessionToken(const http::testing::CurlResult& res) {
  constexpr std::string_view kSetCookie = "cv_session=";
  constexpr std::string_view kCookieAttrs = "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax";
  std::string c = res.Header("Set-Cookie");
  if (!c.starts_with(kSetCookie) || !c.ends_with(kCookieAttrs)) return "";
  // The prefix ends in "=" and the tail starts with ";", so the two matches cannot overlap and the
  // length cannot underflow.
  return c.substr(kSetCookie.size(), c.size() - kSetCookie.size() - kCookieAttrs.size());
}

// An empty token makes a signed-out request. No Origin header is added here; a route that needs
// one must get it through headers, as SettingsTest::Post does.
http::testing::CurlResult PagesTest::PostForm(const std::string& path, const std::string& token, const Fields& fields,
                                              std::vector<std::string> headers) {
  http::Values form;
  for (const auto& [k, v] : fields) form.Add(k, v);
  if (!token.empty()) headers.push_back(Cookie(token));
  headers.push_back("Content-Type: application/x-www-form-urlencoded");
  return client_.Do("POST", URL(path), form.Encode(), headers);
}

http::testing::CurlResult PagesTest::Get(const std::string& path, const std::string& token,
                                         std::vector<std::string> headers) {
  if (!token.empty()) headers.push_back(Cookie(token));
  return client_.Do("GET", URL(path), {}, headers);
}

// Needs deps_.Settings, which PagesTest::SetUp does not fill; SettingsTest::SetUp does.
void PagesTest::SetPrinter(std::string_view mode, std::string_view addr) {
  ASSERT_TRUE(deps_.Settings);
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.mode", mode));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.address", addr));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.charset", "cp858"));
}

// Makes chosen writes to one table call cv_test_disk_full() before a row changes. "INSERT" on
// "sales" creates the trigger test_full_sales_INSERT. Names enter the SQL unquoted, so they must
// be plain identifiers. SQLite triggers run per row, so an UPDATE or DELETE that matches no row
// does not fire them.
void PagesTest::FillTheDiskFor(std::string_view table, std::vector<std::string_view> statements) {
  for (std::string_view op : statements) {
    auto st = fx_->db().Exec(ctx_, fmt::format("CREATE TRIGGER IF NOT EXISTS test_full_{0}_{1} BEFORE {1} ON {0} "
                                               "BEGIN SELECT cv_test_disk_full(); END",
                                               table, op));
    ASSERT_TRUE(st) << st.error().message();
  }
}

// Narrower than FillTheDiskFor: the trigger fires only for an UPDATE that names this column in its
// SET list, even when the value stays the same.
void PagesTest::FillTheDiskForColumn(std::string_view table, std::string_view column) {
  auto st = fx_->db().Exec(ctx_, fmt::format("CREATE TRIGGER IF NOT EXISTS test_full_{0}_{1} "
                                             "BEFORE UPDATE OF {1} ON {0} BEGIN SELECT cv_test_disk_full(); END",
                                             table, column));
  ASSERT_TRUE(st) << st.error().message();
}

// Finds the triggers by the test_full_ prefix that both methods above use; a trigger named
// otherwise would stay behind.
void PagesTest::FreeTheDisk() {
  std::vector<std::string> drop;
  {
    // The names are gathered first and the inner scope ends the query, so the schema is not
    // changed while it is still being read.
    auto names =
        fx_->db().Query(ctx_, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'test_full_%'");
    ASSERT_TRUE(names) << names.error().message();
    while (names->Next()) {
      std::string name;
      ASSERT_TRUE(names->Scan(name));
      drop.push_back(std::move(name));
    }
  }
  for (const auto& name : drop) ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TRIGGER " + name)) << name;
}

::testing::AssertionResult PagesTest::RefusedForTheDisk(const http::testing::CurlResult& res, bool json) {
  const std::string text = l10n::T("en", kStorageErrorKey).str();
  if (res.status != 507) return ::testing::AssertionFailure() << "status " << res.status << ": " << res.body;
  if (!json) {
    if (res.body == text + "\n") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not the storage text: " << res.body;
  }
  // The whole value is compared, so an extra member fails while key order and spacing do not
  // matter.
  const nlohmann::json want = {{"data", nullptr}, {"error", {{"code", "storage_full"}, {"message", text}}}};
  // With exceptions off, a malformed body parses to a discarded value that does not equal want, so
  // it ends in the failure message and not in a throw.
  if (nlohmann::json::parse(res.body, nullptr, false) == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the storage envelope: " << res.body;
}

// The result includes from and stops before to: "[" and "]" on "a[b]c" give "[b". Without a
// closing to, the count runs past the end and substr returns the rest of the body.
std::string PagesTest::Between(const std::string& body, std::string_view from, std::string_view to) {
  auto at = body.find(from);
  if (at == std::string::npos) return {};
  return body.substr(at, body.find(to, at) - at);
}

std::vector<audit::AuditEntry> PagesTest::AuditRows(std::string_view action) {
  // At most 500 rows are requested. The loop below compares the action again, so the result holds
  // exact matches however widely the repository's filter reaches.
  auto rows = audit::AuditRepo().ListAudit(ctx_, fx_->db(), {.Action = std::string(action), .Limit = 500});
  EXPECT_TRUE(rows);
  std::vector<audit::AuditEntry> exact;
  for (auto& row : rows ? *rows : std::vector<audit::AuditEntry>{}) {
    if (row.Action == action) exact.push_back(std::move(row));
  }
  return exact;
}

void SettingsTest::SetUp() {
  PagesTest::SetUp();
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
}

http::testing::CurlResult SettingsTest::Post(const std::string& path, const std::string& token,
                                             const Fields& fields) {
  return PostForm(path, token, fields, {"Origin: " + Origin()});
}

// Uses a client of its own, not client_, so that two threads can post at the same time.
http::testing::CurlResult SettingsTest::PostAlone(const std::string& path, const std::string& token,
                                                  const std::string& field, const std::string& value) {
  http::testing::CurlClient own;
  http::Values form;
  form.Add(field, value);
  return own.Do("POST", URL(path), form.Encode(),
                {Cookie(token), "Origin: " + Origin(), "Content-Type: application/x-www-form-urlencoded"});
}

// Each array holds path, field and value. The server may handle the two saves in either order, so
// a test can rely only on what holds for both orders. Both joins come before the return, which
// keeps the references to a and b valid.
void SettingsTest::PostBothAtOnce(const std::string& token, const std::array<std::string, 3>& a,
                                  const std::array<std::string, 3>& b) {
  auto post = [&](const std::array<std::string, 3>& save) {
    auto res = PostAlone(save[0], token, save[1], save[2]);
    EXPECT_EQ(res.status, 204) << save[0] << ": " << res.body;
  };
  std::thread first(post, std::cref(a));
  std::thread second(post, std::cref(b));
  first.join();
  second.join();
}

// A failed read and a key without a value give the same marker text.
std::string SettingsTest::Stored(std::string_view key) {
  auto v = deps_.Settings->Get(ctx_, key);
  return v && *v ? **v : "<absent>";
}

void SettingsTest::Store(std::string_view key, std::string_view value) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value));
}

// Compares parsed JSON, so key order is irrelevant, but the row must hold exactly these details
// and no more. The details argument must itself be valid JSON, or parse throws.
bool SettingsTest::Audited(std::string_view action, std::string_view details) {
  auto want = nlohmann::json::parse(details);
  auto rows = AuditRows(action);
  return std::any_of(rows.begin(), rows.end(),
                     [&](const auto& row) { return nlohmann::json::parse(row.DataJSON) == want; });
}

// Take before from AuditRows with the same action ahead of the step under test; rows are told
// apart by ID, and the order of AuditRows is kept.
std::vector<audit::AuditEntry> SettingsTest::NewRows(std::string_view action,
                                                     const std::vector<audit::AuditEntry>& before) {
  std::vector<audit::AuditEntry> out;
  for (auto& row : AuditRows(action)) {
    if (std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.ID == row.ID; })) {
      out.push_back(row);
    }
  }
  return out;
}

}  // namespace cv::pages::testing
