/*
 * Turns a verified manifest into registry rows. PersistManifest first applies the checks that need
 * no database, then opens one transaction in which it compares the manifest with the installed
 * system and writes the catalog entry, the plug-in and its entries, provides, schedules, settings,
 * hooks and permissions. Small helpers map manifest parts to rows. Resetting the sync cursor and
 * forgetting cached denials follow the commit, as they concern an install that has taken effect.
 * Declared permissions are written there but granted separately, by GrantDeclaredPermissions,
 * which leaves the far-reaching ones to a manager.
 */
#include "internal/base/sha256.h"
#include "internal/plugins/manager/persist.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/plugins/manifest/install_refusal.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/releases_repo.h"
#include "internal/pluginreg/schedules_repo.h"
#include "internal/pluginreg/settings_repo.h"
#include "internal/plugins/manager/builtin_layouts.h"
#include "internal/plugins/manager/lock.h"
#include "internal/plugins/manifest/entry_rules.h"
#include "internal/plugins/manifest/owners.h"
#include "internal/plugins/permission_check.h"
#include "internal/plugins/supervisor.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/run_hosts.h"
#include "internal/settings/settings_repo.h"

namespace cv::plugins::manager {
namespace {

// Puts the failed step before the cause's text and passes the cause along, so a caller still gets
// the original error.
Error wrapStep(std::string_view step, const Error& cause) {
  return Errorw(fmt::format("{}: {}", step, cause.message()), {cause});
}

// A setting's stored default: an object in the map-setting form, any other
// value as its JSON text, none as "".
Result<std::string> settingDefault(const manifest::ManifestSetting& s) {
  // The text 5 is stored as 5 and a quoted word keeps its quotes, since the column holds JSON.
  // Only a missing default gives empty text; a default that does not parse stops the install.
  if (s.DefaultValue.empty()) return std::string();
  auto v = nlohmann::json::parse(s.DefaultValue, nullptr, false);
  if (v.is_discarded()) return Fail(Errorf("setting {} default is not JSON", Quote(s.Key)));
  if (v.is_object()) return pluginreg::EncodeMapSettingValue(v);
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The rules that compare the manifest with the rest of the installed
// system, run in the write's own transaction so they and the writes see one
// state.
Status systemRules(const Context& ctx, db::Querier& q, const manifest::Manifest& m) {
  namespace mf = manifest;
  // The braces are evaluated completely before the loop looks at the first result, so a failing
  // rule does not spare the later ones their queries. The error returned is the first in list
  // order, so moving a rule changes which refusal is reported when several fail.
  for (const auto& st : {mf::validatePaymentEntryKeys(ctx, q, m.ID, m.Entries),
                         mf::validatePageEntryKeys(ctx, q, m.ID, m.Entries),
                         mf::validatePageEntryRoutes(ctx, q, m.ID, m.Entries), mf::validatePageEntryIcon(m.Entries),
                         mf::validatePageEntryUploads(m.Entries), mf::validateButtonOpensView(m.Entries),
                         mf::validateButtonEvents(m.ID, m.Entries),
                         mf::validateImportEntrySource(m.Entries),
                         mf::validateExclusiveHookOwnership(ctx, q, m.ID, m.Hooks),
                         mf::validateLayoutPresetExclusivity(ctx, q, m.ID, m.Entries),
                         mf::validateFiscalProvidesExclusivity(ctx, q, m.ID, m.Provides),
                         mf::validateLayoutEntries(ctx, q, m.ID, m.Entries)}) {
    if (!st) return st;
  }
  if (auto st = mf::validateSettingKeys(m.Settings); !st) {
    // Attaches a typed refusal besides the message, so a caller can recognise a settings problem
    // without parsing text.
    return Fail(st.error().WithDetail(
        manifest::InstallRefusal{manifest::InstallRefusal::Kind::kSettings, st.error().message(), ""}));
  }
  return Ok();
}

}  // namespace

Status refuseReservedID(const manifest::Manifest& m, std::string_view trust, bool from_marketplace) {
  // Ids outside the reserved prefix and anything from the marketplace pass at once. A reserved id
  // from another source needs both system trust and a place among the known built-ins; system
  // trust alone is not enough.
  if (!m.ID.starts_with("com.corvane.") || from_marketplace) return Ok();
  auto ids = IDs();
  if (trust == pluginreg::kTrustSystem &&
      (std::find(ids.begin(), ids.end(), m.ID) != ids.end() || builtinlayouts::IsBuiltinLayout(m.ID))) {
    return Ok();
  }
  return Fail(Errorf("plugin id {} is reserved for built-in plug-ins", Quote(m.ID)));
}

// The icon column has two sources: a page entry stores its icon name there, other types their icon
// path. The row id is left empty.
Result<std::vector<pluginreg::PluginEntryRow>> entryRows(const manifest::Manifest& m) {
  std::vector<pluginreg::PluginEntryRow> rows;
  for (const auto& e : m.Entries) {
    rows.push_back({.ID = "",
                    .Type = e.Type,
                    .Key = e.Key,
                    .Label = e.Label,
                    .IconPath = e.Type == "page" ? e.IconName : e.IconPath,
                    .SortOrder = e.SortOrder,
                    .ParentPageKey = e.ParentPageKey,
                    .MenuGroup = e.MenuGroup,
                    .Route = e.Route,
                    .TargetAction = e.TargetAction,
                    .TriggerEvent = e.TriggerEvent,
                    .ConfigJSON = manifest::entryConfigJSON(e)});
  }
  return rows;
}

std::vector<pluginreg::PluginHookRow> hookRows(const manifest::Manifest& m) {
  std::vector<pluginreg::PluginHookRow> rows;
  for (const auto& h : m.Hooks) {
    std::string config;
    // Only a non-empty object is kept. Missing, unparsable or non-object config and {} all end as
    // empty text rather than an error. Sorted keys make {"b":1,"a":2} and {"a":2,"b":1} store the
    // same text.
    if (auto v = nlohmann::json::parse(h.Config.empty() ? "null" : h.Config, nullptr, false);
        v.is_object() && !v.empty()) {
      config = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);  // keys sorted
    }
    // A priority of 0 counts as not given and becomes 100, so a manifest cannot ask for 0 itself.
    rows.push_back({.ID = "",
                    .PluginID = m.ID,
                    .Event = h.Event,
                    .Action = h.Action,
                    .Priority = h.Priority == 0 ? 100 : h.Priority,
                    .IsActive = true,
                    .ConfigJSON = config});
  }
  return rows;
}

Status persistSchedules(const Context& ctx, db::Querier& q, const manifest::Manifest& m) {
  std::vector<pluginreg::PluginScheduleRow> rows;
  for (const auto& s : m.Schedules) {
    rows.push_back({.PluginID = m.ID, .Event = s.Event, .EveryS = s.EveryS, .JitterS = s.JitterS});
  }
  // Runs for an empty list too, so that a version which dropped its schedules replaces the old
  // ones with none.
  return pluginreg::PluginSchedulesRepo().ReplacePluginSchedules(ctx, q, m.ID, rows);
}

// Hashes the entry program as it lies in the installed folder. No folder or an unreadable file
// gives an empty digest and a warning, not an error: the install goes on, but without a digest for
// the process.
std::string ProgramDigest(const manifest::Manifest& m, const std::string& folder) {
  auto sum = folder.empty() ? Result<std::string>(Fail(Error("no folder")))
                            : FileSHA256Hex((std::filesystem::path(folder) / m.Entrypoint).string());
  if (!sum) {
    logging::L().Warnf("plugin {}: entry program {} cannot be read; its process will not start", m.ID,
                       Quote(m.Entrypoint));
    return "";
  }
  return *sum;
}

namespace {
std::string installedDigest(const manifest::Manifest& m, const PersistOptions& opts) {
  // A process runtime is recorded by the digest of its entry program, other runtimes by the digest
  // the caller passed in. The catalog entry takes the caller's digest in both cases.
  return IsProcessRuntime(m.Runtime) ? ProgramDigest(m, opts.Folder) : opts.SHA256;
}
}  // namespace

Status PersistManifest(const Context& ctx, db::DB& db, const manifest::Manifest& m, const PersistOptions& opts) {
  const std::string trust = opts.Trust.empty() ? "untrusted" : opts.Trust;
  // These refusals depend on the manifest and options alone, so they come before a transaction is
  // opened. They use the resolved trust, in which an empty option already counts as "untrusted".
  if (auto st = verify::RefuseOnTill(m); !st) return st;
  if (auto st = refuseReservedID(m, trust, opts.FromMarketplace); !st) return st;
  if (!opts.AllowCodeRuntime) {
    if (auto st = verify::RefuseCodeRuntime(m.Runtime); !st) return st;
  }
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(wrapStep("begin transaction", tx.error()));
  // Read once, so the catalog, plug-in and setting rows of one install carry the same moment.
  const Time now = clock::Now();
  const std::string now_text = FormatRFC3339UTC(now);
  // Checked inside the transaction, so the revocation state that was read belongs to the same view
  // as the writes that rely on it.
  if (auto st = verify::CheckNotRevoked(ctx, *tx, m.ID, m.Version); !st) return st;
  if (auto st = systemRules(ctx, *tx, m); !st) return st;

  pluginreg::CatalogEntry cat{.ID = m.ID,
                              .Version = m.Version,
                              .Name = m.Name,
                              .Description = m.Description,
                              .Author = m.Author,
                              .Website = m.Website,
                              .Runtime = m.Runtime,
                              .Entrypoint = m.Entrypoint,
                              .PackageURL = opts.InstalledFrom,
                              .SHA256 = opts.SHA256,
                              .Signature = "",
                              .MinPOSVersion = m.MinPosVersion,
                              .PublishedAt = now_text};
  if (auto st = pluginreg::PluginReleasesRepo().EnsureCatalogEntry(ctx, *tx, cat); !st) {
    return Fail(wrapStep("ensure catalog entry", st.error()));
  }
  pluginreg::PluginRecord rec{.ID = m.ID,
                              .Name = m.Name,
                              .Version = m.Version,
                              .InstallState = "installed",
                              .Description = m.Description,
                              .Author = m.Author,
                              .Website = m.Website,
                              .Entrypoint = m.Entrypoint,
                              .Runtime = m.Runtime,
                              .InstalledFromURL = opts.InstalledFrom,
                              .InstalledSHA256 = installedDigest(m, opts),
                              .TrustLevel = trust,
                              .InstalledAt = now,
                              .UpdatedAt = now};
  if (auto st = pluginreg::PluginRepo(opts.Recorder).UpsertPluginManifest(ctx, *tx, rec); !st) {
    return Fail(wrapStep("insert plugin", st.error()));
  }
  auto entries = entryRows(m);
  if (!entries) return Fail(wrapStep("insert plugin entry", entries.error()));
  pluginreg::PluginEntriesRepo entries_repo;
  if (auto st = entries_repo.ReplacePluginEntries(ctx, *tx, m.ID, *entries); !st) {
    return Fail(wrapStep("insert plugin entry", st.error()));
  }
  if (auto st = manifest::persistProvidesAndMarkets(ctx, *tx, m.ID, m); !st) return st;
  if (auto st = persistSchedules(ctx, *tx, m); !st) return st;

  std::vector<pluginreg::PluginSettingRow> settings;
  for (const auto& s : m.Settings) {
    auto value = settingDefault(s);
    if (!value) return Fail(wrapStep("insert plugin setting", value.error()));
    // An empty scope means "global". The secret flag comes from the manifest's own rule for the
    // key, so the repository can tell secret settings from plain ones when it reconciles.
    settings.push_back({.ID = "",
                        .PluginID = m.ID,
                        .Key = s.Key,
                        .ValueJSON = std::move(*value),
                        .Scope = s.Scope.empty() ? "global" : s.Scope,
                        .ScopeID = std::nullopt,
                        .UpdatedAt = now,
                        .DeclaredSecret = m.SettingDeclaredSecret(s.Key),
                        .Unreadable = false});
  }
  if (auto st = pluginreg::PluginSettingsRepo().ReconcilePluginSettings(ctx, *tx, m.ID, settings); !st) {
    return Fail(wrapStep("insert plugin setting", st.error()));
  }
  // Hooks follow the manifest exactly: a hook the new version dropped must
  // not keep firing; the ones that remain keep their active flags.
  auto hooks = hookRows(m);
  if (auto st = entries_repo.InsertPluginHooks(ctx, *tx, hooks); !st) return Fail(wrapStep("insert plugin hook", st.error()));
  // Gets the same rows that were just inserted; what they do not name is what the new version
  // dropped.
  if (auto st = entries_repo.PrunePluginHooks(ctx, *tx, m.ID, hooks); !st) {
    return Fail(wrapStep("insert plugin hook", st.error()));
  }
  pluginreg::PluginPermissionsRepo perms;
  if (auto st = perms.InsertPluginPermissions(ctx, *tx, m.ID, m.Permissions); !st) {
    return Fail(wrapStep("insert plugin permission", st.error()));
  }
  if (auto st = perms.PrunePluginPermissions(ctx, *tx, m.ID, m.Permissions); !st) {
    return Fail(wrapStep("prune plugin permission", st.error()));
  }
  // Done before the commit, so no other reader sees the plug-in active in between.
  if (opts.InstallInactive) {
    if (auto st = pluginreg::PluginRepo().SetPluginActive(ctx, *tx, m.ID, false); !st) {
      return Fail(wrapStep("install inactive", st.error()));
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(wrapStep("commit transaction", st.error()));
  // The next pull of shop-wide state from the main till must not trust a
  // version that predates this plug-in's settings.
  if (auto st = settings::SettingsRepo(db).Set(ctx, db, "sync.pull_version", ""); !st) {
    // The install is already committed and cannot be taken back, so a failure here is logged and
    // the call still succeeds.
    logging::L().Warnf("plugin install: could not reset sync pull cursor: {}", st.error());
  }
  // Comes after the commit, so a failed install leaves the remembered denials alone.
  ForgetDenials(m.ID);
  return Ok();
}

// Names ending in a colon or dot match as prefixes, the others only exactly: anything beginning
// "tcp:" is held back, while "http:lan" stands for itself alone.
bool InstallHoldsBack(std::string_view p, bool agent) {
  // These reach beyond the till or act for the shop: only a manager's
  // explicit grant gives them.
  if (p.starts_with("ai.tool.") || p.starts_with("ai.tools.write:") || p.starts_with("net:") || p.starts_with("tcp:") ||
      p == "http:lan" || p == "payments:reconciliation" || p == "secret:write") {
    return true;
  }
  // Sending permissions are held back unless the plug-in also declares "ai.agent".
  return p.starts_with("ai.send.") && !agent;
}

void GrantDeclaredPermissions(const Context& ctx, db::Querier& q, const manifest::Manifest& m,
                              const Result<std::set<std::string>>& before, std::string_view actor,
                              const std::set<std::string>* confirmed) {
  // If the earlier permissions could not be read, nothing is granted, because a new permission
  // could not be told from one already decided on.
  if (!before) return;
  bool agent = std::find(m.Permissions.begin(), m.Permissions.end(), "ai.agent") != m.Permissions.end();
  for (const auto& p : m.Permissions) {
    // Permissions in the earlier set keep whatever state they have, so an update does not grant
    // again what was withdrawn. With {a} before and a, b and "http:lan" declared, only b goes on
    // to the next check.
    if (before->contains(p) || InstallHoldsBack(p, agent)) continue;
    // What the person did not see and confirm waits for a grant of theirs.
    if (confirmed && !confirmed->contains(p)) continue;
    // One failed grant is logged and the loop goes on; that permission simply stays ungranted.
    if (auto st = GrantPermission(ctx, q, m.ID, p, actor); !st) {
      logging::L().Warnf("grant declared permission {} to {}: {}", p, m.ID, st.error());
    }
  }
}

}  // namespace cv::plugins::manager
