#pragma once
// The tax rate of a basket line as the shop's tax plug-ins decide it (a
// takeaway rate, say), asked as "tax.rate.ask" on the plug-in bus. The
// plug-ins are asked one after another and the first answer wins: one that
// fails, is held back or answers what is no answer is passed over, so a
// failing plug-in never hides a working one. One asker serves every basket
// of the process: answers are cached per bus generation (an install, update,
// removal or stop starts afresh); an outcome that a failure had a part in is
// remembered like an answer but only for kFailureMemory, so a stuck plug-in
// costs a basket one wait, not one per scan, and a line heals soon after the
// plug-in does. When no rate comes the asker says whether the line cannot be
// taxed: a plug-in asked about it failed (ran out of time, was held back,
// answered nonsense) and none answered after it, or a plug-in responsible
// for tax rates is broken or stopped. A failure is no rate, and the line's
// own rate is no stand-in for the one the plug-in would have given, so the
// tender refuses such a sale. Safe from any thread; the lock is never held while a
// plug-in answers or the registry is read.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/time.h"
#include "internal/pos/plugin_asks.h"

namespace cv::db {
class DB;
}
namespace cv::print {
class EventBus;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::signing {

inline constexpr std::string_view kTaxRateAsk = "tax.rate.ask";
inline constexpr std::chrono::seconds kFailureMemory{30};

// What is asked about a line; all four fields tell answers apart.
struct taxRateAskPayload {
  std::string ItemID;
  std::string TaxCodeID;
  int64_t TaxRateBP = 0;
  std::string OrderType;  // "takeaway", empty, or "none" when the shop never asks
};

// A remembered outcome: ok when a plug-in gave a usable rate; failed when a
// plug-in failed on the way, and then only until Until.
struct taxAskAnswer {
  int64_t RateBP = 0;
  bool ok = false;
  std::string PluginID;
  bool failed = false;
  bool answered = false;  // some plug-in answered, with a rate or without one
  Time Until{};
  std::string Outcome;  // as the diagnostics tell it: "answer", "no_opinion", "error" or "malformed"
};

// The payload as the plug-in receives it, keys in a fixed order.
std::string taxRateAskJSON(const taxRateAskPayload& p);

// What an answer body says: a usable rate (1..10000), no opinion (no rate, or
// 0 or below), or malformed (not an object, a rate that is no whole JSON
// number or above 10000).
struct taxRateReading {
  enum Kind { kRate, kNoOpinion, kMalformed } kind = kNoOpinion;
  int64_t RateBP = 0;
  std::string Why;  // of a malformed answer
};
taxRateReading readTaxRateAnswer(std::string_view body);

class pluginTaxRateAsker final : public pos::TaxRateAsker {
 public:
  // bus absent: the process's shared plug-in bus over db (SharedBusAsks).
  // cache_max 0 or below: 4096.
  explicit pluginTaxRateAsker(std::shared_ptr<db::DB> db, std::shared_ptr<print::EventBus> bus = nullptr,
                              int cache_max = 0);

  pos::TaxRateAnswer AskTaxRateBP(const pos::BasketLine& line, std::string_view order_type) override;
  // Answers follow the plug-ins' generation and the order-type prompt; with
  // a diagnostics session on, every ask is its own event.
  uint64_t AnswersStamp() override;

  // Whether an active plug-in in install state "broken" holds an active
  // "tax.rate.ask" hook, remembered for the generation. A failed read counts
  // as broken (tax fails closed) and is not remembered.
  bool taxAuthorityBroken(uint64_t gen);
  // The installed version of the plug-in, for the diagnostics; empty when unknown.
  std::string pluginVersion(uint64_t gen, std::string_view plugin_id);

 private:
  using Key = std::tuple<std::string, std::string, int64_t, std::string>;
  using KeyView = std::tuple<std::string_view, std::string_view, int64_t, std::string_view>;
  struct keyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return KeyView(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a)) <
             KeyView(std::get<0>(b), std::get<1>(b), std::get<2>(b), std::get<3>(b));
    }
  };

  void emitAsk(uint64_t gen, std::string_view plugin_id, bool cache_hit, int64_t elapsed_ns,
               std::string_view outcome);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<print::EventBus> bus_;
  pos::AnswersStamper stamp_;
  std::mutex mu_;  // guards every field below
  uint64_t gen_ = 0;
  bool cached_ = false;
  std::map<Key, taxAskAnswer, keyLess> cache_;
  uint64_t broken_gen_ = 0;
  bool broken_known_ = false;
  bool broken_ = false;
  size_t cache_max_;
  uint64_t versions_gen_ = 0;
  bool versions_known_ = false;
  std::map<std::string, std::string, std::less<>> versions_;
};

// Makes the one asker over deps' database and gives it to the register and
// kiosk baskets; answers it for the baskets made later (the self-order sessions').
std::shared_ptr<pos::TaxRateAsker> installTaxRateAsker(const Deps& deps);

}  // namespace cv::pages::signing
