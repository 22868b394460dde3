/*
 * Decides every 30 s whether this till should be announced over mDNS and brings the running
 * announcement in line. The gates wrap an inner check and can only turn its yes into a no; the
 * result reaches tick, which stops an announcement that no longer fits and calls startLocked when
 * none is running. startLocked gathers id, name and addresses and hands them to a native bridge if
 * there is one, otherwise to new_server. server_ and announced_ are guarded by mu_. A failed start
 * is logged and left to the next tick.
 */
#include "internal/fleet/advertiser.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/discovery/lan_switch.h"
#include "internal/discovery/scan.h"
#include "internal/fleet/till_discovery.h"
#include "internal/logging/logger.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"
#include "internal/tilllink/lanip.h"

namespace cv::fleet {

namespace {

using namespace std::chrono_literals;

constexpr auto kTickEvery = 30s;
const Error ErrNoLANAddress("no LAN address to advertise");

// An announcement a mobile host's native bridge makes; its shutdown cannot fail.
class nativeServer final : public discovery::MDNSResponder {
 public:
  explicit nativeServer(discovery::NativeBridge b) : bridge_(std::move(b)) {}
  Status Shutdown() override {
    if (bridge_.StopAdvertising) bridge_.StopAdvertising();
    bridge_.StopAdvertising = nullptr;
    return Ok();
  }
  int port() const override { return 0; }

 private:
  discovery::NativeBridge bridge_;
};

std::vector<std::string> lanAddresses() {
  std::vector<std::string> out;
  for (const auto& a : tilllink::IPv4s()) {
    out.push_back(fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]));
  }
  return out;
}

}  // namespace

RoleCheck RoleCheckFromSettings(std::shared_ptr<const settings::Store> settings) {
  return [settings](const Context& ctx) {
    auto v = settings->Get(ctx, "sync.primary_url");
    return !v || !*v || TrimSpace(**v).empty();
  };
}

RoleCheck GateOnFirstBoot(RoleCheck inner, std::function<Result<bool>(const Context&)> needs_first_boot) {
  return [inner = std::move(inner), needs = std::move(needs_first_boot)](const Context& ctx) {
    // The inner check goes first, so the first-boot question is not asked on a till that is
    // already ruled out.
    if (!inner(ctx)) return false;
    auto due = needs(ctx);
    if (!due) {
      logging::L().Warnf("lan discovery: first-boot check failed, withholding advertisement: {}", due.error());
      return false;
    }
    return !*due;
  };
}

RoleCheck GateOnReplaced(RoleCheck inner, std::function<bool(const Context&)> replaced) {
  return [inner = std::move(inner), replaced = std::move(replaced)](const Context& ctx) {
    return inner(ctx) && !(replaced && replaced(ctx));
  };
}

std::string advertisedName(std::string_view store_name, std::string_view till_id) {
  if (!TrimSpace(store_name).empty()) return std::string(store_name);
  // For 3f2c-abcd-9e01 the tail is 9e01. A shorter id is taken whole, as size minus 4 would wrap
  // around for it.
  std::string_view tail = till_id.size() <= 4 ? till_id : till_id.substr(till_id.size() - 4);
  return fmt::format("this shop ({})", tail);
}

std::vector<std::string> advertisedTXT(std::string_view name, std::string_view till_id) {
  return {"v=1", fmt::format("name={}", name), fmt::format("id={}", till_id), "link=1"};
}

Advertiser::Advertiser(std::shared_ptr<const settings::Store> settings, RoleCheck is_primary, int port)
    : new_server([](const discovery::MDNSZone& z) { return discovery::StartResponder(z); }),
      addresses(lanAddresses),
      settings_(std::move(settings)),
      is_primary_(std::move(is_primary)),
      port_(port > 0 ? port : 8080) {}

Advertiser::~Advertiser() { shutdownIfAdvertising(); }

void Advertiser::Start(const Context& ctx, tasks::Group& wg) {
  if (discovery::LANDisabled()) {
    logging::L().Infof("LAN discovery off (CV_LAN_DISCOVERY): not advertising over mDNS");
    return;
  }
  wg.Go("discovery.advertiser", [self = shared_from_this(), ctx] {
    while (!ctx.Done()) {
      self->tick(ctx);
      ctx.SleepFor(kTickEvery);
    }
    // The running task holds the advertiser through self, so the destructor cannot end the
    // announcement before the task does; it is withdrawn here once the loop sees ctx end.
    self->shutdownIfAdvertising();
  });
}

void Advertiser::tick(const Context& ctx) {
  // Asked before mu_ is taken: the check may read settings, and advertising() would otherwise wait
  // for it.
  const bool may = is_primary_(ctx);
  std::lock_guard lock(mu_);
  // A till whose address changed is announced again at its new one, or the
  // tills that follow it would look for it where it no longer is.
  if (server_ && (!may || addresses() != announced_)) {
    // A failed shutdown is only logged; server_ is dropped regardless, so that the start below can
    // go ahead.
    if (auto st = server_->Shutdown(); !st) logging::L().Warnf("lan discovery: mDNS advertiser shutdown: {}", st.error());
    server_.reset();
  }
  // After a change of address server_ is empty here, so the same tick announces the new one
  // instead of leaving a gap of 30 s.
  if (!may || server_) return;
  auto started = startLocked(ctx);
  if (!started) {
    if (Is(started.error(), ErrNoLANAddress)) {
      logging::L().Infof("lan discovery: not advertising yet — this till has no LAN address (will retry)");
    } else {
      logging::L().Warnf("lan discovery: failed to start mDNS advertiser (will retry): {}", started.error());
    }
    return;
  }
  server_ = std::move(*started);
}

Result<std::unique_ptr<discovery::MDNSResponder>> Advertiser::startLocked(const Context& ctx) {
  auto id = TillID(ctx, *settings_);
  if (!id) return Fail(id.error());
  auto stored = settings_->Get(ctx, "store.name");
  // A store name that cannot be read is treated like a missing one and does not hold up the
  // announcement, whereas a failed TillID does.
  std::string name = advertisedName(stored && *stored ? **stored : std::string(), *id);
  std::vector<std::string> ips = addresses();
  if (ips.empty()) return Fail(ErrNoLANAddress);
  // Noted before the start is known to succeed: tick looks at announced_ only while server_ is
  // set, and the next attempt overwrites it. It has to be copied before ips is moved into the
  // zone.
  announced_ = ips;
  std::vector<std::string> txt = advertisedTXT(name, *id);
  if (auto bridge = discovery::currentNativeBridge()) {
    std::string reason = bridge->Advertise(*id, kSyncService, port_, nlohmann::json(txt).dump());
    // The bridge answers with a reason on failure and with empty text on success.
    if (!reason.empty()) return Fail(Errorf("native advertise: {}", reason));
    return std::unique_ptr<discovery::MDNSResponder>(new nativeServer(*bridge));
  }
  return new_server({.instance = *id,
                     .service = std::string(kSyncService),
                     .host = *id + ".local.",
                     .port = port_,
                     .ipv4 = std::move(ips),
                     .txt = std::move(txt)});
}

void Advertiser::shutdownIfAdvertising() {
  std::lock_guard lock(mu_);
  if (!server_) return;
  if (auto st = server_->Shutdown(); !st) logging::L().Warnf("lan discovery: mDNS advertiser shutdown: {}", st.error());
  server_.reset();
}

bool Advertiser::advertising() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

}  // namespace cv::fleet
