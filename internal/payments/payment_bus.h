#pragma once
// The part of the plug-in event bus that payments use. A payment action is
// published to the plug-in that subscribes to its event; blocking events wait
// for the handler and answer its output. Until the plug-in runtime provides
// its bus, NoSubscribersBus stands in for it: nobody subscribes, so every
// payment action passes unhandled. Implementations are safe from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logger.h"

namespace cv::db {
class Querier;
}

namespace cv::payments {

// A handler that refused: it exited with an error and may have printed JSON
// with "decline_code" on its standard output, which the bus keeps here.
struct HandlerExitError {
  std::string PluginID;
  int ExitCode = 0;
  std::string Stdout;
};

// A handler the host stopped before it finished on its own: it ran past its
// time limit, trapped, or its run was cut off. What it had sent out before
// it stopped (a card terminal may have charged) nobody knows.
struct HandlerStoppedError {
  std::string PluginID;
  std::string Why;  // "time limit of 2s reached", "trap: unreachable", ...
};

// A handler the host did not run at all: its plug-in is stopped (its calls
// ran past their time limit again and again), declares the step but is not
// loaded, is switched off or was uninstalled. Nothing reached a card
// terminal, so this call moved no money; an earlier call under the same key
// may have.
struct HandlerNotRunError {
  std::string PluginID;
  std::string Why;  // "stopped", "not_loaded", "switched_off", "uninstalled"
};

// The "decline_code" a refusing handler printed, "" when the error carries
// none (or its output is not a JSON object with a text code).
std::string DeclineCode(const Error& err);

// Whether a payment step failed without saying how it ended: the handler
// declined with "outcome_unknown", or the host stopped it. Money may have
// moved; such a step is never a decline.
bool OutcomeUnknown(const Error& err);

// The handler that was not run, or nothing.
const HandlerNotRunError* NotRun(const Error& err);

// Whether the bus waits for the handlers of an event: names ending in
// ".authorize", ".ask" or ".refund", and those beginning "payment." and
// ending ".readers". Every other event is queued and answers no bytes.
bool IsBlockingEvent(std::string_view event);

// The deliveries of events published inside a caller's transaction, kept
// for its commit: the caller delivers them once the transaction committed
// and drops them otherwise, so no subscriber hears of a sale that was never
// stored. Belongs to one thread.
class HeldDeliveries {
 public:
  void Hold(std::function<void()> deliver) { held_.push_back(std::move(deliver)); }
  // Runs every held delivery in the order held, and forgets them.
  void Deliver();
  void Drop() { held_.clear(); }
  bool Empty() const { return held_.empty(); }

 private:
  std::vector<std::function<void()>> held_;
};

class PaymentBus {
 public:
  virtual ~PaymentBus() = default;
  virtual bool HasSubscribers(std::string_view event) const = 0;
  // Publishes under a new id the bus draws; a blocking event answers its
  // handler's output, a queued one nothing.
  virtual Result<std::string> Publish(const Context& ctx, std::string_view event, const std::string& payload_json) = 0;
  // The same under the caller's id, so that a plug-in recognises a repeat.
  virtual Result<std::string> PublishWithID(const Context& ctx, std::string_view event, std::string_view id,
                                            const std::string& payload_json) = 0;
  // A queued event whose records the bus writes through q, the caller's
  // transaction, so that the events of one sale reach the disk together;
  // with held, its subscribers are reached only when the caller delivers
  // held after the commit, otherwise at once. A blocking event is refused:
  // its handler must not wait on a caller that holds the write lock. A bus
  // that records nothing itself ignores q and holds the whole publish.
  virtual Result<std::string> PublishRecordedIn(const Context& ctx, [[maybe_unused]] db::Querier& q,
                                                std::string_view event, const std::string& payload_json,
                                                HeldDeliveries* held) {
    if (IsBlockingEvent(event)) return Fail(Errorf("publish {}: a blocking event inside a transaction", event));
    if (!held) return Publish(ctx, event, payload_json);
    held->Hold([this, ctx, event = std::string(event), payload_json] {
      if (auto st = Publish(ctx, event, payload_json); !st)
        logging::L().Warnf("payment bus: publish {} after commit: {}", event, st.error());
    });
    return std::string();
  }
  // The same with the payload's text made by payload only when a subscriber
  // is to hear it: with nobody subscribed the bus records the event without
  // ever making its text (a sale's events on a till without plug-ins).
  virtual Result<std::string> PublishRecordedInOnDemand(const Context& ctx, db::Querier& q, std::string_view event,
                                                        const std::function<std::string()>& payload,
                                                        HeldDeliveries* held) {
    return PublishRecordedIn(ctx, q, event, payload(), held);
  }
};

// The bus of a till without payment plug-ins.
std::shared_ptr<PaymentBus> NoSubscribersBus();

}  // namespace cv::payments
