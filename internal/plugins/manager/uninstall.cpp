#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/storage_repo.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manager/versions.h"
#include "internal/plugins/permission_check.h"

namespace cv::plugins::manager {

namespace fs = std::filesystem;

Status UninstallPlugin(const Context& ctx, db::DB& db, std::string_view id, pluginreg::ChangeRecorder recorder) {
  pluginreg::PluginRepo repo(std::move(recorder));
  {
    auto tx = db.Begin(ctx);
    if (!tx) return Fail(Wrap(tx.error(), "begin transaction"));
    if (auto st = repo.DeletePlugin(ctx, *tx, id); !st) return st;
    if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit transaction"));
  }
  ForgetDenials(id);
  // A fiscal register's state outlives the plug-in so that a reinstall
  // continues the same register.
  if (auto st = pluginreg::PluginStorageRepo().DeleteStorageExceptPrefix(ctx, db, id, "fiscal_register:"); !st) {
    logging::L().Warnf("failed to clear plugin storage: {}", st.error());
  }
  if (auto st = repo.InsertAudit(ctx, db, "plugin_uninstall", id, nlohmann::json::object(), clock::Now()); !st) {
    logging::L().Warnf("failed to record uninstall audit: {}", st.error());
  }
  return Ok();
}

Status UninstallPluginTree(const Context& ctx, db::DB& db, const std::string& base, std::string_view id,
                           pluginreg::ChangeRecorder recorder) {
  if (auto st = manifest::ValidatePluginID(id); !st) return st;
  auto unlock = lockPluginTree(base, id);
  Status st = UninstallPlugin(ctx, db, id, std::move(recorder));
  if (st) {
    std::string dir = base + "/" + std::string(id);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) logging::L().Warnf("failed to remove plugin files {}: {}", dir, ec.message());
  }
  unlock();
  return st;
}

Status RemoveVersionDir(const std::string& base, std::string_view id, std::string_view version) {
  if (auto st = manifest::ValidatePluginID(id); !st) return st;
  if (auto st = manifest::ValidatePluginVersion(version); !st) return st;
  auto unlock = lockPluginTree(base, id);
  std::error_code ec;
  fs::remove_all(base + "/" + std::string(id) + "/" + std::string(version), ec);
  unlock();
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Errorf("remove version: {}", ec.message()));
  return Ok();
}

Status UpdatePluginTrustLevel(const Context& ctx, db::DB& db, std::string_view id, std::string_view level) {
  if (level != "untrusted" && level != "verified" && level != "trusted" && level != "revoked") {
    return Fail(Errorf("invalid trust level: {} (must be untrusted, verified, trusted, or revoked)", level));
  }
  pluginreg::PluginRepo repo;
  if (auto st = repo.UpdatePluginTrust(ctx, db, id, level); !st) return st;
  if (auto st = repo.InsertAudit(ctx, db, "plugin_trust_change", id, "trust_level=" + std::string(level), clock::Now());
      !st) {
    logging::L().Warnf("failed to record trust change audit: {}", st.error());
  }
  return Ok();
}

}  // namespace cv::plugins::manager
