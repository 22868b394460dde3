#pragma once
// The lock of pinned built-in plug-in releases, compiled into the server:
// for each, the exact release and the SHA-256 of its package, manifest,
// module and other files. Never read from disk, never changed; every call
// parses it again, so it holds no shared state.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugins/verify/code_gate.h"

namespace cv::plugins::manager {

struct LockEntry {
  std::string ID, Version, Repo, ReleaseTag, BundleName, BundleSHA256, ManifestSHA256, WasmSHA256, WasmPath;
  std::map<std::string, std::string> Files;
  std::vector<std::string> EnableForCountries;
};

struct Lock {
  int64_t Schema = 0;
  std::vector<LockEntry> Plugins;
};

// Whether pinned releases count at all (a build switch, off by default).
bool PinningEnabled();

// "bundled lock: ..." on the first entry that breaks a rule.
Result<Lock> ParseLock(std::string_view bytes);
// Of the compiled-in lock, in its order; empty when it does not parse.
std::vector<std::string> IDs();
std::optional<std::string> EnabledByDefaultFor(std::string_view country);
std::optional<std::string> LockedVersion(std::string_view id);
// Whether the module is the pinned one of that release at its pinned path.
bool Verify(std::string_view id, std::string_view version, std::string_view module_path,
            std::span<const uint8_t> bytes);
// The code gate's approval of built-in modules (verify::UseBundledCode): Verify.
std::shared_ptr<const verify::BundledCode> NewBundledCode();
bool verifyWith(bool pinning, std::string_view lock, std::string_view id, std::string_view version,
                std::string_view module_path, std::span<const uint8_t> bytes);

}  // namespace cv::plugins::manager
