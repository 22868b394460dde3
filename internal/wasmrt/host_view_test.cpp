/*
 * Runs small C plug-ins against the real host functions and compares the codes they print with the
 * expected ones. Each input line makes one host call, so a list of lines is a sequence in one
 * instance, and handles and call counts carry over from line to line. The fixture gives plug-in
 * "acme" a manifest file, grants in the database and a made-up shop to read. Refusals are checked
 * twice where it matters: by the code the guest sees and by the rows left in the audit log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/coreviews/core_views.h"
#include "internal/imaging/imaging.h"
#include "internal/itemimages/itemimages.h"
#include "internal/paths/paths.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/wasmrt/host_module.h"
#include "internal/wasmrt/line_guest_test.h"

namespace cv::wasmrt {
namespace {

// A plug-in that runs one view_query per line, "<name> <args> <cap>" ("-"
// for an empty text; "long" for a name of 129 bytes, "bigargs" for 4,097
// bytes of arguments), and prints the result and what fits of the rows.
const char* kViewGuest = R"(
#include <stdio.h>
#include <string.h>
__attribute__((import_module("cv"), import_name("view_query")))
int view_query(const char* name, int nlen, const char* args, int alen, char* out, int cap);
static char line[1024], out[4096], big[5000];
int main(void) {
  memset(big, 'a', sizeof big);
  while (fgets(line, sizeof line, stdin)) {
    char name[256] = {0}, args[512] = {0};
    int cap = 0;
    if (sscanf(line, "%255s %511s %d", name, args, &cap) != 3) return 2;
    if (strcmp(args, "-") == 0) args[0] = 0;
    int rc;
    if (strcmp(name, "long") == 0) rc = view_query(big, 129, "", 0, out, cap);
    else if (strcmp(name, "bigargs") == 0) rc = view_query("shop.context.v1", 15, big, 4097, out, cap);
    else if (strcmp(name, "-") == 0) rc = view_query("", 0, args, (int)strlen(args), out, cap);
    else rc = view_query(name, (int)strlen(name), args, (int)strlen(args), out, cap);
    printf("%d", rc);
    if (rc > 0) printf(" %.*s", rc < cap ? rc : cap, out);
    printf("\n");
  }
  return 0;
}
)";

// One item-picture call per line: "open <id> <kind>" ("long" for an id of
// 129 bytes) or "read <handle> <cap>"; prints the result.
const char* kImageGuest = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(item_image_open) int item_image_open(const char* id, int idlen, const char* kind, int kindlen);
CV(item_image_read) int item_image_read(int h, char* out, int cap);
static char line[1024], out[300000], big[200];
int main(void) {
  memset(big, 'a', sizeof big);
  while (fgets(line, sizeof line, stdin)) {
    char id[256] = {0}, kind[64] = {0};
    int h = 0, cap = 0;
    if (sscanf(line, "open %255s %63s", id, kind) == 2) {
      if (strcmp(id, "long") == 0) printf("%d\n", item_image_open(big, 129, kind, strlen(kind)));
      else printf("%d\n", item_image_open(id, strlen(id), kind, strlen(kind)));
    } else if (sscanf(line, "read %d %d", &h, &cap) == 2) {
      printf("%d\n", item_image_read(h, out, cap));
    } else return 2;
  }
  return 0;
}
)";

// The built guest is shared by the suite, while st_ is new for each test. Within a test Run uses
// the same st_ by default, so its view calls add up towards the limit of 64 and its manifest facts
// stay as first read.
class ViewQueryTest : public pluginreg::RegistryTest {
 protected:
  static void SetUpTestSuite() { module_ = new std::shared_ptr<const wasm::Module>(testing::CompileC(kViewGuest)); }
  void SetUp() override {
    RegistryTest::SetUp();
    paths::SetDataDir(fx_->dir());
    Plugin({.id = "acme"});
    Manifest(R"(["view:sales"])");
    // "view:stock" is granted although the manifest does not ask for it, so the refusal of
    // stock.levels.v1 further down rests on views_used and not on a missing grant.
    for (const char* p : {"view:sales", "view:stock"}) {
      Exec(fmt::format("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES ('acme/{}', "
                       "'acme', '{}', 1)",
                       p, p));
    }
    st_.views = testing::CornerShopViews();
    st_.pluginID = "acme";
    st_.db = &DB();
    st_.ctx = ctx_;
  }
  // Overwrites the manifest, with views_used fixed and only the permissions changing. The stream
  // is a temporary, so the file is closed and complete when the statement ends. A HostState that
  // has already loaded its manifest facts keeps the old ones.
  void Manifest(const std::string& permissions) {
    auto dir = std::filesystem::path(paths::Plugins()) / "acme" / "1.0.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "manifest.json")
        << R"({"id":"acme","name":"Acme","version":"1.0.0","runtime":"wasm","entrypoint":"plugin.wasm",)"
        << R"("views_used":["shop.context.v1"],"permissions":)" << permissions << "}";
  }
  std::vector<std::string> Run(const std::vector<std::string>& lines, HostState* st = nullptr) {
    return testing::RunLines(**module_, st ? st : &st_, lines);
  }
  // Matches the reason anywhere in the text. As the pattern goes to LIKE, an underscore in it
  // matches any one character.
  int64_t Denials(const std::string& reason) {
    return Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND "
                 "json_extract(data_json, '$.reason') LIKE ?",
                 "%" + reason + "%");
  }

  static std::shared_ptr<const wasm::Module>* module_;
  HostState st_;
};
std::shared_ptr<const wasm::Module>* ViewQueryTest::module_ = nullptr;

TEST_F(ViewQueryTest, ItemPicturesReadInChunksWithinTheirLimits) {
  static auto images = testing::CompileC(kImageGuest);
  auto run = [&](const std::vector<std::string>& lines) {
    // Each run gets a copy, and st_ itself is never run in this test. So every run starts with no
    // open pictures, no opens counted and the manifest still unread, and its first handle is 0.
    HostState call = st_;
    return testing::RunLines(*images, &call, lines);
  };
  imaging::Image img{300, 200, std::vector<uint8_t>(300 * 200 * 4, 200)};
  ASSERT_TRUE(imaging::WriteThumbPNG(img, itemimages::ItemThumbFile("photo")));
  // Taken from the same call itemImageOpen makes, so the expected sizes follow the encoder. The
  // steps need it to be above 100 bytes and at most 262,144 after the first 100, or "the rest"
  // would not come in one read.
  auto jpeg = itemimages::Ref("photo", "thumb");
  ASSERT_TRUE(jpeg) << jpeg.error();
  const std::string whole = std::to_string(jpeg->size());

  EXPECT_EQ(run({"open photo thumb"}), std::vector<std::string>{"-2"});  // no "view:inventory"
  Exec("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
       "('acme/view:inventory', 'acme', 'view:inventory', 1)");
  // The order counts. Handle 0 is freed by the read that answers 0, and "ref" then gets 1, which
  // stays open because no read goes past its end. Failed opens take no number, so the next three
  // get 2, 3 and 4; with 1 that makes four open, and one more gives -6.
  const std::vector<testing::Step> steps = {
      {"the photo", "open photo thumb", "0"},
      {"", "read 0 100", "100"},
      {"the rest in one read", "read 0 300000", std::to_string(jpeg->size() - 100)},
      {"its end", "read 0 300000", "0"},
      {"then gone", "read 0 300000", "-1"},
      {"ref falls back to the photo", "open photo ref", "1"},
      {"", "read 1 300000", whole},
      {"no reference picture", "open photo ai_ref", "-1"},
      {"no photo", "open other thumb", "-1"},
      {"a kind in capitals", "open photo THUMB", "-4"},
      {"an id that names a path", "open a/b thumb", "-4"},
      {"an id of 129 bytes", "open long thumb", "-4"},
      {"an empty read buffer", "read 1 0", "-4"},
      {"", "open photo thumb", "2"},
      {"", "open photo thumb", "3"},
      {"", "open photo thumb", "4"},
      {"a fifth open at once", "open photo thumb", "-6"},
  };
  testing::ExpectSteps(run, steps);

  // The 65th open of a call is over the limit, however the 64 before it went.
  std::vector<std::string> lines(64, "open photo THUMB");
  lines.push_back("open photo thumb");
  auto got = run(lines);
  ASSERT_EQ(got.size(), 65u);
  // The same line gives 0 at the start of the steps above, so only the count of attempts can turn
  // it into -5.
  EXPECT_EQ(got[64], "-5");

  // An AI agent sends catalogue pictures only with "ai.send.catalog".
  Manifest(R"(["view:inventory","ai.agent"])");
  // "view:inventory" is still granted, so the -2 comes from the data class check alone.
  EXPECT_EQ(run({"open photo thumb"}), std::vector<std::string>{"-2"});
  Exec("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
       "('acme/ai.send.catalog', 'acme', 'ai.send.catalog', 1)");
  // No operator is set up, yet the open succeeds: itemImageOpen asks for the data class grant but
  // does not go through agentReadAllowed.
  EXPECT_EQ(run({"open photo thumb"}), std::vector<std::string>{"0"});
}

TEST_F(ViewQueryTest, ListedGrantedViewsRun) {
  auto rows = Run({"shop.context.v1 - 4000"});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_GT(std::atoi(rows[0].c_str()), 0) << rows[0];
  // The guest prints the code, a space and the rows. RunLines splits at line breaks, so this
  // relies on the rows coming as one line, and on their fitting the guest's 4,000 bytes.
  const std::string answer = rows[0].substr(rows[0].find(' ') + 1);
  const std::string full = std::to_string(answer.size());
  // Each case stops at a different check of viewQuery: the two long inputs and the empty name at
  // the length test, the unknown view at the lookup, the unlisted one at the manifest, the bad
  // arguments last, at ParseArgs. With a buffer of 10 the code is still the full length, which
  // tells the guest how much room it needs.
  const std::vector<testing::Step> steps = {
      {"the rows again", "shop.context.v1 - 4000", full + " " + answer},
      {"a short buffer gets the full length", "shop.context.v1 - 10", full + " " + answer.substr(0, 10)},
      {"empty arguments object", "shop.context.v1 {} 4000", full + " " + answer},
      {"an argument the view does not take", R"(shop.context.v1 {"days":1} 4000)", "-4"},
      {"arguments that are no JSON", "shop.context.v1 {days 4000", "-4"},
      {"a view that does not exist", "no.such.v1 - 4000", "-1"},
      {"a view not listed in the manifest", "stock.levels.v1 - 4000", "-2"},
      {"an empty name", "- - 4000", "-4"},
      {"a name of 129 bytes", "long - 4000", "-4"},
      {"arguments over 4,096 bytes", "bigargs - 4000", "-4"},
  };
  testing::ExpectSteps([&](const std::vector<std::string>& lines) { return Run(lines); }, steps);
  EXPECT_NE(answer.find("Corner Shop"), std::string::npos) << answer;
  EXPECT_EQ(Denials("view stock.levels.v1 not listed in manifest views_used"), 1);

  // The permission is asked on every call.
  Exec("UPDATE plugin_permissions SET granted = 0 WHERE permission = 'view:sales'");
  // st_ has its manifest facts cached by now, but grants are not cached with them. This is its
  // twelfth call, far from the limit, so the answer is -2 and not -5.
  EXPECT_EQ(Run({"shop.context.v1 - 4000"}), std::vector<std::string>{"-2"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND "
                  "json_extract(data_json, '$.permission') = 'view:sales'"),
            1);
}

TEST_F(ViewQueryTest, LimitsAndWhoMayAsk) {
  // 64 calls in one call, whatever they give; the 65th is over the limit.
  std::vector<std::string> lines(64, "no.such.v1 - 10");
  lines.push_back("shop.context.v1 - 4000");
  auto got = Run(lines);
  ASSERT_EQ(got.size(), 65u);
  // The 64th call still reaches the lookup and gets its "not found"; the 65th is stopped although
  // its view is listed and granted.
  EXPECT_EQ(got[63], "-1");
  EXPECT_EQ(got[64], "-5");

  // The states from here on are fresh ones, as st_ has used up its calls and would only answer -5.
  HostState import_call;
  import_call.pluginID = "acme";
  import_call.db = &DB();
  import_call.fileImport = true;
  EXPECT_EQ(Run({"shop.context.v1 - 4000"}, &import_call), std::vector<std::string>{"-2"});
  // With neither plug-in nor database set, the guard must answer before anything follows st->db.
  HostState none;
  EXPECT_EQ(Run({"shop.context.v1 - 4000"}, &none), std::vector<std::string>{"-3"});

  // An AI agent reads only for an operator, and there is none here.
  Manifest(R"(["view:sales","ai.agent"])");
  HostState agent;
  agent.pluginID = "acme";
  agent.db = &DB();
  // The view is listed and "view:sales" granted, so the call gets as far as agentReadAllowed. No
  // view sources are needed, as the refusal comes before the view would run.
  EXPECT_EQ(Run({"shop.context.v1 - 4000"}, &agent), std::vector<std::string>{"-2"});
  EXPECT_EQ(Denials("view_query outside an operator's ui ask"), 1);
}

}  // namespace
}  // namespace cv::wasmrt
