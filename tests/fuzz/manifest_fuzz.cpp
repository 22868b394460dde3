// Plug-in manifests come from packages of outside authors: reading one never
// crashes, every refusal is an error value with a message, and an accepted
// manifest holds what the till relies on afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/plugins/manifest/manifest.h"

namespace pm = cv::plugins::manifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = pm::ParseManifestText(bytes);
  if (!m) {
    if (m.error().message().empty()) __builtin_trap();
  } else {
    if (!pm::ValidatePluginID(m->ID) || !pm::ValidatePluginVersion(m->Version)) __builtin_trap();
    if (m->Runtime.empty()) __builtin_trap();
    if (!m->Entrypoint.empty() && !pm::RelativePathInside(m->Entrypoint)) __builtin_trap();
    for (std::string_view platform : {"linux", "ios"}) {
      auto l = m->EffectiveLimits(platform);
      if (l.MemoryMB < 1 || l.MemoryMB > 256 || l.StorageMB < 1 || l.StorageMB > 2048 || l.HTTPBodyMB < 1 ||
          l.HTTPBodyMB > 64 || l.LongCallS < 1 || l.LongCallS > 300) {
        __builtin_trap();
      }
    }
    for (const auto& e : m->Entries) (void)pm::entryConfigJSON(e);
    for (const auto& p : m->Permissions) {
      if (!pm::isKnownPermission(p) && p != "net:{account}") __builtin_trap();
    }
  }
  // The host and address rules on the raw text, one line at a time.
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.size() <= 512) {
    (void)pm::normGrantHost(line);
    (void)pm::isKnownPermission(line);
    (void)pm::ValidEndpointURL(line);
    (void)pm::IsTapEntryConfig(line);
    (void)pm::validateMigrationsDir(line);
  }
  return 0;
}
