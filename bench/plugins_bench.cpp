// What trusting and running a plug-in costs: the content digest of a large
// package against hashing the same bytes the way sha256sum does (one
// streaming SHA-256 per file), and a permission check against the bare
// indexed SELECT of the same row. Targets: the digest within 1.3x of its
// reference; the check within 2x of its SELECT. The digest streams each file
// and holds one path and hash per file, so its memory does not grow with the
// package's size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/sha256.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/permission_check.h"
#include "internal/plugins/verify/content_digest.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// 1,000 files of 200 KiB each (about 200 MiB) in 10 folders, made once and
// removed when the program ends.
const dbtest::TempDir& package() {
  static dbtest::TempDir dir("bench-package");
  [[maybe_unused]] static const bool made = [] {
    std::string chunk(200 * 1024, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) & 0xff);
    std::ofstream(dir.Join("manifest.json")) << "{}";
    for (int i = 0; i < 1000; ++i) {
      fs::create_directories(dir.Join("dir" + std::to_string(i % 10)));
      chunk[0] = static_cast<char>(i);
      std::ofstream(dir.Join("dir" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".bin"), std::ios::binary)
          << chunk;
    }
    return true;
  }();
  return dir;
}

void BM_ContentDigest(benchmark::State& state) {
  const auto& dir = package();
  for (auto _ : state) {
    auto d = plugins::verify::ComputeContentDigest(dir.path());
    if (!d) state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * 1000 * 200 * 1024);
}
BENCHMARK(BM_ContentDigest)->Unit(benchmark::kMillisecond);

// The reference: every file hashed once, as sha256sum over the tree would.
void BM_Sha256sumReference(benchmark::State& state) {
  const auto& dir = package();
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file() && e.path().filename() != "manifest.json") files.push_back(e.path().string());
  }
  for (auto _ : state) {
    for (const auto& f : files) {
      auto h = FileSHA256Hex(f);
      benchmark::DoNotOptimize(h);
    }
  }
  state.SetBytesProcessed(state.iterations() * 1000 * 200 * 1024);
}
BENCHMARK(BM_Sha256sumReference)->Unit(benchmark::kMillisecond);

std::unique_ptr<dbtest::FreshDB> grantedDB() {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  fx->db()
      .Exec(ctx,
            "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
            "min_pos_version, api_version, published_at) VALUES ('com.example.b', '1.0.0', 'B', 'wasm', "
            "'p.wasm', '', '', '', '1.0.0', '2026-01-01T00:00:00Z')")
      .Ignore("the bench's own set-up; a failure shows in its figures");
  fx->db()
      .Exec(ctx,
            "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
            "('com.example.b', 'B', '1.0.0', 'p.wasm', 'wasm', 1, 'installed')")
      .Ignore("the bench's own set-up; a failure shows in its figures");
  fx->db()
      .Exec(ctx,
            "INSERT INTO plugin_permissions (plugin_id, permission, granted) VALUES "
            "('com.example.b', 'storage', 1)")
      .Ignore("the bench's own set-up; a failure shows in its figures");
  return fx;
}

void BM_CheckPermission(benchmark::State& state) {
  auto fx = grantedDB();
  Context ctx;
  for (auto _ : state) {
    auto st = plugins::CheckPermission(ctx, fx->db(), "com.example.b", "storage");
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_CheckPermission);

// The reference: the same row read by its index, nothing else.
void BM_BarePermissionSelect(benchmark::State& state) {
  auto fx = grantedDB();
  Context ctx;
  for (auto _ : state) {
    auto r = fx->db()
                 .QueryRow(ctx, "SELECT granted FROM plugin_permissions WHERE plugin_id = ? AND permission = ?",
                           "com.example.b", "storage")
                 .Get<int64_t>();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BarePermissionSelect);

}  // namespace
}  // namespace cv
