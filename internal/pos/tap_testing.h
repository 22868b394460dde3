#pragma once
// Test support for tap-to-pay: a payment broker whose answers a test scripts
// per operation, installed for the test's lifetime. Header-only.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pos/tap_confirm.h"

namespace cv::pos::testing {

class ScriptedBroker : public PaymentBroker {
 public:
  struct Request {
    std::string provider, op, body;
  };
  // The answer for op: the body, or a failure with the code when code is set.
  void Answer(const std::string& op, std::string body, std::string code = "") {
    std::lock_guard lk(mu_);
    answers_[op] = {std::move(body), std::move(code)};
  }
  std::vector<Request> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The bindings in force when each broker call arrived, and those made.
  std::vector<BrokerBinding> Bindings() const {
    std::lock_guard lk(mu_);
    return bindings_;
  }
  bool Bound() const {
    std::lock_guard lk(mu_);
    return active_ > 0;
  }

  Result<std::string> Call(const Context&, int, std::string_view provider, std::string_view op,
                           const std::string& body) override {
    std::lock_guard lk(mu_);
    calls_.push_back({std::string(provider), std::string(op), body});
    auto it = answers_.find(std::string(op));
    if (it == answers_.end()) return Fail(Error("scripted broker: no answer", "broker_unavailable"));
    if (!it->second.second.empty()) return Fail(Error("scripted broker: refused", it->second.second));
    return it->second.first;
  }
  std::shared_ptr<void> Bind(const BrokerBinding& b) override {
    std::lock_guard lk(mu_);
    bindings_.push_back(b);
    ++active_;
    auto self = this;
    return std::shared_ptr<void>(nullptr, [self](void*) {
      std::lock_guard lk2(self->mu_);
      --self->active_;
    });
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> answers_;
  std::vector<Request> calls_;
  std::vector<BrokerBinding> bindings_;
  int active_ = 0;
};

// Installs a scripted broker until it goes out of scope.
class BrokerScope {
 public:
  BrokerScope() : broker_(std::make_shared<ScriptedBroker>()), prev_(SetPaymentBroker(broker_)) {}
  ~BrokerScope() { SetPaymentBroker(prev_); }
  ScriptedBroker& operator*() { return *broker_; }
  ScriptedBroker* operator->() { return broker_.get(); }

 private:
  std::shared_ptr<ScriptedBroker> broker_;
  std::shared_ptr<PaymentBroker> prev_;
};

}  // namespace cv::pos::testing
