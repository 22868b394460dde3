// Plug-in manifests come from packages of outside authors: reading one never
// crashes, every refusal is an error value with a message, an accepted
// manifest holds what the till relies on afterwards, and whatever decodes is
// written back to a text that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/plugins/manifest/decode.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/uislot/amendments.h"

namespace pm = cv::plugins::manifest;

namespace {

void roundTrip(std::string_view bytes) {
  auto decoded = pm::DecodeManifest(bytes);
  if (!decoded) return;
  auto text = pm::MarshalManifest(*decoded);
  if (!text) {
    // Only escapes that grow the text past the reader's limit may stop it.
    if (!text.error().message().starts_with("marshal manifest: the written form is larger")) __builtin_trap();
    return;
  }
  auto again = pm::DecodeManifest(*text);
  if (!again || !(*again == *decoded)) __builtin_trap();
  auto twice = pm::MarshalManifest(*again);
  if (!twice || *twice != *text) __builtin_trap();
}

}  // namespace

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
    for (const auto& e : m->Entries) {
      std::string cfg = pm::entryConfigJSON(e);
      // Only a crash or a sanitizer report counts, not the answer.
      if (e.Type == "layout") (void)cv::uislot::ParseAmendmentsJSON(m->ID, cfg);
    }
    // Only a crash or a sanitizer report counts, not the answer.
    (void)pm::validateImportEntrySource(m->Entries);
    for (const auto& p : m->Permissions) {
      if (!pm::isKnownPermission(p) && p != "net:{account}") __builtin_trap();
    }
  }
  roundTrip(bytes);
  // The whole input as a layout entry's configuration.
  (void)cv::uislot::ParseAmendmentsJSON("fuzz", bytes);
  // The host and address rules on the raw text, one line at a time.
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.size() <= 512) {
    // Only a crash or a sanitizer report counts, not the answer.
    (void)pm::normGrantHost(line);
    (void)pm::isKnownPermission(line);
    (void)pm::ValidEndpointURL(line);
    (void)pm::IsTapEntryConfig(line);
    (void)pm::validateMigrationsDir(line);
    (void)pm::NormalizeFileFormat(line);
  }
  return 0;
}
