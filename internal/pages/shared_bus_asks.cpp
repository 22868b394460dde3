/*
 * Lets printing code put questions to plug-ins through the database's shared event bus. An adapter
 * forwards each call and turns the bus's answer into the print side's own type; errors pass
 * through unchanged.
 */
#include "internal/pages/shared_bus_asks.h"

#include <string>
#include <utility>

#include "internal/eventbus/bus.h"
#include "internal/print/event_bus.h"

namespace cv::pages {

namespace {

class sharedBusAsker final : public print::EventBus {
 public:
  explicit sharedBusAsker(std::shared_ptr<db::DB> db) : bus_(eventbus::SharedBus(std::move(db))) {}
  bool HasSubscribers(std::string_view type) const override { return bus_.HasSubscribers(type); }
  std::vector<std::string> Subscribers(std::string_view type) const override { return bus_.SubscriberIDs(type); }
  uint64_t Generation() const override { return bus_.Generation(); }
  Result<Answer> AskFrom(const Context& ctx, std::string_view type, std::string_view payload) override {
    auto got = bus_.AskFrom(ctx, std::string(type), std::string(payload));
    if (!got) return Fail(got.error());
    // got is a local result, so its strings can be moved out instead of copied.
    return Answer{got->Answered, std::move(got->PluginID), std::move(got->Answer)};
  }
  Result<Answer> AskPlugin(const Context& ctx, std::string_view plugin_id, std::string_view type,
                           std::string_view payload) override {
    auto got = bus_.AskPlugin(ctx, std::string(plugin_id), std::string(type), std::string(payload));
    if (!got) return Fail(got.error());
    return Answer{got->Answered, std::move(got->PluginID), std::move(got->Answer)};
  }

 private:
  // A reference, not ownership: the bus must outlive this adapter, which keeps no database handle
  // itself.
  eventbus::EventBus& bus_;
};

}  // namespace

std::shared_ptr<print::EventBus> SharedBusAsks(std::shared_ptr<db::DB> db) {
  if (!db) return print::NoPluginsBus();
  return std::make_shared<sharedBusAsker>(std::move(db));
}

}  // namespace cv::pages
