// What a plug-in's payment answer costs to cut down to its neutral keys: a
// provider answer of about 60 KiB through Neutral against the JSON library
// parsing the same bytes alone, in the same run. Target: Neutral at most
// 1.5 times the parse.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "internal/paybroker/paybroker.h"

namespace {

// A session answer padded with the provider's own members to about 60 KiB.
const std::string& answer() {
  static const std::string a = [] {
    nlohmann::json doc = {{"payment_intent_id", "pi_3N2x"}, {"status", "succeeded"}, {"amount_received_minor", 750},
                          {"currency", "try"},             {"client_secret", "cs_x"}, {"card", {{"brand", "visa"}, {"last4", "4242"}}}};
    nlohmann::json charges = nlohmann::json::array();
    for (int i = 0; charges.dump().size() < 60 * 1024; ++i) {
      charges.push_back({{"id", "ch_" + std::to_string(i)}, {"amount", 750 + i}, {"captured", true},
                         {"outcome", {{"network_status", "approved_by_network"}, {"risk_score", i % 100}}}});
    }
    doc["charges"] = std::move(charges);
    return doc.dump();
  }();
  return a;
}

// The answer is built before the timed loop: built on first use inside it,
// a short run would time the builder instead.
void BM_Neutral(benchmark::State& state) {
  const std::string& a = answer();
  for (auto _ : state) benchmark::DoNotOptimize(cv::paybroker::Neutral(a));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_Neutral);

void BM_ParseOnly(benchmark::State& state) {
  const std::string& a = answer();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(a, nullptr, false));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_ParseOnly);

}  // namespace
