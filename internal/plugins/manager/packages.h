#pragma once
// A plug-in's package file and its removal: importing a signed package from
// the till's disk, exporting an installed version as one, uninstalling and
// the operator's trust level. Every writer below <base>/<id> holds the
// plug-in's tree lock (versions.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/verify/verifier.h"

namespace cv::plugins::manager {

// Out of the registry with everything hanging on it; the storage keys
// beginning "fiscal_register:" stay for a reinstalled fiscal plug-in.
Status UninstallPlugin(const Context& ctx, db::DB& db, std::string_view id, pluginreg::ChangeRecorder recorder = {});
// The same, then the plug-in's folder with every version in it.
Status UninstallPluginTree(const Context& ctx, db::DB& db, const std::string& base, std::string_view id,
                           pluginreg::ChangeRecorder recorder = {});
Status RemoveVersionDir(const std::string& base, std::string_view id, std::string_view version);
// One of "untrusted", "verified", "trusted", "revoked", exactly.
Status UpdatePluginTrustLevel(const Context& ctx, db::DB& db, std::string_view id, std::string_view level);

struct ImportOptions {
  std::string FilePath;
  std::string Format;       // "zip" or "tar.gz"; empty: from the file name
  int64_t MaxFileSize = 0;  // 200 MiB when 0 or below
  std::string TrustLevel;
};

struct ImportResult {
  std::string PluginID, Version, Name, ExtractedPath;
  manifest::Manifest Manifest;
  std::vector<std::string> Warnings;
};

// "zip" for a name ending ".zip" in any case, else "tar.gz".
std::string detectFormat(std::string_view path);

class Importer {
 public:
  // Without a verifier every import is refused.
  Importer(db::DB& db, std::string base, std::optional<verify::ManifestVerifier> verifier)
      : db_(db), base_(std::move(base)), verifier_(std::move(verifier)) {}

  // Unpacks into <base>/tmp/import-*, verifies, and makes the package the
  // live folder of its version, registered active. A failure leaves the
  // registry and the live folders as they were.
  Result<ImportResult> Import(const Context& ctx, const ImportOptions& opts) const;
  // Only folders and regular files (modes 0644 or 0755); a name that climbs,
  // is absolute, holds "\" or NUL or repeats an entry refuses the package.
  Status extractArchive(const std::string& package, const std::string& dest, std::string_view format) const;

  int64_t maxExtractedBytes = int64_t{1} << 30;
  int64_t maxEntries = 100000;
  int64_t maxPluginBytes = int64_t{1} << 30;  // the plug-in's folder plus the package

 private:
  Status checkDiskBudget(std::string_view id, const std::string& unpacked) const;
  db::DB& db_;
  std::string base_;
  std::optional<verify::ManifestVerifier> verifier_;
};

struct ExportResult {
  std::string PluginID, Version, Path, SHA256;
  int64_t Size = 0;
};

// A tar.gz of <base>/<id>/<version>: folders and regular files in lexical
// order, the digest taken while writing. It imports again unchanged.
Result<ExportResult> ExportPlugin(const std::string& base, std::string_view id, std::string_view version,
                                  const std::string& dest);

}  // namespace cv::plugins::manager
