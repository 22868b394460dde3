#pragma once
// Test support: a fiscal signing plug-in whose answers the test scripts, per
// event, recording every payload it was asked with.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/pages/signing/fiscal_sign.h"

namespace cv::pages::testing {

class ScriptedSigner final : public signing::FiscalSigner {
 public:
  struct Script {
    std::optional<std::string> answer;  // none: subscribed, but no plug-in answers
    std::optional<std::string> fail;    // the ask fails with this text
    bool hang = false;                  // waits until the ask's time is up
  };
  struct Call {
    std::string event;
    std::string payload;
  };

  void On(std::string event, Script s) {
    std::lock_guard lock(mu_);
    scripts_[std::move(event)] = std::move(s);
  }
  void Offline(std::string reason) {
    std::lock_guard lock(mu_);
    offline_ = std::move(reason);
  }
  // Known offline only when the operator said the till is offline.
  void OfflineWhenDeclared(std::string reason) {
    std::lock_guard lock(mu_);
    declared_offline_ = std::move(reason);
  }
  std::vector<Call> Calls(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.event == event) out.push_back(c);
    }
    return out;
  }

  bool Subscribed(std::string_view event) const override {
    std::lock_guard lock(mu_);
    return scripts_.contains(std::string(event));
  }
  std::optional<std::string> KnownOffline(const Context&, std::string_view, bool declared) const override {
    std::lock_guard lock(mu_);
    if (declared && declared_offline_) return declared_offline_;
    return offline_;
  }
  Result<Answer> Ask(const Context& ctx, std::string_view event, std::string_view payload) const override {
    Script s;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(event), std::string(payload)});
      s = scripts_.at(std::string(event));
    }
    if (s.hang) {
      ctx.SleepFor(std::chrono::seconds(30));
      return Fail(ctx.Err().value_or(Error("woken early")));
    }
    if (s.fail) return Fail(Error(*s.fail));
    if (!s.answer) return Answer{};
    return Answer{.answered = true, .body = *s.answer};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::optional<std::string> offline_;
  std::optional<std::string> declared_offline_;
  mutable std::vector<Call> calls_;
};

}  // namespace cv::pages::testing
