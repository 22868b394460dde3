// secret_set: a plug-in stores a secret it came by into one of its own
// settings that its manifest declares as "secret", sealed like a secret a
// person enters on its settings page. The value is never logged.
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/settings_repo.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/host_call.h"

namespace cv::wasmrt {

namespace {

constexpr uint32_t kMaxSecretKey = 128;
constexpr uint32_t kMaxSecretValue = 65536;

// Arguments are checked before the permission, so a malformed call leaves no denial in the audit
// log. The manifest is read after that, and the setting is written only once it has confirmed the
// key.
void secretSet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  // Both lengths are tested before guest memory is read; a key of 128 bytes passes, one of 129
  // does not.
  const uint32_t key_len = host::u32(a, 1), val_len = host::u32(a, 3);
  if (val_len > kMaxSecretValue || key_len > kMaxSecretKey) return host::answer(r, kBadArgument);
  auto key = host::readGuest(hc, host::u32(a, 0), key_len);
  auto val = host::readGuest(hc, host::u32(a, 2), val_len);
  // An empty value is allowed, an empty key is not. Invalid UTF-8 must stop here, because
  // nlohmann's dump() below throws on it.
  if (!key || !val || key->empty() || !ValidUTF8(*key) || !ValidUTF8(*val)) return host::answer(r, kBadArgument);
  const std::string k(*key);
  const std::string value_json = nlohmann::json(std::string(*val)).dump();
  if (!plugins::CheckPermission(st->ctx, *st->db, st->pluginID, "secret:write")) return host::answer(r, kRefused);
  auto m = plugins::manifest::InstalledManifest(st->ctx, *st->db, st->pluginID);
  if (!m) {
    logging::L().Errorf("[wasm:{}] secret_set {}: manifest unreadable, refusing ({})", st->pluginID, k, m.error());
    return host::answer(r, kHostFailure);
  }
  // Refuses both a plug-in without an installed manifest and a key that is undeclared or of
  // another type.
  if (!*m || !(*m)->SettingDeclaredSecret(k)) {
    logging::L().Infof("[wasm:{}] secret_set denied: {} is not a declared secret setting", st->pluginID, k);
    return host::answer(r, kRefused);
  }
  pluginreg::PluginSettingsRepo repo;
  // Set before the write, so that the change raises the bus generation.
  repo.OnSettingsChanged([] { eventbus::SharedBus().BumpGeneration(); });
  auto put = repo.UpsertPluginSettingScoped(
      st->ctx, *st->db, st->pluginID, {.Key = k, .Scope = "global", .ValueJSON = value_json, .DeclaredSecret = true});
  if (!put) {
    logging::L().Errorf("[wasm:{}] secret_set {} failed: {}", st->pluginID, k, put.error());
    return host::answer(r, kHostFailure);
  }
  host::answer(r, 0);
}

}  // namespace

namespace host {
void SecretSet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { secretSet(hc, a, r); }
}  // namespace host

}  // namespace cv::wasmrt
