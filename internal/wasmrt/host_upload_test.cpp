/*
 * Exercises the upload registry from both sides: tests stage files through the host functions and
 * then let a small WebAssembly guest open, read and close them by token, one command per line. The
 * expected results are the printed numbers, so the tests pin down both the error codes and the
 * order in which handles are numbered. The registry is shared by the process and keeps its
 * counters, which is why plug-in ids come from the test names. Real files in a temporary directory
 * show when a staged file is deleted and when it is handed back.
 */
#include "internal/wasmrt/uploads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/text.h"
#include "internal/dbtest/log_capture.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/wasmrt/host_module.h"
#include "internal/wasmrt/line_guest_test.h"
#include "platform/wasm/engine.h"
#include "platform/wasm/wasm_testing.h"

namespace cv::wasmrt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A plug-in that runs one upload call per line and prints its result:
//   open <token> ("-": empty) | read <h> <cap> | close <h> | readbad <h>
// A read also prints up to 40 bytes of what it got.
const char* kUploadGuest = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(upload_open) int upload_open(const char* token, int len);
CV(upload_read) int upload_read(int h, char* out, int cap);
CV(upload_close) int upload_close(int h);
static char line[512];
static char out[400000];
int main(void) {
  while (fgets(line, sizeof line, stdin)) {
    char a[256] = {0};
    int x = 0, y = 0;
    if (sscanf(line, "open %255s", a) == 1) {
      if (strcmp(a, "-") == 0) a[0] = 0;
      printf("%d\n", upload_open(a, (int)strlen(a)));
    } else if (sscanf(line, "read %d %d", &x, &y) == 2) {
      int rc = upload_read(x, out, y);
      printf("%d", rc);
      if (rc > 0) printf(" %.*s", rc < 40 ? rc : 40, out);
      printf("\n");
    } else if (sscanf(line, "close %d", &x) == 1) {
      printf("%d\n", upload_close(x));
    } else if (sscanf(line, "readbad %d", &x) == 1) {
      printf("%d\n", upload_read(x, (char*)0xFFFFFF00, 200));
    } else {
      return 2;
    }
  }
  return 0;
}
)";

// Each test works under its own name as plug-in id, so its handles start at 0 whatever ran before.
// The compiled guest is shared by the suite, as running it does not change the module.
class UploadTest : public pluginreg::RegistryTest {
 protected:
  static void SetUpTestSuite() { module_ = new std::shared_ptr<const wasm::Module>(testing::CompileC(kUploadGuest)); }
  void SetUp() override {
    RegistryTest::SetUp();
    // Handle numbers live as long as the process: each test has plug-ins of its own.
    id_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    st_.pluginID = id_;
    st_.db = &DB();
    st_.ctx = ctx_;
    dir_ = wasm::testing::TempDir() / ("uploads-" + id_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Also deletes files that a test left staged, for its own id and for the second plug-in some
    // tests make up from it.
    Uploads().CloseAll(id_);
    Uploads().CloseAll(id_ + "-other");
  }
  std::string File(const std::string& name, const std::string& body) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  // A refusal is recorded as a test failure but yields an empty token, so the test goes on. Tests
  // that expect a refusal call StageUpload directly.
  std::string Stage(const std::string& name, const std::string& body, bool kept = false) {
    auto t = kept ? StageUploadKept(id_, File(name, body)) : StageUpload(id_, File(name, body));
    EXPECT_TRUE(t) << t.error();
    return t.value_or("");
  }
  // Without a state of its own a run uses the fixture's; tests pass a changed copy to see how the
  // guard reacts.
  std::vector<std::string> Run(const std::vector<std::string>& lines, HostState* st = nullptr) {
    return testing::RunLines(**module_, st ? st : &st_, lines);
  }

  static std::shared_ptr<const wasm::Module>* module_;
  std::string id_;
  fs::path dir_;
  HostState st_;
};
std::shared_ptr<const wasm::Module>* UploadTest::module_ = nullptr;

TEST_F(UploadTest, TokensAndHandles) {
  const std::string token = Stage("photo.jpg", "JPEGDATA");
  const std::string path = (dir_ / "photo.jpg").string();
  auto theirs = StageUpload(id_ + "-other", File("theirs.bin", "x"));
  ASSERT_TRUE(theirs);
  // Later steps build on handles 0 and 1 from the first two, so the order counts. -4 marks a
  // malformed token or argument, -1 a well-formed token or handle that this plug-in does not have.
  // The upper-case case keeps the length at 32, so only the letter can be the reason for its
  // refusal. Another plug-in's token looks just like one that was never staged.
  const std::vector<testing::Step> steps = {
      {"two handles on one token", "open " + token, "0"},
      {"", "open " + token, "1"},
      {"a read gets the file", "read 0 100", "8 JPEGDATA"},
      {"the second handle reads from its own start", "read 1 4", "4 JPEG"},
      {"then the end", "read 0 100", "0"},
      {"an upper-case digit", "open A" + token.substr(1), "-4"},
      {"31 digits", "open " + token.substr(0, 31), "-4"},
      {"an empty token", "open -", "-4"},
      {"over 64 bytes", "open " + std::string(65, 'a'), "-4"},
      {"a token never staged", "open " + std::string(32, 'a'), "-1"},
      {"another plug-in's token", "open " + *theirs, "-1"},
      {"capacity 0", "read 0 0", "-4"},
      {"an out range past the memory", "readbad 0", "-4"},
      {"a handle never opened", "read 9 10", "-1"},
      {"closing one handle closes the token's others", "close 1", "0"},
      {"", "read 0 10", "-1"},
      {"the token is used up", "open " + token, "-1"},
      {"closing again", "close 1", "0"},
  };
  testing::ExpectSteps([&](const std::vector<std::string>& lines) { return Run(lines); }, steps);
  // Handle 0 was not closed by name, yet the file is gone: closing handle 1 used up the token.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(TakeUpload(id_, token), "");

  // Outside a plug-in call, or in one that parses an import file, nothing opens.
  const std::string next = Stage("next.bin", "n");
  HostState import_call = st_;
  import_call.fileImport = true;
  // The token is good and staged, so -2 can only come from the import flag. The guard runs first
  // in all three calls, close included.
  EXPECT_EQ(Run({"open " + next, "read 0 1", "close 0"}, &import_call), (std::vector<std::string>{"-2", "-2", "-2"}));
  HostState no_db = st_;
  no_db.db = nullptr;
  EXPECT_EQ(Run({"open " + next}, &no_db), std::vector<std::string>{"-3"});
}

TEST_F(UploadTest, KeptUploadsGoBackToTheScreen) {
  const std::string kept = Stage("kept.jpg", "KEEP", true);
  const std::string plain = Stage("plain.jpg", "GONE");
  // The plain upload is handle 1 although handle 0 was closed before it was opened, since freed
  // numbers are not handed out again.
  EXPECT_EQ(Run({"open " + kept, "close 0", "open " + plain, "close 1"}),
            (std::vector<std::string>{"0", "0", "1", "0"}));
  // The token was closed in the guest, but as a kept one its path was set aside instead of
  // deleted.
  const std::string path = TakeUpload(id_, kept);
  EXPECT_EQ(path, (dir_ / "kept.jpg").string());
  EXPECT_EQ(wasm::testing::ReadAll(path), "KEEP");  // the caller's now
  EXPECT_EQ(TakeUpload(id_, kept), "");
  // Empty for a different reason than the line above: this token ended when the guest closed its
  // handle, and the file went with it.
  EXPECT_EQ(TakeUpload(id_, plain), "");
  EXPECT_FALSE(fs::exists(dir_ / "plain.jpg"));

  // Released tokens are deleted, staged or closed kept.
  const std::string a = Stage("a.bin", "a"), b = Stage("b.bin", "b", true);
  // Closing moves b to the kept files while a is still staged and unopened, so the release below
  // meets both kinds, plus a token that does not exist.
  EXPECT_EQ(Run({"open " + b, "close 2"}), (std::vector<std::string>{"2", "0"}));
  ReleaseUploads(id_, {a, b, std::string(32, 'f')});
  EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "b.bin"));
}

TEST_F(UploadTest, Limits) {
  dbtest::LogCapture logs;
  std::vector<std::string> tokens;
  // Seven plain uploads and one kept make eight, the limit.
  for (int i = 0; i < 7; ++i) tokens.push_back(Stage(fmt::format("f{}.bin", i), "data"));
  const std::string kept = Stage("kept.bin", "k", true);
  EXPECT_EQ(Run({"open " + kept, "close 0"}), (std::vector<std::string>{"0", "0"}));
  // A closed kept upload still counts until it is taken.
  auto ninth = StageUpload(id_, File("ninth.bin", "9"));
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(Is(ninth.error(), ErrTooManyUploads));
  EXPECT_EQ(logs.Matching(fmt::format("[wasm:{}] upload staging refused: plugin already holds the maximum number of "
                                      "staged uploads",
                                      id_))
                .size(),
            1u);
  // Taking the kept upload frees the place that the refused ninth file needed.
  ASSERT_NE(TakeUpload(id_, kept), "");
  const std::string last = Stage("ninth.bin", std::string(300000, 'z'));

  // Eight handles at once, a ninth has no room even for a good token.
  std::vector<std::string> lines;
  // Seven tokens for eight opens: the index wraps, so the first token is opened twice. This shows
  // that the limit counts handles and not tokens.
  for (int i = 0; i < 8; ++i) lines.push_back("open " + tokens[static_cast<size_t>(i) % tokens.size()]);
  lines.push_back("open " + last);
  auto got = Run(lines);
  ASSERT_EQ(got.size(), 9u);
  // Handle 0 went to the kept upload above, so these eight are 1 to 8.
  EXPECT_EQ(got[7], "8");
  // The token is staged and well formed; -6 speaks only of the handle limit, and the refused open
  // does not use up number 9.
  EXPECT_EQ(got[8], "-6");

  // The plug-in unloaded: its files are deleted, its handle numbers go on.
  Uploads().CloseAll(id_);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(fs::exists(dir_ / fmt::format("f{}.bin", i))) << i;
  const std::string again = Stage("again.bin", std::string(300000, 'z'));
  // Handle 9 follows on from 8 despite the unload. A read is cut to 262,144 bytes, so the
  // 300,000-byte file takes two, 262,144 + 37,856, and the third returns 0 for the end. The guest
  // prints just the first 40 bytes of each.
  EXPECT_EQ(Run({"open " + again, "read 9 300000", "read 9 300000", "read 9 300000"}),
            (std::vector<std::string>{"9", "262144 " + std::string(40, 'z'), "37856 " + std::string(40, 'z'), "0"}));
}

}  // namespace
}  // namespace cv::wasmrt
