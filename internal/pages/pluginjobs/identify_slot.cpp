#include "internal/pages/pluginjobs/identify_slot.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <system_error>
#include <vector>

#include "internal/auth/middleware.h"
#include "internal/db/db.h"
#include "platform/http/request.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/eventbus/bus.h"
#include "internal/imaging/imaging.h"
#include "internal/itemimages/itemimages.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/plugins/permission_check.h"
#include "internal/pos/service.h"

namespace cv::pages::pluginjobs {

namespace {

constexpr int64_t kMaxPhoto = 8'388'608;

void removeFile(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

}  // namespace

std::string IdentifyOwner(http::Request& r) {
  return std::string(kIdentifyRoute) + "#" + auth::SessionKey(r).substr(0, 16);
}

std::string IdentifyPlugin(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return "";
  std::vector<std::string> ids = eventbus::SharedBus(deps.Db).SubscriberIDs("catalog.identify");
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto got = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, *deps.Db, id, "events:receive");
    if (got && got->found && got->granted) return id;
  }
  return "";
}

identifySlotRegistry::identifySlotRegistry() : timer_([this](std::stop_token s) { timerLoop(s); }) {}

identifySlotRegistry::~identifySlotRegistry() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  for (const auto& [_, s] : slots_) removeFile(s.path);
}

void identifySlotRegistry::put(const std::string& owner, const std::string& plugin, const std::string& job,
                               std::string path, std::string ctype, std::set<std::string> skus, Clock::duration life) {
  std::string replaced;
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(owner);
    if (it != slots_.end()) replaced = std::move(it->second.path);
    slots_[owner] = identifySlot{plugin, job, std::move(path), std::move(ctype), std::move(skus), Clock::now() + life};
    ++changes_;
  }
  wake_.notify_all();
  removeFile(replaced);
}

void identifySlotRegistry::handedOut(const std::string& owner, const std::string& job, Clock::duration life) {
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(owner);
    if (it == slots_.end() || it->second.jobID != job) return;
    it->second.until = Clock::now() + life;
    ++changes_;
  }
  wake_.notify_all();
}

std::optional<identifySlotRegistry::taken> identifySlotRegistry::take(const std::string& job, const std::string& sku) {
  std::lock_guard lk(mu_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->second.jobID != job) continue;
    if (!it->second.skus.contains(sku)) return std::nullopt;
    taken out{it->second.plugin, std::move(it->second.path), std::move(it->second.ctype)};
    slots_.erase(it);
    return out;
  }
  return std::nullopt;
}

void identifySlotRegistry::clear(const std::string& plugin) {
  std::string gone;
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(plugin);
    if (it == slots_.end()) return;
    gone = std::move(it->second.path);
    slots_.erase(it);
  }
  removeFile(gone);
}

// One timer for every slot: it sleeps to the earliest expiry, then discards
// what is due (files deleted outside the lock).
void identifySlotRegistry::timerLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    auto next = Clock::time_point::max();
    std::vector<std::string> due;
    const auto now = Clock::now();
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.until <= now) {
        due.push_back(std::move(it->second.path));
        it = slots_.erase(it);
      } else {
        next = std::min(next, it->second.until);
        ++it;
      }
    }
    if (!due.empty()) {
      lk.unlock();
      for (const auto& p : due) removeFile(p);
      lk.lock();
      continue;
    }
    const uint64_t seen = changes_;
    auto changed = [&] { return changes_ != seen; };
    if (next == Clock::time_point::max()) {
      wake_.wait(lk, stop, changed);
    } else {
      wake_.wait_until(lk, stop, next, changed);
    }
  }
}

identifySlotRegistry& IdentifySlots() {
  static auto* r = new identifySlotRegistry();  // outlives the handlers at exit
  return *r;
}

namespace {

// Whether the photo became the item's newest reference picture.
bool storeIdentifyPick(const Context& ctx, const Deps& deps, const std::string& path, const std::string& ctype,
                       const std::string& item_id, const std::string& user_id) {
  if (ctype != "image/jpeg" && ctype != "image/png") return false;
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof()) {
    logging::L().Infof("plugin identify pick: read photo: {}", "unreadable file");
    return false;
  }
  if (static_cast<int64_t>(bytes.size()) > kMaxPhoto) {
    logging::L().Infof("plugin identify pick: read photo: {}", "identify: photo too large");
    return false;
  }
  auto img = imaging::Decode(bytes);
  if (!img) {
    logging::L().Infof("plugin identify pick: photo not stored: {}", img.error());
    return false;
  }
  if (auto st = itemimages::StoreAIRef(item_id, *img); !st) {
    logging::L().Warnf("plugin identify pick: store reference photo for {}: {}", item_id, st.error());
    return false;
  }
  static const std::string kAdmin[] = {"admin"};
  deps.NudgeLink(kAdmin);
  if (deps.Db) {
    auto st = writeAudit(ctx, *deps.Db, user_id, "", "ai", item_id, "ai_identify_confirmed",
                         nlohmann::json{{"item_id", item_id}});
    if (!st) logging::L().Warnf("plugin identify pick: audit: {}", st.error());
  }
  return true;
}

void dispatchIdentifyConfirmed(const Context& ctx, const Deps& deps, const std::string& plugin, const std::string& job,
                               const std::string& item_id, bool stored) {
  if (!deps.Db) return;
  auto& bus = eventbus::SharedBus(deps.Db);
  auto subs = bus.SubscriberIDs("catalog.identify.confirmed");
  if (std::find(subs.begin(), subs.end(), plugin) == subs.end()) return;
  auto may = plugins::CheckPermissionAuditOnce(ctx, *deps.Db, plugin, "view:inventory");
  if (!may || !may->granted) {
    logging::L().Infof("plugin identify pick: {} not told {} (view:inventory granted={}, err={})", plugin, job,
                       may && may->granted, may ? std::string("<nil>") : may.error().message());
    return;
  }
  auto item = catalog::CatalogRepo().GetItem(ctx, *deps.Db, item_id);
  if (!item || !*item) {
    logging::L().Infof("plugin identify pick: {}: item {} not found (err={})", plugin, item_id,
                       item ? std::string("<nil>") : item.error().message());
    return;
  }
  nlohmann::json payload{{"job_id", job}, {"item_id", item_id}, {"sku", (*item)->SKU}, {"stored", stored}};
  if (auto asked = bus.AskPlugin(ctx, plugin, "catalog.identify.confirmed", payload.dump()); !asked) {
    logging::L().Infof("plugin identify pick: {} {}: {}", plugin, job, asked.error());
  }
}

}  // namespace

void learnIdentifyPick(const Context& ctx, const Deps& deps, const std::string& job, const std::string& sku,
                       const std::string& user_id) {
  auto slot = IdentifySlots().take(job, sku);
  if (!slot) return;  // expired, replaced, never a result, or a SKU the job did not suggest
  std::optional<pos::BasketLine> line;
  if (deps.Engine) line = deps.Engine->ResolveBase(sku);
  if (!line || line->ItemID.empty() || !itemimages::ValidID(line->ItemID)) {
    removeFile(slot->path);
    logging::L().Infof("plugin identify pick: \"{}\" resolves to no item; photo not stored", sku);
    return;
  }
  const bool stored = storeIdentifyPick(ctx, deps, slot->path, slot->ctype, line->ItemID, user_id);
  removeFile(slot->path);
  dispatchIdentifyConfirmed(ctx, deps, slot->plugin, job, line->ItemID, stored);
}

void learnFromIdentifyPick(const Deps& deps, http::Request& r, std::string job, std::string sku) {
  static const std::regex kJob("^[0-9a-f]{32}$");
  if (sku.empty() || !std::regex_match(job, kJob)) return;
  deps.AsyncWork.Go("pages.identifyPick", [&deps, job = std::move(job), sku = std::move(sku), user = auth::UserID(r)] {
    learnIdentifyPick(Context::Background(), deps, job, sku, user);
  });
}

}  // namespace cv::pages::pluginjobs
