// A till asks a main till to pair and is approved there, two real programs in
// one real browser.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace pairing_flow {

const std::string& Made(const std::string& dir) {
  std::filesystem::create_directories(dir);
  return dir;
}

// The program on its own data folder, stopped at the end.
struct Program {
  explicit Program(const std::string& dir)
      : proc(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", Made(dir)},
                                        {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                        {"CV_OPEN_BROWSER", "0"},
                                        {"CV_LAN_DISCOVERY", "false"}},
                                .cwd = dir}),
        url(browsertest::ListeningURL(proc)) {}
  ~Program() {
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.Wait(testsupport::kHangLimit), 0) << proc.Output();
  }
  e2e::Process proc;
  std::string url;
};

TEST(Browser, PairingRequestApprovedOnTheMainTill) {
  testsupport::TempDir tmp("browser-pairing-flow");
  const std::string main_dir = tmp.path() + "/main", id = "b7f0c1de-2a44-4c8e-9e11-5a3f0c2d9e01";
  {
    // The main till's LAN till id, as its discovery would announce it.
    Program first(main_dir);
    ASSERT_FALSE(first.url.empty()) << first.proc.Output();
  }
  {
    auto database = db::Open(main_dir + "/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_TRUE((*database)->Exec(Context(), "INSERT OR REPLACE INTO settings (key, value) VALUES "
                                             "('lan_discovery.till_id', ?)",
                                  id));
    (*database)->Close();
  }
  Program main(main_dir), joining(tmp.path() + "/joining");
  ASSERT_FALSE(main.url.empty()) << main.proc.Output();
  ASSERT_FALSE(joining.url.empty()) << joining.proc.Output();
  auto [status, output] = browsertest::RunScriptAt(main.url, "pairing_flow.js", {joining.url, id});
  EXPECT_EQ(status, 0) << output << "\nmain till:\n" << main.proc.Output() << "\njoining till:\n" << joining.proc.Output();
}

}  // namespace pairing_flow
}  // namespace cv
