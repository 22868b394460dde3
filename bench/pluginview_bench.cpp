// What reading a plug-in's view costs: decoding, checking and preparing a
// document of 200 components against parsing the same bytes with the JSON
// reader alone. Target: at most 4x the plain parse.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/l10n/currency.h"
#include "internal/pluginview/document.h"
#include "internal/pluginview/view.h"

namespace cv {
namespace {

// 200 components: tables of ten money and number rows, notices and forms.
const std::string& answer() {
  static const std::string a = [] {
    std::string comps;
    for (int i = 0; i < 200; ++i) {
      if (i) comps += ",";
      if (i % 4 == 0) {
        comps += R"({"type":"table","columns":[{"label":{"literal":"Item"},"kind":"text"},{"label":{"literal":"Qty"},"kind":"number"},{"label":{"literal":"Total"},"kind":"money"}],"rows":[)";
        for (int r = 0; r < 10; ++r) {
          comps += (r ? "," : "") + std::string(R"(["Coffee beans",12.5,{"minor":123456,"currency":"EUR"}])");
        }
        comps += R"(],"paging":{"page":1,"has_next":true,"param":"p)" + std::to_string(i) + R"("}})";
      } else if (i % 4 == 1) {
        comps += R"({"type":"notice","level":"info","text":{"literal":"Stock counted this morning."}})";
      } else if (i % 4 == 2) {
        comps += R"({"type":"form","action":"save","submit":{"literal":"Save"},"fields":[{"name":"price","label":{"literal":"Price"},"kind":"money","value":1250},{"name":"note","label":{"literal":"Note"},"kind":"text","value":"x"}]})";
      } else {
        comps += R"({"type":"stat_tiles","tiles":[{"label":{"literal":"Sales"},"value":{"minor":99900,"currency":"EUR"}},{"label":{"literal":"Count"},"value":42}]})";
      }
    }
    return R"({"document":{"version":1,"title":{"literal":"Report"},"components":[)" + comps + "]}}";
  }();
  return a;
}

void BM_DecodeAndPrepare(benchmark::State& state) {
  l10n::InitCurrency("EUR");
  pluginview::Context ctx;
  ctx.plugin_id = "acme";
  for (auto _ : state) {
    auto d = pluginview::DecodeViewAnswer(answer(), ctx);
    if (!d) state.SkipWithError(d.error().message().c_str());
    auto v = pluginview::Prepare(*d, "en");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer().size()));
}
BENCHMARK(BM_DecodeAndPrepare)->Unit(benchmark::kMicrosecond);

// The reference: the same bytes parsed by the JSON reader, nothing more.
void BM_JSONParseReference(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(answer());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer().size()));
}
BENCHMARK(BM_JSONParseReference)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
