// The back office's long lists on a big catalogue, each as a manager opens
// it, against the reference in the same run: the sale screen "/" of the same
// till (an empty basket, the grid of category tiles), the page a till draws
// most often.
//
// A catalogue of 20,000 and of 100,000 items (bench/catalogue.h: two
// barcodes each, a photo for one in four, a price in force; one in ten with
// a reorder level, all out of stock, so the low-stock card has thousands of
// rows), the real program on it, its first administrator signed in. In rounds (BENCH_ROUNDS,
// 20 unless told), each round asks once for the sale screen and then for
// every list's first page: the items page "/items" (the catalogue's cards in
// its panel), the catalogue "/catalog", the stock screen "/inventory", the
// stock-take sheet, the modifiers screen, the low-stock card, the quick-button
// designer and the edit-mode panel it loads; and each list's second page, as
// scrolling asks for it. As many customers as items: the data card's list of
// them as it opens (nothing typed: the first 25 by name), and a search of
// it and of the promotions' customer picker for a fragment few match.
//
// The rounds start once the program's start has settled: its threads' CPU
// time still for a while. At its start the program builds its scan index of
// every code and name in the catalogue (`catalog::KeepCodeIndex`), some 50 ms
// and 3 MB at 20,000 items and 250 ms and 13 MB at 100,000, which a manager
// asking at once met halfway through their first page: the resident mark
// counts every thread, and the first draw at 100,000 items rose up to 2.3 MiB
// more with it (2027-01-02).
//
// For each page: its time on the client (median of the rounds, loopback,
// one kept connection), its bytes, and the program's memory over its render:
// the rise of the resident high-water mark from just before the request
// (the mark reset through /proc/<pid>/clear_refs) to its answer, the
// largest of the rounds ("*_peak_MiB"). A round before the measured ones
// draws each page once, parsing its templates and filling the till's caches
// ("*_first_peak_MiB", for the record). Targets: every list's first page at
// most twice the sale screen's time and bytes ("*_time_ratio",
// "*_bytes_ratio") and under 5 MiB over its render. And the till's resident
// size after all the rounds against after its first sale screen
// ("resident_after_MiB", "resident_before_MiB"), for the record.
//
// Then the same shop hides nine items in ten from the grid and links one
// modifier group to every item, and more rounds (as many, the first apart
// again) ask for the sale screen ("hiding_sale_screen", the reference of
// these), the designer's edit-mode panel with its list of hidden items
// ("hiding_designer_panel") and that list's next page
// ("hiding_designer_hidden_next"), and the modifiers screen with the group's
// card ("hiding_modifiers") and the card's next page of items
// ("hiding_modifiers_items_next"); each next page's address is the one the
// page before drew.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/catalogue.h"
#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

struct Resident {
  double rss = 0, hwm = 0;  // MiB
};
Resident resident(pid_t pid) {
  Resident r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.rss = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmHWM:")) r.hwm = std::stod(line.substr(6)) / 1024.0;
  }
  return r;
}
// The CPU time of all the program's threads so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Once the program's threads have used no CPU for quiet back to back (its
// start's work done), or after limit.
void waitUntilSettled(pid_t pid, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  long last = cpuTicks(pid);
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long now = cpuTicks(pid);
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since >= quiet) {
      return;
    }
  }
}

// The high-water mark starts again from what is resident now.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct Page {
  std::string name, path;
  bool reference = false;
  // A later page: its address is the one the page named drew after the
  // marker (the first hx-get after it), read from that page's first draw.
  std::string from, marker;
};

// The first hx-get address after the marker, its "&amp;" read as "&".
std::string nextAddress(const std::string& body, const std::string& marker) {
  size_t at = body.find(marker);
  if (at == std::string::npos) return "";
  at = body.find("hx-get=\"", at);
  if (at == std::string::npos) return "";
  at += 8;
  std::string path = body.substr(at, body.find('"', at) - at);
  for (size_t amp; (amp = path.find("&amp;")) != std::string::npos;) path.replace(amp, 5, "&");
  return path;
}

struct Figures {
  std::vector<double> ms;
  size_t bytes = 0;
  double peak_mib = 0, first_peak_mib = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_BackOfficeListsAgainstTheSaleScreen(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const int rounds = EnvInt("BENCH_ROUNDS", 20);
  http::testing::CurlClient client;
  const std::string dir = e2e::TempDir("backoffice-pages-bench"), data = dir + "/data";
  std::filesystem::create_directories(data + "/public");
  {
    auto database = db::Open(data + "/corvane-pos.db");
    if (!database) return state.SkipWithError(database.error().message().c_str());
    if (auto st = benchsupport::FillCatalogue(**database, items); !st) {
      return state.SkipWithError(st.error().message().c_str());
    }
    Context ctx;
    if (!(*database)->Exec(ctx, "UPDATE items SET reorder_level = 5 WHERE rowid % 10 = 0")) {
      return state.SkipWithError("the reorder levels were not set");
    }
    // As many customers as items, each with a phone and an e-mail address.
    if (!(*database)->Exec(ctx, fmt::format("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                                            "WHERE x < {}) INSERT INTO customers (id, name, phone, email) "
                                            "SELECT printf('cust-%06d', x), 'Customer ' || x, "
                                            "printf('07700%06d', x), 'c' || x || '@example.com' FROM n",
                                            items))) {
      return state.SkipWithError("the customers were not added");
    }
    (*database)->Close();
  }
  const std::vector<Page> pages{
      {"sale_screen", "/", true},
      {"items", "/items"},
      {"catalog", "/catalog"},
      {"catalog_next", "/ui/catalog/cards?offset=16"},
      {"inventory", "/inventory"},
      {"inventory_next", "/ui/inventory/stock-table?offset=40"},
      {"stock_take", "/ui/inventory/stock-take?location_id=loc_main"},
      {"stock_take_next", "/ui/inventory/stock-take/rows?location_id=loc_main&offset=40"},
      {"low_stock", "/api/inventory/low-stock"},
      {"low_stock_next", "/api/inventory/low-stock?offset=50"},
      {"customers", "/api/data/customers?q="},
      {"customers_found", "/api/data/customers?q=1234"},
      {"customer_picker", "/api/promotions/customers?q=1234"},
      {"designer", "/designer"},
      {"designer_panel", "/ui/buttons?mode=edit"},
      {"modifiers", "/modifiers"},
  };
  const std::vector<Page> hiding{
      {"hiding_sale_screen", "/", true},
      {"hiding_designer_panel", "/ui/buttons?mode=edit"},
      {"hiding_designer_hidden_next", "", false, "hiding_designer_panel", "data-testid=\"designer-hidden-more\""},
      {"hiding_modifiers", "/modifiers"},
      {"hiding_modifiers_items_next", "", false, "hiding_modifiers", "data-testid=\"modifier-items-more\""},
  };
  std::map<std::string, Figures> got;
  Resident before, after;
  {
    Till till(data);
    if (till.base().empty()) return state.SkipWithError("the program did not start");
    waitUntilSettled(till.pid(), std::chrono::milliseconds(300), std::chrono::seconds(30));
    for (auto _ : state) {
      const std::string session = SignUp(client, till.base());
      if (session.empty()) return state.SkipWithError("the first-run form refused");
      const std::vector<std::string> headers{"Cookie: cv_session=" + session, "Accept: text/html",
                                             "Sec-Fetch-Dest: document", "Sec-Fetch-Mode: navigate"};
      // The back office asks for the till's name once.
      auto named = client.Do("POST", till.base() + "/name-shop", "till_name=Front+counter&next=%2F",
                             {"Cookie: cv_session=" + session, "Origin: " + till.base(),
                              "Content-Type: application/x-www-form-urlencoded"});
      if (named.status >= 400) return state.SkipWithError("the till could not be named");
      if (client.Do("GET", till.base() + "/", "", headers).status != 200) {
        return state.SkipWithError("the sale screen failed");
      }
      before = resident(till.pid());
      // Round 0 is the first draw of each page, kept apart.
      auto measure = [&](const std::vector<Page>& list) -> bool {
        std::map<std::string, std::string> drawn;  // a page's first body, for a later page's address
        std::map<std::string, std::string> paths;
        for (int round = 0; round <= rounds; ++round) {
          for (const auto& p : list) {
            Figures& f = got[p.name];
            std::string& path = paths[p.name];
            if (path.empty()) path = p.from.empty() ? p.path : nextAddress(drawn[p.from], p.marker);
            if (path.empty()) return state.SkipWithError(("no next page after " + p.from).c_str()), false;
            resetPeak(till.pid());
            const Resident at = resident(till.pid());
            const auto t0 = std::chrono::steady_clock::now();
            auto res = client.Do("GET", till.base() + path, "", headers);
            const auto t1 = std::chrono::steady_clock::now();
            const Resident peak = resident(till.pid());
            if (res.status != 200) return state.SkipWithError(("a page failed: " + path).c_str()), false;
            if (round == 0) {
              f.first_peak_mib = peak.hwm - at.rss;
              drawn[p.name] = std::move(res.body);
              continue;
            }
            f.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            f.bytes = res.body.size();
            f.peak_mib = std::max(f.peak_mib, peak.hwm - at.rss);
          }
        }
        return true;
      };
      if (!measure(pages)) return;
      {
        // Nine items in ten hidden from the grid, one group linked to every item.
        auto database = db::Open(data + "/corvane-pos.db");
        if (!database) return state.SkipWithError(database.error().message().c_str());
        Context ctx;
        for (std::string_view sql : {
                 "UPDATE items SET sell_screen_hidden = 1 WHERE rowid % 10 <> 0",
                 "INSERT INTO item_modifier_groups (id, name, min_select, max_select, is_active) "
                 "VALUES ('g-wrap', 'Gift wrap', 0, 1, 1)",
                 "INSERT INTO item_modifier_options (id, group_id, name, price_delta_minor, sort_order, is_active) "
                 "VALUES ('o-wrap', 'g-wrap', 'Wrapped', 150, 0, 1)",
                 "INSERT INTO item_modifier_group_links (item_id, group_id, sort_order) "
                 "SELECT id, 'g-wrap', 0 FROM items",
             }) {
          if (auto r = (*database)->Exec(ctx, sql); !r) return state.SkipWithError(r.error().message().c_str());
        }
        (*database)->Close();
      }
      if (!measure(hiding)) return;
      after = resident(till.pid());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  auto report = [&](const std::vector<Page>& list) {
    const Figures& ref = got[list.front().name];
    const double ref_ms = median(ref.ms);
    for (const auto& p : list) {
      const Figures& f = got[p.name];
      state.counters[p.name + "_ms"] = median(f.ms);
      state.counters[p.name + "_bytes"] = static_cast<double>(f.bytes);
      state.counters[p.name + "_peak_MiB"] = f.peak_mib;
      state.counters[p.name + "_first_peak_MiB"] = f.first_peak_mib;
      if (p.reference) continue;
      state.counters[p.name + "_time_ratio"] = ref_ms > 0 ? median(f.ms) / ref_ms : 0;
      state.counters[p.name + "_bytes_ratio"] =
          ref.bytes ? static_cast<double>(f.bytes) / static_cast<double>(ref.bytes) : 0;
    }
  };
  report(pages);
  report(hiding);
  state.counters["resident_before_MiB"] = before.rss;
  state.counters["resident_after_MiB"] = after.rss;
  state.counters["items"] = items;
  state.counters["rounds"] = rounds;
}
BENCHMARK(BM_BackOfficeListsAgainstTheSaleScreen)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace cv::reliability
