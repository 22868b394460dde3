// The cloud identity is read on every cloud request and every page that shows
// the cloud state (target: Effective and CurrentStatus under 2 µs a call from
// 8 threads); sealing a mark reads the largest sequence through its index, so
// it costs the same with 50,000 marks as with 100 (target: at most 2×); a page
// of the stock upload comes from one query (target: 500 due rows out of
// 100,000 marks under 50 ms); a tick whose sync answer re-delivers 500
// directives already answered costs little more than looking them up
// (target: the tick at most 2x the 500 look-ups alone), with the cloud an
// in-memory transport that answers at once; BM_TickAgainstItsLookups takes
// the two in turn on one fixture, so that a slow spell of the machine falls
// on both sides ("tick_over_lookups"). A "set_user_pin" with 50 active
// users, each PIN compared through PBKDF2, costs at most 60x one HashPIN
// (BM_SetUserPIN50 against BM_HashPIN).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/paired_timing.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/base/base64.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/change_events.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/netaccess/http.h"
#include "internal/cloud/outbox_repo.h"
#include "internal/cloud/stock_upload_repo.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/tasks/group.h"
#include "internal/auth/pin.h"
#include "internal/pages/clouddirectives/services.h"
#include "internal/cloud/hpke/directive_key.h"
#include "internal/cloud/hpke/hpke.h"
#include "internal/cloud/hpke/labels.h"
#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/settings/store.h"

namespace {

using cv::Context;

// All eight threads run this function. The benchmark library holds them at the start of the timed
// loop until the last one arrives, so what thread 0 sets up first is in place before any thread
// calls Effective.
void BM_Effective(benchmark::State& state) {
  // A function-local static is initialised once even when eight threads reach it together, so they
  // share one config and only read it.
  static cv::config::Config cfg = [] {
    cv::config::Config c;
    c.Marketplace.EndpointURL = "https://cloud.example/api";
    c.Marketplace.StoreID = "My Store";
    return c;
  }();
  if (state.thread_index() == 0) {
    // These statics outlive the call: the state Init leaves behind goes on being used by later
    // rounds of this benchmark and by BM_CurrentStatus, so the database, settings and task group
    // must not die with one run of the function.
    static auto fx = cv::dbtest::FreshDB::MustMake();
    static cv::enroll::DBSettings settings(fx->db());
    static cv::tasks::Group wg;
    // Init gets a copy, so whatever it does to its argument leaves the cfg the other threads read
    // as it was built.
    cv::config::Config started = cfg;
    cv::enroll::Init(Context(), started, settings, wg);
  }
  for (auto _ : state) {
    auto eff = cv::enroll::Effective(cfg);
    benchmark::DoNotOptimize(eff.Marketplace.DeviceID.size());
  }
}
// Wall-clock time decides the figure, so time a thread spends waiting on a lock counts, which CPU
// time would leave out.
BENCHMARK(BM_Effective)->Threads(8)->UseRealTime();

// Sets nothing up itself and passes no config, so it reads what the process already holds. Keep it
// registered after BM_Effective, whose Init fills that state when both run in the same process.
void BM_CurrentStatus(benchmark::State& state) {
  for (auto _ : state) {
    auto st = cv::enroll::CurrentStatus();
    benchmark::DoNotOptimize(st.DeviceID.size());
  }
}
BENCHMARK(BM_CurrentStatus)->Threads(8)->UseRealTime();

// The argument is the number of marks already sealed when timing starts. Each iteration seals one
// more, so the table grows slowly past that number during the run.
void BM_SealWithMarks(benchmark::State& state) {
  auto fx = cv::dbtest::FreshDB::MustMake();
  Context ctx;
  auto& db = fx->db();
  int64_t marks = state.range(0);
  // The recursion stops once i reaches the argument, so 100 gives sealed-1 to sealed-100 with
  // seal_seq 1 to 100, and 100 is then the largest sequence a new seal has to find.
  if (!db.Exec(ctx, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                "INSERT INTO cloud_outbox (entity, local_id, created_at, sealed_at, seal_seq) "
                                "SELECT 'item', 'sealed-' || i, 'x', 'x', i FROM n",
                                marks))) {
    state.SkipWithError("fill");
    return;
  }
  cv::cloud::CloudOutboxRepo outbox;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new id each round gives Seal a mark that is still open; the "open-" prefix keeps these ids
    // apart from the "sealed-" rows of the fill.
    std::string id = "open-" + std::to_string(n++);
    outbox.EnsureOpenMark(ctx, db, "item", id, "x").Ignore("the bench's own set-up; a failure shows in its figures");
    auto mark = outbox.OpenMarkFor(ctx, db, "item", id);
    // Only the seal is timed; making the mark and reading back its ID would add a cost of their
    // own to both sizes and blur the comparison between them.
    state.ResumeTiming();
    auto sealed = outbox.Seal(ctx, db, mark->value.ID, "c", "{}", "x");
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealWithMarks)->Arg(100)->Arg(50000);

void BM_StockUploadPending(benchmark::State& state) {
  auto fx = cv::dbtest::FreshDB::MustMake();
  Context ctx;
  auto& db = fx->db();
  // 100,000 stock rows and their marks; one item in 200 has a cloud link.
  bool ok = db.Exec(ctx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                         "INSERT INTO items (id, name, base_price) SELECT 'it-' || i, 'Item ' || i, 1 FROM n") &&
            db.Exec(ctx, "INSERT INTO inventory (id, item_id, location_id, quantity) "
                         "SELECT 'inv-' || id, id, 'loc_main', 3 FROM items") &&
            db.Exec(ctx, "INSERT INTO cloud_links (entity, cloud_id, local_id, version, updated_at) "
                         "SELECT 'item', 'c-' || id, id, 1, 'x' FROM items WHERE rowid % 200 = 0");
  // The three inserts are chained with &&, because the inventory and link rows are selected from
  // items: after a failed insert the later ones are not tried.
  if (!ok) {
    state.SkipWithError("fill");
    return;
  }
  cv::cloud::StockUploadRepo repo(db);
  // Taken once, after the fill, so every round asks for the rows due at the same moment.
  cv::Time now = cv::clock::Now();
  for (auto _ : state) {
    auto rows = repo.Pending(ctx, 0, now, 500);
    // 100,000 items with a link on each 200th make 500 linked ones, exactly the page limit. A full
    // page therefore needs every linked row, and since each round expects 500 again, Pending must
    // not use up what it returns.
    if (!rows || rows->size() != 500) state.SkipWithError("pending");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_StockUploadPending)->Unit(benchmark::kMillisecond);

// A cloud in memory: each check-in names a new link version, so every tick
// posts; the sync answer re-delivers the stored directives; results are taken.
class InstantCloud final : public cv::netaccess::Transport {
 public:
  explicit InstantCloud(std::string sync) : sync_(std::move(sync)) {}
  cv::Result<cv::netaccess::Response> RoundTrip(const Context&, cv::netaccess::Request& req) override {
    // The answer never depends on the body, so it is closed unread.
    if (req.body) req.body->Close();
    if (req.url.find("/v1/stores/checkin") != std::string::npos) {
      // Doubled braces are fmt's escape for a single one: the first check-in answers
      // {"data":{"link_version":1}}, the next one 2.
      return cv::netaccess::Response{200, {}, fmt::format(R"({{"data":{{"link_version":{}}}}})", ++version_)};
    }
    if (req.url.ends_with("/v1/stores/sync")) return cv::netaccess::Response{200, {}, sync_};
    // Any other address, the posting of results included, gets a plain success with an empty
    // object.
    return cv::netaccess::Response{200, {}, "{}"};
  }

 private:
  std::string sync_;
  int64_t version_ = 0;
};

// Shared by the tick and look-up benchmarks: 500 directives whose results are stored and marked
// posted, and a sync answer that lists the same 500 ids. The transport it installs is
// process-wide, so only one of these may be alive at a time.
struct Redelivery {
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  std::vector<std::string> ids;
  cv::config::Config cfg;
  Redelivery() {
    Context ctx;
    std::string list;
    cv::cloud::DirectiveResultsRepo repo(fx->db());
    for (int i = 0; i < 500; ++i) {
      ids.push_back(fmt::format("dir-{:04}", i));
      repo.Save(ctx, ids.back(), "set_price", "applied", "price set")
          .Ignore("the bench's own set-up; a failure shows in its figures");
      // Saved and then marked posted, so a tick finds these results already delivered rather than
      // waiting to be sent.
      repo.MarkPosted(ctx, ids.back()).Ignore("the bench's own set-up; a failure shows in its figures");
      // The first placeholder is the separator: empty for i = 0 and a comma from then on, which
      // keeps the joined list valid JSON.
      list += fmt::format(R"({}{{"id":"{}","type":"set_price","payload":{{"item_id":"i","price_minor":1}}}})",
                          i ? "," : "", ids.back());
    }
    cfg.Marketplace.EndpointURL = "https://cloud.example";
    cfg.Marketplace.StoreID = "store-1";
    cfg.Marketplace.MerchantToken = "tok-1";
    cv::cloudsync::setStoreTransportForTest(
        std::make_shared<InstantCloud>(R"({"data":{"directives":[)" + list + "]}}"));
  }
  // Takes the in-memory cloud out again, so that it does not answer for benchmarks that run after
  // this fixture is gone.
  ~Redelivery() { cv::cloudsync::setStoreTransportForTest(nullptr); }
};

void BM_TickRedelivers500(benchmark::State& state) {
  Redelivery r;
  Context ctx;
  cv::cloudsync::Services services;
  for (auto _ : state) {
    auto t = cv::cloudsync::tick(ctx, r.cfg, r.fx->db(), services);
    if (t.err || !t.completed) state.SkipWithError("tick");
  }
}
BENCHMARK(BM_TickRedelivers500)->Unit(benchmark::kMillisecond);

// One iteration is all 500 look-ups, so its time compares directly with one tick of
// BM_TickRedelivers500.
void BM_Lookups500(benchmark::State& state) {
  Redelivery r;
  Context ctx;
  cv::cloud::DirectiveResultsRepo repo(r.fx->db());
  for (auto _ : state) {
    for (const auto& id : r.ids) {
      auto got = repo.Get(ctx, id);
      // Two separate failures: the query itself failed, or it worked but found no stored result
      // for the id.
      if (!got || !*got) state.SkipWithError("get");
      benchmark::DoNotOptimize(got);
    }
  }
}
BENCHMARK(BM_Lookups500)->Unit(benchmark::kMillisecond);

void BM_TickAgainstItsLookups(benchmark::State& state) {
  Redelivery r;
  Context ctx;
  cv::cloudsync::Services services;
  cv::cloud::DirectiveResultsRepo repo(r.fx->db());
  cv::benchsupport::PairedTiming timing;
  for (auto _ : state) {
    bool ticked = timing.Measured([&] {
      auto t = cv::cloudsync::tick(ctx, r.cfg, r.fx->db(), services);
      return !t.err && t.completed;
    });
    bool found = timing.Reference([&] {
      bool all = true;
      for (const auto& id : r.ids) {
        auto got = repo.Get(ctx, id);
        // Get has already run when this is evaluated, so a miss does not shorten the loop and the
        // reference is 500 look-ups in every case.
        all = all && got && *got;
        benchmark::DoNotOptimize(got);
      }
      return all;
    });
    // Checked outside both timed parts; if both failed, the tick is the one named.
    if (!ticked || !found) return state.SkipWithError(ticked ? "get" : "tick");
  }
  timing.Report(state, "tick", "lookups", "tick_over_lookups");
}
BENCHMARK(BM_TickAgainstItsLookups)->Unit(benchmark::kMillisecond);

void BM_HashPIN(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cv::auth::HashPIN("48213"));
}
BENCHMARK(BM_HashPIN)->Unit(benchmark::kMillisecond);

// Seeds 50 cashiers with PINs 1000 to 1049 and times one directive that sets u-0's PIN to 9999. No
// seeded PIN equals it, so no match cuts the comparisons short. The 50 seeding hashes fall before
// the loop and are not timed.
void BM_SetUserPIN50(benchmark::State& state) {
  Context ctx;
  auto fx = cv::dbtest::FreshDB::MustMake();
  auto& db = fx->db();
  for (int i = 0; i < 50; ++i) {
    auto hash = cv::auth::HashPIN(fmt::format("{:04}", 1000 + i));
    if (!hash || !db.Exec(ctx, "INSERT INTO users (id, username, display_name, role, pin_hash, is_active) VALUES "
                              "(?, ?, ?, 'cashier', ?, 1)",
                          fmt::format("u-{}", i), fmt::format("user{}", i), "User", *hash)) {
      return state.SkipWithError("seed users");
    }
  }
  cv::config::Config cfg;
  cfg.Marketplace.StoreID = "store-1";
  cv::pages::Deps deps;
  cv::pages::PluginServices plugins;
  cv::pages::SaleServices sale;
  // The fixture owns the database, so the shared pointer gets a deleter that does nothing; fx is
  // declared before deps and so outlives it.
  deps.Db = std::shared_ptr<cv::db::DB>(&db, [](cv::db::DB*) {});
  deps.Settings = std::make_shared<cv::settings::Store>(db);
  // A plain pointer to the local cfg, which must therefore stay alive as long as deps and the
  // services built from it.
  deps.Cfg = &cfg;
  auto key = std::make_shared<cv::directivekey::Store>(fx->dir() + "/directive.key");
  if (!key->LoadOrCreate()) return state.SkipWithError("key");
  auto report = *key->Report();
  auto pub = cv::Base64Decode(report.at("public_key"), cv::kBase64URL);
  auto services = cv::clouddirectives::buildCloudServices(deps, plugins, sale, nullptr, key);
  // The sealed PIN is bound to the store, directive id, type and user in the third argument. They
  // repeat cfg's StoreID and the directive's ID, Type and user_id below; change one without the
  // other and the PIN no longer opens.
  auto sealed = cv::hpke::Seal(cv::hpke::AsBytes(*pub), cv::hpke::AsBytes(cv::directivekey::kUserPINLabel),
                               cv::hpke::AsBytes("store-1\nd-1\nset_user_pin\nu-0"), cv::hpke::AsBytes("9999"));
  // pin_sealed is four parts joined by dots: version, key id and the two values Seal returned.
  // Base64url has no dot in its alphabet, so the encoded parts cannot be split in the wrong place.
  cv::cloudsync::directive d{.ID = "d-1", .Type = "set_user_pin",
                             .Payload = {{"user_id", "u-0"},
                                         {"pin_sealed", "v1." + report.at("kid") + "." +
                                                            cv::Base64Encode(sealed->first, cv::kBase64URL) + "." +
                                                            cv::Base64Encode(sealed->second, cv::kBase64URL)}}};
  for (auto _ : state) {
    auto tx = db.Begin(ctx);
    if (!tx) return state.SkipWithError("begin");
    auto o = cv::cloudsync::apply(ctx, &*tx, d, services);
    if (o.status != "applied") return state.SkipWithError(o.message.c_str());
    // Undoes the change, so every round starts with u-0 on its seeded PIN; begin and rollback are
    // part of the measured time.
    tx->Rollback().Ignore("the bench's own set-up; a failure shows in its figures");
  }
}
BENCHMARK(BM_SetUserPIN50)->Unit(benchmark::kMillisecond);

}  // namespace
