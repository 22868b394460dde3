#pragma once
// The one step every installation ends in: a verified manifest written into
// the plug-in registry in one transaction, after every rule that compares it
// with what is installed. A refusal leaves the registry as it was.

#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manager {

struct PersistOptions {
  std::string InstalledFrom;  // where the package came from
  std::string SHA256;         // hex digest of the package file
  // The version's installed files. A process plug-in records its entry
  // program's digest instead of the package's: the supervisor starts only
  // that program.
  std::string Folder;
  std::string Trust;          // "untrusted" when empty; built-in plug-ins "system"
  bool AllowCodeRuntime = false;
  bool InstallInactive = false;
  // The package came from the marketplace, its signature checked against the
  // marketplace's download token: the one source of the makers' own plug-ins
  // besides the built-in ones.
  bool FromMarketplace = false;
  pluginreg::ChangeRecorder Recorder;  // keeps the install/update change event
};

// "plugin id %q is reserved for built-in plug-ins" for a "com.corvane." id
// that is neither a pinned built-in plug-in written with trust "system" nor
// a package from the marketplace (a package file from anywhere else could
// otherwise pose as one of the makers' plug-ins).
Status refuseReservedID(const manifest::Manifest& m, std::string_view trust, bool from_marketplace = false);

// The entry program's SHA-256 under folder; empty (with a WARN line) when it
// cannot be read, so the process never starts.
std::string ProgramDigest(const manifest::Manifest& m, const std::string& folder);

Status PersistManifest(const Context& ctx, db::DB& db, const manifest::Manifest& m, const PersistOptions& opts);

// The stored rows of a manifest's entries and hooks, as installs and
// rollbacks write them.
Result<std::vector<pluginreg::PluginEntryRow>> entryRows(const manifest::Manifest& m);
std::vector<pluginreg::PluginHookRow> hookRows(const manifest::Manifest& m);
Status persistSchedules(const Context& ctx, db::Querier& q, const manifest::Manifest& m);

// Whether a marketplace install leaves a declared permission for a manager
// to grant on its own: AI tool and write permissions, outbound network and
// LAN reach, reconciliation and secret writes; "ai.send.*" without
// "ai.agent" (agent: the manifest declares it).
bool InstallHoldsBack(std::string_view permission, bool agent);

// Grants the declared permissions of a marketplace install that the plug-in
// had no row for before (before: the names it had; a failed read of them
// grants nothing), but none InstallHoldsBack. confirmed, when given, is what
// the installing person let it do after seeing the list: nothing outside it
// is granted. actor is who installed ("" for the system).
void GrantDeclaredPermissions(const Context& ctx, db::Querier& q, const manifest::Manifest& m,
                              const Result<std::set<std::string>>& before, std::string_view actor = {},
                              const std::set<std::string>* confirmed = nullptr);

}  // namespace cv::plugins::manager
