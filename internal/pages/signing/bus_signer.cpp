/*
 * Connects fiscal signing to plug-ins on the event bus and decides whether asking them is
 * pointless because their back ends are down. The signer collects the network needs of an event's
 * subscribers from the database and passes them, with the cached probe results, to a free function
 * that makes the decision. That decision leans towards asking: whatever is unknown counts as
 * reachable unless the cashier has declared the till offline.
 */
#include "internal/pages/signing/bus_signer.h"

#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/logging/logger.h"
#include "internal/netreach/netreach.h"
#include "internal/pages/signing/fiscal_sign.h"

namespace cv::pages::signing {

namespace {

plugins::manifest::NetworkNeeds needsOf(const signerNeeds& s) {
  if (s.Needs) return *s.Needs;
  // The two flags make an unreadable grant count against the signer when offline is declared, yet
  // stop the probe-based path from ever calling it offline.
  return {.needsNetwork = true, .unprobeable = true};
}

class busSigner final : public FiscalSigner {
 public:
  busSigner(eventbus::EventBus& bus, std::shared_ptr<db::DB> db, std::shared_ptr<netreach::Set> reach,
            std::shared_ptr<netreach::Monitor> general)
      : bus_(bus), db_(std::move(db)), reach_(std::move(reach)), general_(std::move(general)) {}

  bool Subscribed(std::string_view event) const override { return bus_.HasSubscribers(event); }

  std::optional<std::string> KnownOffline(const Context& ctx, std::string_view event,
                                          bool declared_offline) const override {
    std::vector<signerNeeds> subscribed;
    for (auto& id : bus_.SubscriberIDs(event)) {
      // A missing database becomes a failed result, so it takes the same path as a failed read:
      // logged, then treated as an unknown need.
      auto needs = db_ ? plugins::manifest::PluginNetworkNeeds(ctx, *db_, id)
                       : Result<plugins::manifest::NetworkNeeds>(Fail(Error("no database")));
      if (!needs) logging::L().Warnf("fiscal known-offline: read permissions of {}: {}", id, needs.error());
      // The id is moved only here, after the query and the warning have used it.
      subscribed.push_back({std::move(id), std::move(needs)});
    }
    return fiscalKnownOffline(subscribed, declared_offline, reach_.get(), general_.get());
  }

  Result<Answer> Ask(const Context& ctx, std::string_view event, std::string_view payload) const override {
    auto answer = bus_.AskFrom(ctx, std::string(event), std::string(payload));
    if (!answer) return Fail(answer.error());
    return Answer{.answered = answer->Answered, .body = std::move(answer->Answer)};
  }

 private:
  // Held by reference, unlike the shared members below, so the bus must outlive this signer.
  eventbus::EventBus& bus_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<netreach::Set> reach_;
  std::shared_ptr<netreach::Monitor> general_;
};

}  // namespace

std::optional<std::string> fiscalKnownOffline(std::span<const signerNeeds> subscribed, bool declared_offline,
                                              netreach::Set* reach, netreach::Monitor* general) {
  // With nobody subscribed there is no signer to call offline, even when the cashier has declared
  // it.
  if (subscribed.empty()) return std::nullopt;
  if (declared_offline) {
    for (const auto& s : subscribed) {
      // A signer on this machine can still sign.
      if (!needsOf(s).needsNetwork) return std::nullopt;
    }
    return "known-offline: dispatch skipped without contacting the signing plugin";
  }
  bool all_down = true;
  std::string last_down;
  for (const auto& s : subscribed) {
    const auto needs = needsOf(s);
    // One signer that probes cannot judge settles the matter for all of them. The empty host list
    // needs its own test: with no host to clear all_down, such a signer would otherwise pass as
    // down.
    if (!needs.needsNetwork || needs.unprobeable || needs.probeableHosts.empty()) return std::nullopt;
    // Every host is read, so each stale one starts its probe now.
    for (const auto& host : needs.probeableHosts) {
      // A null monitor, from a missing or full set, falls to the else branch and counts as
      // reachable.
      auto monitor = reach ? reach->For("https://" + host) : nullptr;
      if (monitor && monitor->Fresh() == netreach::State::kDown) {
        // Overwritten by each host that is down, so the reason names the last one: with
        // tse.example and then other.example down, it reports other.example.
        last_down = host;
      } else {
        all_down = false;
      }
    }
  }
  // Only a definite "up" from the general monitor overrules the hosts; an unknown state or no
  // monitor leaves their verdict standing.
  if (!all_down || (general && general->Status() == netreach::State::kUp)) return std::nullopt;
  return "signer backend unreachable: " + last_down;
}

std::shared_ptr<const FiscalSigner> NewBusSigner(eventbus::EventBus& bus, std::shared_ptr<db::DB> db,
                                                 std::shared_ptr<netreach::Set> reach,
                                                 std::shared_ptr<netreach::Monitor> general) {
  return std::make_shared<busSigner>(bus, std::move(db), std::move(reach), std::move(general));
}

}  // namespace cv::pages::signing
