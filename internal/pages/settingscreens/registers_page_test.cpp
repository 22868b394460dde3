// The registers screen on the real server: creating, renaming, locating and
// switching registers off and on, with the rules that keep one active.
#include "internal/pages/settingscreens/registers_page.h"

#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"
#include "internal/stock/locations_repo.h"
#include "internal/tills/registers_repo.h"

namespace cv::pages::settingscreens {
namespace {

// These tests drive the register routes over HTTP and then check three things: the answer, the
// rows the repository lists, and the audit rows. SetUp puts a settings store into deps_, adds the
// register routes to router_ and then starts serving, so the store and the routes are in place
// before a test sends its first request. Post sends forms the way the page's dialogs do, with the
// manager's token, while All reads the registers straight from the database, past the routes under
// test.
class RegistersPageTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerRegisters(router_, deps_);
    Serve();
  }
  // The HX-Request header marks the call as coming from htmx, which gets statuses and HX-Redirect.
  // Tests of a plain or JSON caller use PostForm directly and leave that header out.
  http::testing::CurlResult Post(const std::string& path, std::vector<std::pair<std::string, std::string>> form) {
    return PostForm(path, manager_token_, form, {"Origin: " + Origin(), "HX-Request: true"});
  }
  // A failed listing marks the test as failed and yields an empty vector, so a caller must be sure
  // a row exists before it indexes All()[0].
  std::vector<tills::RegisterAdmin> All() {
    auto all = tills::RegistersRepo().ListRegistersForAdmin(ctx_, fx_->db());
    EXPECT_TRUE(all);
    return all ? *all : std::vector<tills::RegisterAdmin>{};
  }
};

TEST_F(RegistersPageTest, CreateRenameAndKeepOneActive) {
  // The spaces around the name must be trimmed before it is stored: " Front " is listed as "Front"
  // below.
  auto first = Post("/api/registers", {{"name", " Front "}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("HX-Redirect"), "/registers");
  ASSERT_EQ(All().size(), 1u);
  std::string front = All()[0].ID;
  EXPECT_EQ(All()[0].Name, "Front");

  struct Refusal {
    std::string name, path, field_name, text;
  };
  // The last row posts to the existing register's own path, so the blank-name rule is checked on a
  // rename as well as on a create.
  const Refusal refusals[] = {
      {"a blank name", "/api/registers", "  ", "Enter a name for the register."},
      {"a line break", "/api/registers", "Back\nroom", "line breaks, tabs or hidden"},
      {"a zero-width character", "/api/registers", "Back\u200Broom", "line breaks, tabs or hidden"},
      {"a taken name", "/api/registers", "Front", "Could not create register"},
      {"renaming to blank", "/api/registers/" + front, " ", "Enter a name for the register."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.path, {{"name", c.field_name}});
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
  }
  EXPECT_EQ(All().size(), 1u);

  // The last active register stays on; with a second one, one may go.
  auto last = Post("/api/registers/" + front + "/active", {{"active", "0"}});
  EXPECT_EQ(last.status, 400);
  EXPECT_NE(last.body.find("Cannot deactivate the last active register"), std::string::npos);
  ASSERT_EQ(Post("/api/registers", {{"name", "Back"}}).status, 200);
  EXPECT_EQ(Post("/api/registers/" + front + "/active", {{"active", "0"}}).status, 200);
  std::string back;
  // The ID is looked up by name, so the test does not depend on the order in which the registers
  // are listed.
  for (const auto& g : All()) {
    if (g.Name == "Back") back = g.ID;
  }
  EXPECT_EQ(Post("/api/registers/" + back + "/active", {{"active", "0"}}).status, 400);
  // A switched-off register's name is still taken.
  EXPECT_NE(Post("/api/registers", {{"name", "Front"}}).body.find("Could not create register"), std::string::npos);
  EXPECT_EQ(Post("/api/registers/" + front + "/active", {{"active", "1"}}).status, 200);

  auto loc = stock::LocationsRepo().CreateStockLocation(ctx_, fx_->db(), "Cellar");
  ASSERT_TRUE(loc);
  EXPECT_EQ(Post("/api/registers/" + back, {{"name", "Back room"}, {"location_id", *loc}}).status, 200);
  auto page = Get("/registers", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-register=\"Back room\""), std::string::npos);
  EXPECT_NE(page.body.find("Cellar"), std::string::npos);
  // Refused posts must leave no audit row. The two creates are Front and Back, the one
  // deactivation is Front after Back existed, and the one update is the rename of Back that also
  // set its location.
  EXPECT_EQ(AuditRows("register_create").size(), 2u);
  EXPECT_EQ(AuditRows("register_deactivate").size(), 1u);
  EXPECT_EQ(AuditRows("register_update").size(), 1u);

  EXPECT_EQ(Get("/registers", cashier_token_).status, 403);
  // A plain post without htmx comes back to the page with the message.
  auto plain = PostForm("/api/registers", manager_token_, {{"name", ""}}, {"Origin: " + Origin()});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("Location"), "/registers?err=registers.error.required");
}

// A rename the full disk cannot take is refused 507 with the storage text,
// not blamed on the name, in the dialog's way and to a JSON caller alike.
TEST_F(RegistersPageTest, AFullDiskIsNamedAsTheStorageFailing) {
  ASSERT_EQ(Post("/api/registers", {{"name", "Front"}}).status, 200);
  const std::string front = All()[0].ID;
  // The disk fills after Front was created, so the renames below are the writes that fail.
  FillTheDiskFor("registers");
  EXPECT_TRUE(RefusedForTheDisk(Post("/api/registers/" + front, {{"name", "Back"}}), false));
  EXPECT_TRUE(RefusedForTheDisk(PostForm("/api/registers/" + front, manager_token_, {{"name", "Back"}},
                                         {"Origin: " + Origin(), "Accept: application/json"}),
                                true));
  EXPECT_EQ(All()[0].Name, "Front");
  EXPECT_TRUE(AuditRows("register_update").empty());
}

TEST_F(RegistersPageTest, AnAdditionalTillManagesNoRegisters) {
  // A stored main till address is what turns this till into an additional one; the same create
  // succeeds in the tests above, where none is set.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.1:8080"));
  auto res = Post("/api/registers", {{"name", "Front"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("manage registers on the main till"), std::string::npos);
  EXPECT_TRUE(All().empty());
  EXPECT_EQ(Get("/registers", manager_token_).status, 200) << "the page itself still shows";
}

}  // namespace
}  // namespace cv::pages::settingscreens
