/*
 * Sorts payment errors by the detail they carry, runs held deliveries and supplies a bus whose
 * publishes fail. OutcomeUnknown builds on DeclineCode, so a stopped handler and a printed
 * "outcome_unknown" give the same answer. NotRun is a separate test that neither of them makes.
 */
#include "internal/payments/payment_bus.h"

#include <nlohmann/json.hpp>

namespace cv::payments {

namespace {

class noSubscribers final : public PaymentBus {
 public:
  bool HasSubscribers(std::string_view) const override { return false; }
  Result<std::string> Publish(const Context&, std::string_view event, const std::string&) override {
    return Fail(Errorf("publish {}: no subscribers", event));
  }
  Result<std::string> PublishWithID(const Context&, std::string_view event, std::string_view,
                                    const std::string&) override {
    return Fail(Errorf("publish {}: no subscribers", event));
  }
};

}  // namespace

void HeldDeliveries::Deliver() {
  // The list is moved out first, so a delivery that calls Hold adds to held_ for a later Deliver
  // and does not grow the vector being looped over.
  auto held = std::move(held_);
  held_.clear();
  for (auto& deliver : held) deliver();
}

std::string DeclineCode(const Error& err) {
  const auto* exit = As<HandlerExitError>(err);
  if (!exit) return {};
  // With exceptions turned off, broken JSON gives a discarded value, which is no object and so
  // yields an empty code.
  auto doc = nlohmann::json::parse(exit->Stdout, nullptr, false);
  if (!doc.is_object()) return {};
  auto it = doc.find("decline_code");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool OutcomeUnknown(const Error& err) {
  return As<HandlerStoppedError>(err) != nullptr || DeclineCode(err) == "outcome_unknown";
}

const HandlerNotRunError* NotRun(const Error& err) { return As<HandlerNotRunError>(err); }

bool IsBlockingEvent(std::string_view event) {
  for (std::string_view end : {".authorize", ".ask", ".refund"}) {
    if (event.ends_with(end)) return true;
  }
  return event.starts_with("payment.") && event.ends_with(".readers");
}

std::shared_ptr<PaymentBus> NoSubscribersBus() {
  static const auto bus = std::make_shared<noSubscribers>();
  return bus;
}

}  // namespace cv::payments
