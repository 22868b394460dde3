#pragma once

#include <algorithm>
#include <chrono>
// Browser tests: the server under test on 127.0.0.1 and a script of this
// folder run with node against it, and the embedded static files the pages load.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/assets/assets.h"
#include "internal/auth/router.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/server/http_server.h"
#include "internal/render/render.h"
#include "internal/l10n/translate.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"

namespace cv::browsertest {

inline constexpr std::chrono::minutes kScriptHangLimit{15};

// The address of the chromium this test program's scripts share
// (browser_host.js, started on first use, stopped at exit), or "" when it
// did not start: the scripts then start a browser each. A chromium start is
// about five CPU-seconds, as much as a short flow's own work.
inline const std::string& SharedBrowser() {
  static std::string endpoint;
  static e2e::Process* host = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* src = std::getenv("CV_SOURCE_DIR");
    host = new e2e::Process("/usr/bin/node", {.args = {std::string(src ? src : ".") + "/tests/browser/browser_host.js"},
                                              .inherit_env = true});
    // The address runs to the end of the line that names it.
    constexpr std::string_view kMark = "browser at ";
    if (host->WaitForOutput(std::string(kMark), testsupport::kHangLimit)) {
      testsupport::Eventually([&] {
        const std::string out = host->Output();
        const auto at = out.find(kMark);
        const auto eol = out.find('\n', at);
        if (eol == std::string::npos) return false;
        endpoint = out.substr(at + kMark.size(), eol - at - kMark.size());
        return true;
      });
    }
    if (endpoint.empty()) {
      std::fprintf(stderr, "shared browser did not start, each script starts its own:\n%s\n", host->Output().c_str());
      delete host;
      host = nullptr;
      return;
    }
    std::atexit([] {
      host->Signal(SIGTERM);
      host->Wait(testsupport::kHangLimit);
      delete host;
    });
  });
  return endpoint;
}

// Runs tests/browser/<script> with node against the server at url (the
// script's arguments: url, then args). The script's exit status (nothing
// when it did not end in time) and what it printed. Each step of a script
// ends a hung wait of its own; the limit here only stops a script that hangs
// outside them, far above what a whole flow takes under the sanitizers on a
// busy machine.
inline std::pair<std::optional<int>, std::string> RunScriptAt(const std::string& url, std::string_view script,
                                                              std::vector<std::string> args = {}) {
  args.insert(args.begin(), url);
  const char* src = std::getenv("CV_SOURCE_DIR");
  args.insert(args.begin(), std::string(src ? src : ".") + "/tests/browser/" + std::string(script));
  std::map<std::string, std::string> env;
  if (const std::string& browser = SharedBrowser(); !browser.empty()) env["CV_BROWSER_WS"] = browser;
  e2e::Process node("/usr/bin/node", {.args = std::move(args), .env = std::move(env), .inherit_env = true});
  auto status = node.Wait(kScriptHangLimit);
  std::string output = node.Output();
  // A script's "figures:" lines (what it measured, for the record) reach the
  // test's own output whether it passed or not.
  for (size_t at = output.find("figures: "); at != std::string::npos; at = output.find("figures: ", at + 1)) {
    if (at == 0 || output[at - 1] == '\n') {
      std::printf("%s: %s\n", std::string(script).c_str(), output.substr(at, output.find('\n', at) - at).c_str());
    }
  }
  std::fflush(stdout);
  return {status, std::move(output)};
}

// The address the real program says it listens on, or "" when it does not
// say so before it counts as hung.
inline std::string ListeningURL(e2e::Process& till) {
  if (!till.WaitForOutput("listening on 127.0.0.1:", testsupport::kHangLimit)) return {};
  std::smatch m;
  std::string out = till.Output();
  if (!std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return {};
  return "http://127.0.0.1:" + m[1].str();
}

// What the till wrote and, if it has ended, how: for a failed script's
// message (a page that cannot connect says nothing of why the till went).
inline std::string TillSaid(e2e::Process& till) {
  // Looked at first: a till that ended has then handed over all it wrote.
  const auto status = till.Wait(std::chrono::milliseconds(0));
  std::string said = "\n--- the till's output:\n" + till.Output();
  if (status) said += "\n--- the till ended with status " + std::to_string(*status);
  return said;
}

// Runs the real program on the data folder dir + "/data", the script against
// it, then stops the program; any fault fails the running test. With
// between, the script runs twice: first with the argument "setup" (the first
// run), then after between() changed the data folder under the running
// program, without it. args follow the address on the script's command line;
// env adds to the program's environment.
inline void RunScriptOnProgram(const std::string& dir, std::string_view script,
                               const std::function<void()>& between = nullptr, std::vector<std::string> args = {},
                               std::map<std::string, std::string> env = {}) {
  // No flow scans the machine's own network for printers.
  env.insert({{"CV_DATA_DIR", dir + "/data"},
              {"CV_LISTEN_ADDR", "127.0.0.1:0"},
              {"CV_OPEN_BROWSER", "0"},
              {"CV_LAN_DISCOVERY", "false"}});
  e2e::Process till(e2e::PosBinary(), {.env = std::move(env), .cwd = dir});
  std::string url = ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  if (between) {
    auto [setup_status, setup_output] = RunScriptAt(url, script, {"setup"});
    ASSERT_EQ(setup_status, 0) << setup_output << TillSaid(till);
    between();
  }
  auto [status, output] = RunScriptAt(url, script, std::move(args));
  EXPECT_EQ(status, 0) << output << TillSaid(till);
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

// Runs the script against the real program on the data folder dir +
// "/data", which the script has stopped as an update stops it (SIGTERM) and
// started again on the same address whenever it prints the line "restart the
// till #n" (n from 1): once the till listens again the file dir +
// "/restarted-<n>" is there for the script to wait on. The browser's page
// stays open across each restart, as a till's screen does.
inline void RunScriptAcrossRestarts(const std::string& dir, std::string_view script,
                                    std::map<std::string, std::string> env = {}) {
  const std::string addr = "127.0.0.1:" + std::to_string(e2e::FreeLoopbackPort());
  env.insert({{"CV_DATA_DIR", dir + "/data"},
              {"CV_LISTEN_ADDR", addr},
              {"CV_OPEN_BROWSER", "0"},
              {"CV_LAN_DISCOVERY", "false"}});
  auto start = [&] {
    auto till = std::make_unique<e2e::Process>(e2e::PosBinary(), e2e::ProcessOptions{.env = env, .cwd = dir});
    EXPECT_TRUE(till->WaitForOutput("listening on " + addr, testsupport::kHangLimit)) << till->Output();
    return till;
  };
  auto till = start();
  std::string said;
  const char* src = std::getenv("CV_SOURCE_DIR");
  std::map<std::string, std::string> node_env;
  if (const std::string& browser = SharedBrowser(); !browser.empty()) node_env["CV_BROWSER_WS"] = browser;
  e2e::Process node("/usr/bin/node",
                    {.args = {std::string(src ? src : ".") + "/tests/browser/" + std::string(script), "http://" + addr,
                              dir},
                     .env = std::move(node_env),
                     .inherit_env = true});
  for (int n = 1;; ++n) {
    if (!node.WaitForOutput(fmt::format("restart the till #{}\n", n), kScriptHangLimit)) break;
    till->Signal(SIGTERM);
    EXPECT_EQ(till->Wait(testsupport::kHangLimit), 0) << till->Output();
    said += till->Output();
    till = start();
    std::ofstream(fmt::format("{}/restarted-{}", dir, n)) << "listening\n";
  }
  auto status = node.Wait(kScriptHangLimit);
  EXPECT_EQ(status, 0) << node.Output() << "\n--- the till's output:\n" << said << till->Output();
  till->Signal(SIGTERM);
  EXPECT_EQ(till->Wait(testsupport::kHangLimit), 0) << till->Output();
}

// A data folder dir + "/data" whose database sells three items (coffee
// beans 12.00, milk 2.10 at the reduced rate, green tea 3.50), with any
// further statements run after them.
inline void SeedSaleItems(const std::string& dir, std::initializer_list<std::string_view> more = {}) {
  auto database = db::Open(dir + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  ASSERT_TRUE((*database)->Exec(ctx,
                                "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
                                "('item-beans', 'BEANS', 'Coffee beans', 1200, 'tax_std', 1), "
                                "('item-milk', 'MILK', 'Milk', 210, 'tax_red', 1), "
                                "('item-tea', 'TEA', 'Green tea', 350, 'tax_std', 1)"));
  for (std::string_view sql : more) ASSERT_TRUE((*database)->Exec(ctx, sql)) << sql;
}

// A data folder dir + "/data" whose database sells a price list imported
// without a category column: count items "Item 00000", "Item 00001", ...,
// written out of name order and none in a category, the sale screen's grid
// in the browsing mode given.
inline void SeedPriceList(const std::string& dir, int count, std::string_view browsing_mode) {
  auto database = db::Open(dir + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  auto st = db::WithTx(ctx, **database, [&](db::Tx& tx) -> Status {
    for (int i = 0; i < count; ++i) {
      int n = static_cast<int>((static_cast<int64_t>(i) * 7919) % count);
      auto r = tx.Exec(ctx,
                       "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
                       "(?, ?, ?, ?, 'tax_std', 1)",
                       fmt::format("item-{:05}", i), fmt::format("SKU-{:05}", n), fmt::format("Item {:05}", n),
                       100 + n % 900);
      if (!r) return Fail(r.error());
    }
    auto mode = tx.Exec(ctx, "INSERT INTO settings (key, value) VALUES ('sale.browsing_mode', ?)", browsing_mode);
    if (!mode) return Fail(mode.error());
    return Ok();
  });
  ASSERT_TRUE(st) << st.error();
}

// The rows of an installed card-terminal plug-in (its catalogue listing, the
// plug-in and its events grant) a test seeds beside the entries and hooks
// it wants, and the module it runs, written into dir's data folder.
inline constexpr std::string_view kCardTerminalListing =
    "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
    "api_version, published_at) VALUES ('card-terminal', '1.0.0', 'Card terminal', 'wasm', 'plugin.wasm', "
    "'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')";
inline constexpr std::string_view kCardTerminalPlugin =
    "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
    "('card-terminal', 'Card terminal', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')";
inline constexpr std::string_view kCardTerminalGrant =
    "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
    "('card-terminal/events:receive', 'card-terminal', 'events:receive', 1)";
// Its payment entry: the method "card", labelled Card.
inline constexpr std::string_view kCardTerminalCardEntry =
    "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json, trigger_event) "
    "VALUES ('card-terminal/card', 'card-terminal', 'payment', 'card', 'Card', 0, 1, '{}', 'payment.card.requested')";
inline void PlaceCardTerminal(const std::string& dir, const std::string& module) {
  auto folder = std::filesystem::path(dir) / "data" / "plugins" / "card-terminal" / "1.0.0";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "plugin.wasm", std::ios::binary) << module;
}

// Serves the handler on 127.0.0.1 while the script runs against it, then stops it.
inline std::pair<std::optional<int>, std::string> RunScript(http::Handler handler, std::string_view script,
                                                            std::vector<std::string> args = {}) {
  auto srv = server::New(std::move(handler));
  auto l = http::Listener::Listen("127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << l.error().message();
    return {std::nullopt, ""};
  }
  std::string url = "http://127.0.0.1:" + std::to_string(l->port());
  // Serving ends at the test's shutdown; how it ended is not under test.
  std::thread serving([&srv, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
  auto result = RunScriptAt(url, script, std::move(args));
  // The test's own server goes with it; how it stopped is not under test.
  (void)srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  return result;
}

// While it lives: the program's own message catalogues, and the test's pages
// (path -> template text) served in front of the program's templates.
class TestPages {
 public:
  explicit TestPages(const std::map<std::string, std::string, std::less<>>& pages) {
    auto catalogue = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    if (!catalogue) ADD_FAILURE() << catalogue.error().message();
    if (catalogue) l10n::InitI18n(*catalogue, "en");
    render::SetTemplateOverlayForTest([&pages](std::string_view path) -> std::optional<std::string> {
      auto it = pages.find(path);
      return it == pages.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  }
  ~TestPages() {
    render::SetTemplateOverlayForTest(nullptr);
    l10n::ResetI18nForTest();
  }
  TestPages(const TestPages&) = delete;
  TestPages& operator=(const TestPages&) = delete;
};

// "/public/..." from the embedded files; false when the path is not under it.
inline bool ServePublic(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.path();
  if (!p.starts_with("/public/")) return false;
  auto data = assets::Read(std::string_view(p).substr(1));
  if (!data) {
    http::NotFound(w, r);
    return true;
  }
  std::string_view type = p.ends_with(".js")    ? "text/javascript; charset=utf-8"
                          : p.ends_with(".css") ? "text/css; charset=utf-8"
                          : p.ends_with(".svg") ? "image/svg+xml"
                                                : "application/octet-stream";
  w.header().Set("Content-Type", std::string(type));
  // A failed write shows in what the test's client reads.
  (void)w.Write(*data);
  return true;
}

// What every page of the shared layout loads besides its static files: the
// session chip, the language plug-ins' font stylesheet, then the polls the
// layout runs in the background. A new poll of the layout
// is added here and nowhere else.
inline constexpr std::string_view kLayoutSessionChip = "/ui/session-chip";
inline constexpr std::string_view kLayoutFontStylesheet = "/plugin-fonts/bundle-fonts.css";
inline constexpr std::string_view kLayoutPolls[] = {"/ui/theme-sync",     "/ui/diagnostics-chip", "/ui/sync-chip",
                                                    "/ui/fiscal-chip",    "/ui/bugreport-chip",   "/notices/bell",
                                                    "/notices/strip",     "/notices/toast"};

// Answers the layout fragments as the real routes answer a browser without a
// session (the notice surfaces answer empty while notices are off, as they are
// here); false for any other path.
inline bool ServeLayoutFragments(http::ResponseWriter& w, http::Request& r) {
  if (r.path() == kLayoutFontStylesheet) {
    // As the real route answers on a till without language plug-ins: a
    // stylesheet, never the plain-text 404 a browser refuses to apply.
    w.header().Set("Content-Type", "text/css; charset=utf-8");
    (void)w.Write("/* The language plug-ins' fonts, written anew for every request. */\n");
    return true;
  }
  if (r.path() == "/ui/theme-sync") {
    // A failed write shows in what the test's client reads.
    (void)w.Write(R"(<div id="theme-sync-poll" hx-swap-oob="true" hx-get="/ui/theme-sync" hx-trigger="every 30s" )"
                  R"(hx-swap="none" data-theme=""></div>)");
    return true;
  }
  if (r.path() != kLayoutSessionChip &&
      std::find(std::begin(kLayoutPolls), std::end(kLayoutPolls), r.path()) == std::end(kLayoutPolls)) {
    return false;
  }
  w.WriteHeader(200);
  return true;
}

// The layout fragments on a router, with the policies the real routes declare.
inline void RegisterLayoutFragments(auth::Router& router) {
  // The fragment's answer is written either way; what the browser shows is under test.
  auto serve = [](http::ResponseWriter& w, http::Request& r) { (void)ServeLayoutFragments(w, r); };
  router.Handle("GET " + std::string(kLayoutSessionChip), serve, {.board = auth::Board::kFragment});
  router.Handle("GET " + std::string(kLayoutFontStylesheet), serve, auth::kPublicRoute);
  for (std::string_view poll : kLayoutPolls) {
    router.Handle("GET " + std::string(poll), serve, {.background = true, .board = auth::Board::kFragment});
  }
}

}  // namespace cv::browsertest
