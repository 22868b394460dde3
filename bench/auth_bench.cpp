// Permission questions on every request, and what a PIN sign-in costs.
#include <benchmark/benchmark.h>

#include "internal/auth/pin.h"
#include "internal/auth/service.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/identity/auth_repo.h"
#include "internal/identity/permission_snapshot.h"

namespace cv {
namespace {

// Within one request after its first question: the pinned bitmask answers.
void BM_HasPermissionSnapshotHit(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  identity::AuthRepo repo(fx->db());
  identity::permSnapshot snap;
  Context ctx;
  repo.HasPermission(ctx, repo.handle(), "manager", "refund", &snap).Ignore("only the time it takes is measured");
  for (auto _ : state) {
    auto r = repo.HasPermission(ctx, repo.handle(), "manager", "refund", &snap);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HasPermissionSnapshotHit);

// A request's first question: the generation is read, the cached bitmask is current.
void BM_HasPermissionFirstOfRequest(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  identity::AuthRepo repo(fx->db());
  Context ctx;
  repo.HasPermission(ctx, repo.handle(), "manager", "refund").Ignore("only the time it takes is measured");
  for (auto _ : state) {
    identity::permSnapshot snap;
    auto r = repo.HasPermission(ctx, repo.handle(), "manager", "refund", &snap);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HasPermissionFirstOfRequest);

// The first question after a grant changed: the bitmask is rebuilt (the
// grant write itself is not timed).
void BM_HasPermissionAfterGrantChange(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  identity::AuthRepo repo(fx->db());
  Context ctx;
  bool granted = false;
  for (auto _ : state) {
    state.PauseTiming();
    granted = !granted;
    if (auto st = repo.SetRolePermission(ctx, repo.handle(), "cashier", "refund", granted); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.ResumeTiming();
    auto r = repo.HasPermission(ctx, repo.handle(), "cashier", "refund");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HasPermissionAfterGrantChange)->Unit(benchmark::kMicrosecond);

void BM_VerifyPIN(benchmark::State& state) {
  std::string stored = auth::HashPIN("4821").value();
  for (auto _ : state) benchmark::DoNotOptimize(auth::VerifyPIN("4821", stored));
}
BENCHMARK(BM_VerifyPIN)->Unit(benchmark::kMillisecond);

// Sign-in by PIN alone among 20 users who all hold one: list them, then try
// the PIN against each hash. The PIN belongs to the last user listed (or to
// nobody), so every hash is tried. Argument: threads (0: one per core).
void signInAmong20(benchmark::State& state, bool nobody) {
  auto fx = dbtest::FreshDB::MustMake();
  identity::AuthRepo repo(fx->db());
  Context ctx;
  for (int i = 0; i < 20; ++i) {
    auto id = repo.CreateUser(ctx, repo.handle(), fmt::format("staff{}", i), fmt::format("Staff {}", i), "cashier");
    if (!id || !repo.SetUserPIN(ctx, repo.handle(), *id, auth::HashPIN(fmt::format("{:04}", 1000 + i)).value())) {
      state.SkipWithError("cannot set up the users");
      return;
    }
  }
  auto users = repo.ListActiveUsersWithPIN(ctx, repo.handle()).value();
  // "staffN" holds PIN 1000 + N.
  std::string pin = nobody ? "9999" : fmt::format("{:04}", 1000 + std::stoi(users.back().Username.substr(5)));
  unsigned workers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto listed = repo.ListActiveUsersWithPIN(ctx, repo.handle());
    std::vector<std::string> hashes;
    for (const auto& u : *listed) hashes.push_back(u.PinHash);
    auto found = auth::MatchPIN(pin, hashes, workers);
    if (found.has_value() == nobody) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(found);
  }
}
void BM_SignInAmong20(benchmark::State& state) { signInAmong20(state, false); }
void BM_SignInAmong20NoMatch(benchmark::State& state) { signInAmong20(state, true); }
BENCHMARK(BM_SignInAmong20)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignInAmong20NoMatch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sign-in's look-up through the keyed PIN index among the same 20 users,
// each with its row: the index read, then one hash check for the PIN's user
// (none for a PIN of nobody). Weighed against BM_VerifyPIN in the same run.
void signInAmong20Indexed(benchmark::State& state, bool nobody) {
  auto fx = dbtest::FreshDB::MustMake();
  dbtest::TempDir dir("cv-bench-pin-index");
  auth::Service svc(fx->db());
  svc.UsePINIndexKeyFile(dir.Join("pin_index_key.bin"));
  auto& repo = svc.Repo();
  Context ctx;
  for (int i = 0; i < 20; ++i) {
    std::string pin = fmt::format("{:04}", 1000 + i);
    auto id = repo.CreateUser(ctx, repo.handle(), fmt::format("staff{}", i), fmt::format("Staff {}", i), "cashier");
    auto hash = auth::HashPIN(pin);
    if (!id || !hash || !repo.SetUserPIN(ctx, repo.handle(), *id, *hash) ||
        !svc.IndexPIN(ctx, repo.handle(), *id, pin, *hash)) {
      return state.SkipWithError("cannot set up the users");
    }
  }
  const std::string pin = nobody ? "9999" : "1019";
  for (auto _ : state) {
    auto found = svc.FindUserByPIN(ctx, pin);
    if (!found || found->has_value() == nobody) return state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(found);
  }
}
void BM_SignInAmong20Indexed(benchmark::State& state) { signInAmong20Indexed(state, false); }
void BM_SignInAmong20IndexedNoMatch(benchmark::State& state) { signInAmong20Indexed(state, true); }
BENCHMARK(BM_SignInAmong20Indexed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignInAmong20IndexedNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cv
