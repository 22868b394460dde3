#pragma once
// Test support for payments: a scripted payment plug-in on a bus of its own,
// and the registry rows that make a plug-in own a payment method. Header-only;
// tests include it.

#include <fmt/format.h>

#include <csignal>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/payments/payment_bus.h"

namespace cv::payments::testing {

// What the plug-in does when an event reaches it.
struct Script {
  std::string answer;                  // the handler's output
  std::optional<std::string> refusal;  // refuses, printing this on its standard output
  bool hold = false;                   // waits until Release()
  bool stopped = false;                // the host stops it at its time limit
  // Refuses only the payloads this says yes to (all when unset).
  std::function<bool(const std::string& payload)> refuse_if;
  // The provider takes the charge (Idempotent keeps it) but its answer never
  // reaches the till: the host stops the plug-in before it answers.
  bool answer_lost = false;
  // The till dies at the charge: the provider has taken it, the process is
  // killed before anything of the answer is back.
  bool kill_at_charge = false;
  // The till dies as the event goes out: the provider never takes it.
  bool kill_before_charge = false;
  // Runs as the provider takes the charge, before its answer is back (the
  // till's disk fills there, say).
  std::function<void()> at_charge;
  // The same, told the event's id and payload (a tap plug-in opens its
  // payment with the provider there, under the leg's key).
  std::function<void(const std::string& id, const std::string& payload)> at_charge_of;
};

// A bus with one scripted payment plug-in. Safe from any thread.
//
// Idempotent(), as providers that take an idempotency key are: an event id
// the plug-in answered before gets that answer again, and nothing more is
// charged; a decline is kept under its id the same way (an outcome the
// plug-in did not learn is not an answer, and is asked afresh); "{charge}" in
// an answer is the number of the event's charge (1 for the first id it
// answered), so each charge has a reference of its own.
class ScriptedBus : public PaymentBus {
 public:
  struct Call {
    std::string event;
    std::string id;  // "" when the bus drew one
    std::string payload;
  };

  void Subscribe(const std::string& event, Script s = {}) {
    std::lock_guard lk(mu_);
    scripts_[event] = std::move(s);
  }
  void Unsubscribe(const std::string& event) {
    std::lock_guard lk(mu_);
    scripts_.erase(event);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Idempotent() {
    std::lock_guard lk(mu_);
    idempotent_ = true;
  }
  // Idempotent, with the provider's books in a file: a bus of another
  // process (a till stopped and started again) that keeps them in the same
  // file knows every id answered there and charges none of them again.
  void Idempotent(std::string books) {
    std::lock_guard lk(mu_);
    idempotent_ = true;
    books_ = std::move(books);
    std::ifstream in(books_);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      const std::string event = j.value("event", ""), id = j.value("id", "");
      Result<std::string> out = j.value("ok", false) ? Result<std::string>(j.value("answer", ""))
                                                     : Result<std::string>(Fail(refused(j.value("refusal", ""))));
      if (out) charged_[event].push_back(id);
      answered_.insert_or_assign(event + "\n" + id, std::move(out));
    }
  }
  // The ids the event was answered under, in order: what the plug-in charged
  // (or gave back) once each.
  std::vector<std::string> Charged(std::string_view event) const {
    std::lock_guard lk(mu_);
    auto it = charged_.find(std::string(event));
    return it == charged_.end() ? std::vector<std::string>{} : it->second;
  }
  // Blocks until a held handler has been reached.
  void WaitHeld() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_ > 0; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  bool HasSubscribers(std::string_view event) const override {
    std::lock_guard lk(mu_);
    return scripts_.count(std::string(event)) > 0;
  }
  Result<std::string> Publish(const Context& ctx, std::string_view event, const std::string& payload) override {
    return run(ctx, event, "", payload);
  }
  Result<std::string> PublishWithID(const Context& ctx, std::string_view event, std::string_view id,
                                    const std::string& payload) override {
    return run(ctx, event, id, payload);
  }

 private:
  Result<std::string> run(const Context&, std::string_view event, std::string_view id, const std::string& payload) {
    std::unique_lock lk(mu_);
    calls_.push_back({std::string(event), std::string(id), payload});
    auto it = scripts_.find(std::string(event));
    if (it == scripts_.end()) return Fail(Errorf("no handler for {}", event));
    const std::string once = std::string(event) + "\n" + std::string(id);
    if (idempotent_ && !id.empty()) {
      if (auto seen = answered_.find(once); seen != answered_.end()) return seen->second;
    }
    if (it->second.kill_before_charge) ::raise(SIGKILL);
    Result<std::string> out = answer(event, it->second, payload, lk);
    const bool lost = it->second.answer_lost || it->second.kill_at_charge;
    if (idempotent_ && !id.empty() && out) {
      answered_.emplace(once, out);
      charged_[std::string(event)].push_back(std::string(id));
      keep(event, id, out);
    } else if (idempotent_ && !id.empty() && !OutcomeUnknown(out.error())) {
      answered_.emplace(once, out);
      keep(event, id, out);
    }
    if (it->second.kill_at_charge) ::raise(SIGKILL);
    if (it->second.at_charge) it->second.at_charge();
    if (it->second.at_charge_of) it->second.at_charge_of(std::string(id), payload);
    if (lost && out) {
      return Fail(Error("wasm handler: time limit of 2s reached")
                      .WithDetail(HandlerStoppedError{"scripted", "time limit of 2s reached"}));
    }
    return out;
  }

  static Error refused(const std::string& text) {
    return Error(fmt::format("plugin handler failed: exit status 1")).WithDetail(HandlerExitError{"scripted", 1, text});
  }

  // One line of the books, on disk before the answer goes back.
  void keep(std::string_view event, std::string_view id, const Result<std::string>& out) {
    if (books_.empty()) return;
    nlohmann::json j = {{"event", event}, {"id", id}, {"ok", out.has_value()}};
    if (out) {
      j["answer"] = *out;
    } else if (const auto* exit = As<HandlerExitError>(out.error())) {
      j["refusal"] = exit->Stdout;
    }
    std::ofstream(books_, std::ios::app) << j.dump() << "\n" << std::flush;
  }

  Result<std::string> answer(std::string_view event, Script s, const std::string& payload,
                             std::unique_lock<std::mutex>& lk) {
    if (s.hold) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    if (s.stopped) {
      return Fail(Error("wasm handler: time limit of 2s reached")
                      .WithDetail(HandlerStoppedError{"scripted", "time limit of 2s reached"}));
    }
    if (s.refusal && (!s.refuse_if || s.refuse_if(payload))) return Fail(refused(*s.refusal));
    if (!IsBlockingEvent(event)) return std::string();
    std::string text = s.answer;
    if (auto at = text.find("{charge}"); at != std::string::npos) {
      text.replace(at, 8, std::to_string(charged_[std::string(event)].size() + 1));
    }
    return text;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::vector<Call> calls_;
  int held_ = 0;
  bool released_ = false;
  bool idempotent_ = false;
  std::map<std::string, Result<std::string>> answered_;       // by event and id
  std::map<std::string, std::vector<std::string>> charged_;  // ids answered, by event
  std::string books_;  // "" keeps them in memory only
};

// Installs an active plug-in owning the payment method key (an entry with the
// trigger event, "" for none) and declaring hooks for the events given.
inline Status InstallPaymentPlugin(const Context& ctx, db::DB& db, const std::string& plugin, const std::string& key,
                                   const std::string& trigger, const std::vector<std::string>& hooks = {},
                                   int sort = 0, const std::string& config = "{}") {
  // A plug-in row stands on its release in the catalogue cache.
  auto rel = db.Exec(ctx,
                     "INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, "
                     "sha256, min_pos_version, api_version, published_at) VALUES (?, '1.0.0', ?, 'wasm', "
                     "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
                     plugin, plugin);
  if (!rel) return Fail(rel.error());
  auto st = db.Exec(ctx,
                    "INSERT OR IGNORE INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) "
                    "VALUES (?, ?, '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')",
                    plugin, plugin);
  if (!st) return Fail(st.error());
  auto entry = db.Exec(ctx,
               "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json, "
               "trigger_event) VALUES (?, ?, 'payment', ?, ?, ?, 1, ?, NULLIF(?, ''))",
               plugin + "/" + key, plugin, key, key, sort, config, trigger);
  if (!entry) return Fail(entry.error());
  for (const auto& ev : hooks) {
    auto hook = db.Exec(ctx, "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES (?, ?, ?, 'handle')",
                        plugin + ":" + ev, plugin, ev);
    if (!hook) return Fail(hook.error());
  }
  return Ok();
}

}  // namespace cv::payments::testing

// Fails the test with the registry's error when an install did not land.
#define ASSERT_INSTALLED(status)                          \
  do {                                                    \
    auto cv_installed_ = (status);                        \
    ASSERT_TRUE(cv_installed_) << cv_installed_.error(); \
  } while (0)
