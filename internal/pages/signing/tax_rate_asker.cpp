/*
 * Finds the tax rate of a basket line by asking the tax plug-ins over the bus and remembering the
 * outcome. An ask notes the bus generation, looks in the cache under the lock, and on a miss walks
 * the subscribers until one answers. The outcome is stored only if the cache still belongs to that
 * generation. When no rate results, the registry is checked for a broken tax plug-in, so the
 * caller can tell "no opinion" from "cannot be taxed". The broken flag and the plug-in versions
 * are remembered per generation too.
 */
#include "internal/pages/signing/tax_rate_asker.h"

#include <fmt/format.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/diagnostics/session.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/shared_bus_asks.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pos/service.h"
#include "internal/print/event_bus.h"
#include "internal/render/shell.h"

namespace cv::pages::signing {

namespace {

constexpr size_t kCacheMax = 4096;
constexpr int64_t kMaxRateBP = 10000;

}  // namespace

// Strings pass through the JSON library's dump, which adds the quotes and escapes, so a quote
// inside an id cannot break the object. The doubled braces are fmt's way of writing a literal one.
std::string taxRateAskJSON(const taxRateAskPayload& p) {
  return fmt::format(R"({{"item_id":{},"tax_code_id":{},"tax_rate_bp":{},"order_type":{}}})",
                     nlohmann::json(p.ItemID).dump(), nlohmann::json(p.TaxCodeID).dump(), p.TaxRateBP,
                     nlohmann::json(p.OrderType).dump());
}

taxRateReading readTaxRateAnswer(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return {taxRateReading::kMalformed, 0, "not JSON"};
  if (!doc.is_object()) return {taxRateReading::kMalformed, 0, "not a JSON object"};
  auto it = doc.find("rate_bp");
  // An empty reading is the default one, no opinion with rate 0, so a missing or null rate is not
  // treated as a failure.
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return {taxRateReading::kMalformed, 0, "rate_bp is not a whole number"};
  // Large unsigned values must be caught before the signed read: 18446744073709551615 would turn
  // into -1 there and pass for no opinion. 10000 gets through, 10001 does not.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(kMaxRateBP)) {
    return {taxRateReading::kMalformed, 0, "rate_bp above 10000"};
  }
  const int64_t rate = it->get<int64_t>();
  if (rate > kMaxRateBP) return {taxRateReading::kMalformed, 0, "rate_bp above 10000"};
  if (rate <= 0) return {};
  return {taxRateReading::kRate, rate, ""};
}

// Members are initialised in the order the class declares them, db_ before bus_, so the shared bus
// can be built from db_ after the parameter was moved away.
pluginTaxRateAsker::pluginTaxRateAsker(std::shared_ptr<db::DB> db, std::shared_ptr<print::EventBus> bus,
                                       int cache_max)
    : db_(std::move(db)),
      bus_(bus ? std::move(bus) : SharedBusAsks(db_)),
      cache_max_(cache_max > 0 ? size_t(cache_max) : kCacheMax) {}

// Two sources feed the stamp because the order type that is sent depends on a display setting as
// well as on the plug-ins.
uint64_t pluginTaxRateAsker::AnswersStamp() {
  if (diagnostics::IsActive()) return 0;
  return stamp_.At(bus_->Generation(), render::DisplayValuesStamp());
}

pos::TaxRateAnswer pluginTaxRateAsker::AskTaxRateBP(const pos::BasketLine& line, std::string_view order_type) {
  // Read once and used for the whole ask, so a plug-in change while the plug-ins are answering
  // shows up as a mismatch at the store below.
  const uint64_t g = bus_->Generation();
  // The cache key uses the value sent, so an empty order type with the prompt on and one with it
  // off are remembered apart.
  std::string_view sent = order_type.empty() && render::OrderTypeOff() ? std::string_view("none") : order_type;
  const KeyView key(line.ItemID, line.TaxCodeID, line.TaxRateBP, sent);
  const Time now = clock::Now();

  // An answer of this generation means a subscriber was there: subscribers
  // change only with the generation, so a hit need not ask the bus again.
  std::optional<taxAskAnswer> hit;
  {
    std::lock_guard lock(mu_);
    // A caller that read the generation before the latest change neither
    // empties nor reads the newer cache.
    if (!cached_ || g > gen_) {
      cache_.clear();
      cached_ = true;
      gen_ = g;
    }
    if (gen_ == g) {
      // An expired failure is treated as a miss but left in place; the store below overwrites it.
      // With Until at 12:00:30, a scan at 12:00:29 still hits and one at 12:00:30 asks again.
      if (auto it = cache_.find(key); it != cache_.end() && (!it->second.failed || now < it->second.Until)) {
        hit = it->second;
      }
    }
  }
  // Having no subscriber does not settle the matter: a broken tax plug-in still makes the line
  // untaxable. Nothing is cached on this path.
  if (!hit && !bus_->HasSubscribers(kTaxRateAsk)) return {.Broken = taxAuthorityBroken(g)};
  if (hit) {
    if (hit->ok) {
      emitAsk(g, hit->PluginID, true, 0, hit->Outcome);
      return {.RateBP = hit->RateBP, .Answered = true};
    }
    emitAsk(g, hit->PluginID, true, 0, hit->Outcome);
    // Same rule as after a fresh ask: if one plug-in failed and a later one had no opinion, only
    // the registry check can still report the line as broken.
    return {.Broken = (hit->failed && !hit->answered) || taxAuthorityBroken(g)};
  }

  const taxRateAskPayload payload{line.ItemID, line.TaxCodeID, line.TaxRateBP, std::string(sent)};
  const std::string body = taxRateAskJSON(payload);
  taxAskAnswer answer;
  bool answered = false;
  // Each plug-in in the bus's order until one answers. Not the request's
  // context: a basket change must not fail because the request that made it
  // went away. Each plug-in call has the runtime's limit.
  for (const std::string& plugin : bus_->Subscribers(kTaxRateAsk)) {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    };
    auto asked = bus_->AskPlugin(Context::Background(), plugin, kTaxRateAsk, body);
    if (!asked) {
      // This flag stays set even if a later plug-in answers, so a rate found after a failure is
      // used but remembered only for the short time.
      answer.failed = true;
      answer.Outcome = "error";
      logging::L().Errorf("tax.rate.ask failed for item={} tax_code={} order_type={:?}: {}", line.ItemID,
                          line.TaxCodeID, order_type, asked.error());
      emitAsk(g, plugin, false, elapsed(), "error");
      continue;
    }
    if (!asked->answered) continue;
    auto read = readTaxRateAnswer(asked->body);
    if (read.kind == taxRateReading::kMalformed) {
      answer.failed = true;
      answer.Outcome = "malformed";
      logging::L().Errorf("tax.rate.ask returned unparseable JSON for item={} tax_code={} order_type={:?}: {} (raw: {:?})",
                          line.ItemID, line.TaxCodeID, order_type, read.Why, asked->body.substr(0, 512));
      emitAsk(g, plugin, false, elapsed(), "malformed");
      continue;
    }
    // A reply without an opinion ends the walk just as a rate does; the plug-ins after it are not
    // asked.
    answered = true;
    answer.answered = true;
    answer.PluginID = plugin;
    answer.ok = read.kind == taxRateReading::kRate;
    answer.RateBP = read.RateBP;
    answer.Outcome = answer.ok ? "answer" : "no_opinion";
    emitAsk(g, plugin, false, elapsed(), answer.Outcome);
    break;
  }
  if (!answered && !answer.failed) {
    answer.Outcome = "no_opinion";
    emitAsk(g, "", false, 0, answer.Outcome);
  }
  if (answer.failed) {
    // Asking again later may answer otherwise: the basket must not take
    // this outcome for a settled one.
    stamp_.Unsettle();
    // Counted from the start of the ask, so plug-ins that took 5 seconds leave 25 of the 30.
    answer.Until = now + kFailureMemory;
  }
  {
    std::lock_guard lock(mu_);
    // An answer from before an install or removal is the caller's, not the new cache's.
    if (cached_ && gen_ == g) {
      // A full cache is emptied whole rather than trimmed: at the default size, the 4097th key
      // clears the 4096 before it and starts over.
      if (cache_.size() >= cache_max_) cache_.clear();
      // The stored key owns its strings; the view key used for the lookup points into the caller's
      // line.
      cache_.insert_or_assign(Key(payload.ItemID, payload.TaxCodeID, payload.TaxRateBP, payload.OrderType), answer);
    } else {
      stamp_.Unsettle();
    }
  }
  if (answer.ok) return {.RateBP = answer.RateBP, .Answered = true};
  // The plug-in that should have answered failed and nobody answered after it.
  return {.Broken = (answer.failed && !answered) || taxAuthorityBroken(g)};
}

// The lock is released during the registry read, so two callers may both read. If the older
// generation is written last, the next caller of the newer one merely reads again.
bool pluginTaxRateAsker::taxAuthorityBroken(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (broken_known_ && broken_gen_ == gen) return broken_;
  }
  if (!db_) return false;  // no registry, no plug-ins
  auto broken = pluginreg::PluginEntriesRepo().HasBrokenActivePluginForEvent(Context::Background(), *db_, kTaxRateAsk);
  if (!broken) {
    stamp_.Unsettle();
    // A rate nobody can vouch for is not charged: the sale waits for the registry.
    logging::L().Errorf(
        "tax.rate.ask: the broken-plugin read of the tax fail-closed check failed; this ask fails closed: {}",
        broken.error());
    return true;
  }
  std::lock_guard lock(mu_);
  broken_gen_ = gen;
  broken_known_ = true;
  broken_ = *broken;
  return *broken;
}

std::string pluginTaxRateAsker::pluginVersion(uint64_t gen, std::string_view plugin_id) {
  if (plugin_id.empty()) return "";
  // Reads versions_, so it may be called only with mu_ held, as both calls below do.
  auto lookup = [&] {
    auto it = versions_.find(plugin_id);
    return it == versions_.end() ? std::string() : it->second;
  };
  {
    std::lock_guard lock(mu_);
    if (versions_known_ && versions_gen_ == gen) return lookup();
  }
  std::map<std::string, std::string, std::less<>> read;
  if (db_) {
    // A listing error leaves the map empty for this generation.
    if (auto rows = pluginreg::PluginEntryViewsRepo().ListInstalledPlugins(Context::Background(), *db_)) {
      for (auto& r : *rows) read[r.ID] = r.Version;
    }
  }
  std::lock_guard lock(mu_);
  versions_ = std::move(read);
  versions_known_ = true;
  versions_gen_ = gen;
  return lookup();
}

// Call it without holding mu_: pluginVersion locks the same mutex, which is not recursive. With no
// session active it returns before making an id or reading versions.
void pluginTaxRateAsker::emitAsk(uint64_t gen, std::string_view plugin_id, bool cache_hit, int64_t elapsed_ns,
                                 std::string_view outcome) {
  if (!diagnostics::IsActive()) return;
  auto id = db::NewUUID();
  // The duration is cut to whole milliseconds, so 1,999,999 ns is reported as 1. If no id can be
  // made, the event still goes out with an empty one.
  diagnostics::Emit(diagnostics::PluginAsk{.Event = std::string(kTaxRateAsk),
                                           .PluginID = std::string(plugin_id),
                                           .PluginVersion = pluginVersion(gen, plugin_id),
                                           .CacheHit = cache_hit,
                                           .Generation = gen,
                                           .DurationMS = elapsed_ns / 1'000'000,
                                           .CorrelationID = id ? *id : "",
                                           .Outcome = std::string(outcome)});
}

// An engine that is absent is skipped; the asker is made and returned either way.
std::shared_ptr<pos::TaxRateAsker> installTaxRateAsker(const Deps& deps) {
  auto asker = std::make_shared<pluginTaxRateAsker>(deps.Db);
  if (deps.Engine) deps.Engine->SetTaxRateAsker(asker);
  if (deps.KioskEngine) deps.KioskEngine->SetTaxRateAsker(asker);
  return asker;
}

}  // namespace cv::pages::signing
