/*
 * Serves the JSON and form routes that manage installed plug-ins: permissions, trust, enabling,
 * retry, removal, rollback, import, export and the search for updates. Each handler first runs a
 * Gate, then checks its input, then calls the plug-in manager or repository. A handler that
 * changes something stores the change before it calls reload, so that the running plug-ins are
 * rebuilt from what was stored. The handlers share no state but the Deps and PluginServices bound
 * at registration. Package files pass through a temporary directory below the plug-ins directory
 * and are removed when the request ends.
 */
#include "internal/pages/pluginmgmt/plugin_api.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/route_bind.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "catimport/takeaway/takeaway_overrides.h"
#include "internal/base/html_escape.h"
#include "internal/base/oserror.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/eventbus/bus.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/tax_chip.h"
#include "internal/pages/errors.h"
#include "internal/pages/pluginmgmt/catalog_lookup.h"
#include "internal/pages/pluginmgmt/enable_refusal.h"
#include "internal/pages/pluginmgmt/install_refusals.h"
#include "internal/pages/pluginmgmt/market_install.h"
#include "internal/paths/paths.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/stalls_repo.h"
#include "internal/plugins/manager/lock.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manager/versions.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/market/status.h"
#include "internal/plugins/permission_check.h"
#include "internal/plugins/verify/code_gate.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"

namespace cv::pages::pluginmgmt {

namespace fs = std::filesystem;
namespace mgr = plugins::manager;

namespace {

// 200 MiB (200 * 1048576), for the file alone. The whole request may have 1 MiB more, 210763776
// bytes, which leaves room for the multipart boundaries and the small fields.
constexpr int64_t kMaxUpload = 209715200;

// Headers are set before WriteHeader, which sends them. The pages get the same two keys every
// time, with null in the one that does not apply.
void envelope(http::ResponseWriter& w, int status, const nlohmann::json& data, const nlohmann::json& error) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(nlohmann::json{{"data", data}, {"error", error}}.dump() + "\n")
      .Ignore("the client hung up; there is no one left to answer");
}
void success(http::ResponseWriter& w, const nlohmann::json& data) { envelope(w, 200, data, nullptr); }
void failure(http::ResponseWriter& w, int status, std::string_view error) { envelope(w, status, nullptr, error); }
void plain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").Ignore("the client hung up; there is no one left to answer");
}
// Unlike plain, this adds no newline, and it escapes the text for HTML although it is sent as
// plain text.
void localizedText200(http::ResponseWriter& w, http::Request& r, std::string_view key) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(EscapeHTML(localizedText(r, key))).Ignore("the client hung up; there is no one left to answer");
}

// A failed lookup and a plug-in that is not found both give an empty text, which equals no trust
// level that a caller compares with.
std::string trustOf(const Context& ctx, const Deps& deps, std::string_view id) {
  auto t = pluginreg::PluginRepo().PluginTrustLevel(ctx, *deps.Db, id);
  return t && t->found ? t->value : "";
}

// Called after the change is stored. A failed reload is therefore only logged, and the caller
// still reports success, because the change itself stands.
void reload(const Context& ctx, const Deps& deps, const PluginServices& plugins, std::string_view what) {
  if (auto st = deps.ReloadPlugins(ctx, plugins); !st)
    logging::L().Warnf("warning: reload after {}: {}", what, st.error());
}

// The checks every route starts with. A POST must also come from this
// till's own pages; a change must be made on the main till.
struct Gate {
  // A reference, so a Gate is meant to be made and used within one statement, as the handlers do.
  const Deps& deps;
  bool post = false;
  bool change = false;
  bool form = false;  // registered for any method: anything but POST is refused first
  // Returns false only after it has written the answer, so the caller must return at once and
  // write nothing more. The order decides which refusal is seen: a GET on the grant route gets 405
  // even from someone without the permission, and a cross-site POST to an additional till gets
  // 403, not 409.
  bool pass(http::ResponseWriter& w, http::Request& r) const {
    if (form && r.method() != "POST") {
      plain(w, 405, "method not allowed");
      return false;
    }
    if (!canPerform(deps, r, "plugin_management")) {
      LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
      return false;
    }
    // form counts here too, so a route registered for any method needs no post flag to get this
    // check.
    if ((post || form) && !sameOriginRequest(r)) {
      plain(w, 403, "cross-site request refused");
      return false;
    }
    // A primary's address is set only on an additional till; an empty one means that this is the
    // main till. The error is a message key, left for the page to translate.
    if (change && !deps.SyncPrimaryURL(r.context()).empty()) {
      failure(w, 409, "plugins.manage.error.replica_use_primary");
      return false;
    }
    return true;
  }
};

// The body's own fields; a query never counts.
std::optional<std::pair<std::string, std::string>> formPair(http::ResponseWriter& w, http::Request& r,
                                                            std::string_view a, std::string_view b,
                                                            std::string_view tag) {
  if (auto st = r.ParseForm(); !st) {
    LogAndLocalizedError(w, r, 400, "plugins.error.malformed_form", tag, st.error());
    return std::nullopt;
  }
  // Trimmed before the test, so a field of blanks counts as missing and the values stored carry no
  // stray spaces.
  std::string x = TrimmedCopy(r.PostFormValue(a)), y = TrimmedCopy(r.PostFormValue(b));
  if (x.empty() || y.empty()) {
    plain(w, 400, fmt::format("missing required fields: {}, {}", a, b));
    return std::nullopt;
  }
  return std::pair{x, y};
}

// One body serves both routes, so that grant and revoke keep the same checks and the same order of
// steps; only the call, the messages and the log tags differ.
void grantOrRevoke(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins,
                   bool grant) {
  if (!Gate{.deps = deps, .change = true, .form = true}.pass(w, r)) return;
  auto f = formPair(w, r, "plugin_id", "permission", grant ? "plugin_grant_parseform" : "plugin_revoke_parseform");
  if (!f) return;
  std::string actor = signedInID(r);
  auto st = grant ? plugins::GrantPermission(r.context(), *deps.Db, f->first, f->second, actor)
                  : plugins::RevokePermission(r.context(), *deps.Db, f->first, f->second, actor);
  if (!st) {
    return LogAndLocalizedError(w, r, 500, grant ? "plugins.error.grant_failed" : "plugins.error.revoke_failed",
                                grant ? "plugin_grant" : "plugin_revoke", st.error());
  }
  // Reached only when the database took the change. The bus generation moves first and the reload
  // follows, so neither happens for a grant or revoke that failed.
  eventbus::SharedBus().BumpGeneration();
  reload(r.context(), deps, plugins, grant ? "grant" : "revoke");
  localizedText200(w, r, grant ? "plugins.permission.granted" : "plugins.permission.revoked");
}

void setTrust(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!Gate{.deps = deps, .change = true, .form = true}.pass(w, r)) return;
  auto f = formPair(w, r, "plugin_id", "trust_level", "plugin_trust_parseform");
  if (!f) return;
  // The present trust level comes from the database, not from the form: a request can't get round
  // the check by what it sends as trust_level.
  if (isBundledPlugin(f->first, trustOf(r.context(), deps, f->first))) {
    return LocalizedError(w, r, 409, "plugins.manage.error.bundled_trust_fixed");
  }
  if (auto st = mgr::UpdatePluginTrustLevel(r.context(), *deps.Db, f->first, f->second); !st) {
    return LogAndLocalizedError(w, r, 500, "plugins.error.trust_update_failed", "plugin_trust_update", st.error());
  }
  reload(r.context(), deps, plugins, "trust change");
  localizedText200(w, r, "plugins.trust.level_updated");
}

void setActive(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins,
               bool active) {
  if (!Gate{.deps = deps, .post = true, .change = true}.pass(w, r)) return;
  std::string id(r.PathValue("id"));
  std::string_view label = active ? "enabled" : "disabled";
  if (active) {
    // Only enabling can be refused; switching a plug-in off skips this. A guard key goes out with
    // 409 for the page to translate, otherwise the refusal brings its own status and text.
    if (auto refusal = pluginEnableRefusal(r.context(), *deps.Db, id)) {
      if (!refusal->GuardKey.empty()) return failure(w, 409, refusal->GuardKey);
      return failure(w, refusal->Status, refusal->Msg);
    }
  }
  if (auto st = pluginreg::PluginRepo().SetPluginActive(r.context(), *deps.Db, id, active); !st) {
    // answerIfNoSpace returns true when it has written the answer itself. It comes first, as the
    // general error below would otherwise be a second answer to the same request.
    if (answerIfNoSpace(w, r, st.error(), "plugins")) return;
    return failure(w, 500, fmt::format("failed to {} plugin: {}", active ? "enable" : "disable", st.error().message()));
  }
  // Done before the reload, and only when switching on: disabling a plug-in activates nothing that
  // would need it.
  if (active) takeaway::reconcileTaxDeTakeawayOverridesIfActivated(r.context(), *deps.Db, id);
  reload(r.context(), deps, plugins, fmt::format("{} {}", label, id));
  success(w, {{"message", fmt::format("Plugin {} {}", id, label)}});
}

// A stopped plug-in runs again: its stop is cleared, with who cleared it,
// and the plug-ins are reloaded. A stop is this till's own, so an
// additional till retries its own.
void retry(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!Gate{.deps = deps, .post = true}.pass(w, r)) return;
  std::string id(r.PathValue("id"));
  if (!plugins::manifest::ValidatePluginID(id)) return plain(w, 400, "invalid plugin id");
  const Context& ctx = r.context();
  bool cleared = false;
  // Clearing the stop and writing the audit entry share one transaction, so a stop can't vanish
  // without a record of who cleared it. st carries the first failure on: each later step runs only
  // while it is still good.
  auto tx = db::TxScope::Begin(ctx, *deps.Db);
  Status st = tx ? Status(Ok()) : Status(Fail(tx.error()));
  if (st) {
    auto done = pluginreg::PluginStallsRepo().Clear(ctx, *tx, id);
    st = done ? Status(Ok()) : Status(Fail(done.error()));
    cleared = done && *done;
  }
  // No audit entry is written when there was no stop to clear. The transaction then commits
  // without one, and the request ends in the 409 below, with no reload.
  if (st && cleared) {
    st = pluginreg::PluginRepo().InsertAuditBy(ctx, *tx, "plugin_retry", id, signedInID(r), nlohmann::json::object(),
                                              clock::Now());
  }
  if (st) st = tx->Commit();
  // Checked before cleared, because cleared may be true although the audit entry or the commit
  // failed.
  if (!st) return LogAndLocalizedError(w, r, 500, "common.error.server", "plugin_retry", st.error());
  if (!cleared) return failure(w, 409, "plugins.manage.error.not_stopped");
  logging::L().Infof("plugin {}: retried by {} after it was stopped for running past its time limit", id, signedInID(r));
  reload(ctx, deps, plugins, "retry " + id);
  success(w, {{"message", fmt::format("Plugin {} retried", id)}});
}

// The order matters: the bundled check and the question of who installed it both need the
// plug-in's records, which the uninstall may take away; declining and clearing the store's status
// wait until the removal has succeeded.
void uninstall(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!Gate{.deps = deps, .post = true, .change = true}.pass(w, r)) return;
  std::string id(r.PathValue("id"));
  if (!plugins::manifest::ValidatePluginID(id)) return plain(w, 400, "invalid plugin id");
  if (isBundledPlugin(id, trustOf(r.context(), deps, id))) {
    return failure(w, 409, "plugins.manage.error.bundled_no_uninstall");
  }
  // Read before the uninstall: the operator removing the tax plug-in the till
  // installed on its own declines it, so it does not come back by itself.
  bool auto_installed = taxAutoInstalledPlugin(r.context(), deps, id).has_value();
  if (auto st = mgr::UninstallPluginTree(r.context(), *deps.Db, paths::Plugins(), id); !st) {
    if (answerIfNoSpace(w, r, st.error(), "plugins")) return;
    return failure(w, 500, "Uninstall failed: " + st.error().message());
  }
  // Not done when the uninstall failed, since the plug-in is then not gone. TaxDecline may be
  // null, and the step is then left out.
  if (auto_installed && plugins.TaxDecline) plugins.TaxDecline->Decline(r.context(), id);
  // The store shows the listing as not installed again.
  if (auto st = plugins::market::InstallStatusStore(deps.Db.get()).ClearForPlugin(r.context(), id); !st) {
    logging::L().Warnf("uninstall {}: clear install status: {}", id, st.error());
  }
  reload(r.context(), deps, plugins, "uninstall " + id);
  success(w, {{"message", fmt::format("Plugin {} uninstalled", id)}});
}

void rollback(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!Gate{.deps = deps, .post = true, .change = true}.pass(w, r)) return;
  std::string id(r.PathValue("id"));
  auto body = http::ReadAll(r.body(), 1 << 20);
  if (!body) return plain(w, 400, "Invalid request body");
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return plain(w, 400, "Invalid request body");
  // A version that is not a text counts as missing: {"version": 2} gives "version is required",
  // and get is never called on the wrong type.
  std::string version = j.contains("version") && j["version"].is_string() ? j["version"].get<std::string>() : "";
  if (version.empty()) return plain(w, 400, "version is required");
  // Both are checked before they reach the rollback, which works below the plug-ins directory with
  // them.
  if (!plugins::manifest::ValidatePluginID(id) || !plugins::manifest::ValidatePluginVersion(version)) {
    return plain(w, 400, "invalid plugin id or version");
  }
  mgr::RollbackManager rm(*deps.Db, paths::Plugins());
  if (auto st = rm.Rollback(r.context(), id, version, signedInID(r)); !st) {
    // The known refusals come first, each with its own message key and 409. What is left is tried
    // as a full disk and then reported as a 500 with the error's text.
    if (Is(st.error(), plugins::verify::ErrReleaseRevoked)) return failure(w, 409, "plugins.manage.error.revoked");
    if (Is(st.error(), plugins::verify::ErrCodePluginsRefused)) {
      return failure(w, 409, "plugins.install.error.code_refused_appstore");
    }
    if (answerIfNoSpace(w, r, st.error(), "plugins")) return;
    return plain(w, 500, "Rollback failed: " + st.error().message());
  }
  // Rolling back can change the active version, so the same step follows here as after enabling
  // and importing, again ahead of the reload.
  takeaway::reconcileTaxDeTakeawayOverridesIfActivated(r.context(), *deps.Db, id);
  reload(r.context(), deps, plugins, "rollback " + id);
  success(w, {{"message", "Plugin rolled back to version " + version}, {"version", version}});
}

void versions(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!Gate{deps}.pass(w, r)) return;
  std::string id(r.PathValue("id"));
  if (!plugins::manifest::ValidatePluginID(id)) return plain(w, 400, "invalid plugin id");
  auto history = mgr::RollbackManager(*deps.Db, paths::Plugins()).GetVersionHistory(r.context(), id);
  if (!history) return plain(w, 500, "failed to list plugin versions: " + history.error().message());
  // Newest first. The sort is stable, so versions installed at the same moment keep the order in
  // which the history gave them.
  std::stable_sort(history->begin(), history->end(), [](auto& a, auto& b) { return a.InstalledAt > b.InstalledAt; });
  nlohmann::json list = nlohmann::json::array();
  for (const auto& v : *history) {
    list.push_back({{"version", v.Version}, {"installed_at", FormatRFC3339UTC(v.InstalledAt)}, {"is_active", v.IsActive}});
  }
  success(w, {{"versions", list}});
}

// The random part keeps requests that run at the same time apart. If no random bytes can be had,
// the process id stands in, which is the same for every request of this process. The directory
// must exist already; callers create it first.
std::string tempPath(std::string_view prefix, std::string_view suffix) {
  auto rnd = db::RandomHex(8);
  return paths::Plugins({"tmp"}) + "/" + std::string(prefix) + (rnd ? *rnd : std::to_string(::getpid())) +
         std::string(suffix);
}

// Removes the file at the end of the scope, on every way out. An empty path means there is nothing
// to remove. Don't copy one that has a path: both copies would unlink it.
struct RemoveFile {
  std::string path;
  ~RemoveFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Works in three stages: the multipart body is read part by part with the package going straight
// to disk, then the key and the verifier are prepared, then the importer works from the saved
// file. Nothing is installed before the whole body has been read.
void importFromFile(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!Gate{.deps = deps, .post = true, .change = true}.pass(w, r)) return;
  r.LimitBody(kMaxUpload + (1 << 20));
  auto reader = r.OpenMultipart();
  if (!reader) return plain(w, 400, "Failed to parse form: " + reader.error().message());
  std::error_code ec;
  fs::create_directories(paths::Plugins({"tmp"}), ec);
  if (ec) return plain(w, 500, "Failed to create temp directory");
  // The fields before the file count; the file is streamed to disk.
  std::string trust = "untrusted", file_name;
  // Declared outside the loop, so the upload stays until the importer is done with it and goes at
  // any return after that or before.
  RemoveFile saved;
  for (;;) {
    auto part = (*reader)->NextPart();
    if (!part) return plain(w, 400, "Failed to parse form: " + part.error().message());
    // A null part is the regular end of the form; a broken body came out as an error just above.
    if (*part == nullptr) break;
    auto& p = **part;
    if (p.FormName() == "trust_level" || p.FormName() == "uploader") {
      std::string value;
      char buf[256];
      for (;;) {
        auto n = p.Read(std::span<char>(buf, sizeof buf));
        if (!n) return plain(w, 400, "Failed to parse form: " + n.error().message());
        // Stops a long field from filling memory. The size is tested before the next piece is
        // added, so at most 64 + 256 = 320 bytes are kept.
        if (*n == 0 || value.size() > 64) break;
        value.append(buf, *n);
      }
      // A blank value leaves the level as it was, "untrusted" at first. The value is checked
      // against the permitted names only after the loop.
      if (p.FormName() == "trust_level" && !TrimSpace(value).empty()) trust = TrimmedCopy(value);
      continue;
    }
    // Parts with other names are passed over, and so is a second plugin_file: the first one is the
    // package.
    if (p.FormName() != "plugin_file" || !saved.path.empty()) continue;
    saved.path = tempPath("upload-", ".pkg");
    // O_EXCL refuses a name that exists already, so an upload can't overwrite another request's
    // file, and mode 0600 keeps it to the program's own user.
    int fd = ::open(saved.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Cleared because this request did not create the file: the destructor would otherwise
      // unlink one that belongs to another.
      saved.path.clear();
      return plain(w, 500, "Failed to save uploaded file");
    }
    file_name = p.FileName();
    std::unique_ptr<char[]> buf(new char[64 << 10]);
    int64_t total = 0;
    Status st = Ok();
    for (;;) {
      auto n = p.Read(std::span<char>(buf.get(), 64 << 10));
      if (!n) {
        st = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      // Counted before the write, so the excess never reaches the disk. A file of exactly
      // 209715200 bytes passes; one byte more is refused.
      if (total > kMaxUpload) {
        st = Fail(Error("upload too large"));
        break;
      }
      // After a failed write the error number is saved before close, which may change it. A short
      // write sets none, so ENOSPC is put in its place.
      if (ssize_t put = ::write(fd, buf.get(), *n); put != static_cast<ssize_t>(*n)) {
        // A short write to a file is the disk running out of room.
        const int err = put < 0 ? errno : ENOSPC;
        ::close(fd);
        if (answerIfNoSpace(w, r, OSError("write", saved.path, err), "plugin import")) return;
        return plain(w, 500, "Failed to save uploaded file");
      }
    }
    ::close(fd);
    // Read errors and a file over the limit both arrive here, after the descriptor was closed.
    if (!st) return plain(w, 400, "Failed to parse form: " + st.error().message());
  }
  if (saved.path.empty()) return plain(w, 400, "plugin_file is required");
  if (trust != "untrusted" && trust != "verified" && trust != "trusted") return plain(w, 400, "invalid trust_level");
  // A till that has not fetched the marketplace's signing key yet asks for
  // it now (a few seconds at most) rather than refusing every package.
  std::string key;
  // Without a configuration the key stays empty and goes to the verifier like that. When the
  // import then fails with ErrNoMarketplaceKey, the person is told so in a message of its own.
  if (deps.Cfg) {
    enroll::DBSettings settings(*deps.Db);
    key = enroll::EnsureSigningKey(r.context(), *deps.Cfg, settings).Marketplace.PublicKey;
  }
  auto verifier = plugins::verify::NewManifestVerifier(key);
  if (!verifier) return LogAndLocalizedError(w, r, 500, "plugins.error.import_failed", "plugin_import_verifier", verifier.error());
  mgr::Importer importer(*deps.Db, paths::Plugins(), *verifier);
  // The uploaded name serves only to choose the format: "Plugin.ZIP" is read as zip, and any name
  // without that ending as tar.gz. The file on disk has a name made here.
  auto res = importer.Import(r.context(), {.FilePath = saved.path,
                                           .Format = ToLowerASCII(file_name).ends_with(".zip") ? "zip" : "tar.gz",
                                           .MaxFileSize = kMaxUpload,
                                           .TrustLevel = trust});
  // Runs from the particular to the general: three known errors with their own messages, then a
  // refusal that installRefusalText can put into words, then the general failure. An earlier
  // general case would hide the ones after it.
  if (!res) {
    const Error& e = res.error();
    if (Is(e, plugins::verify::ErrCodePluginsRefused)) {
      return LogAndLocalizedError(w, r, 403, "plugins.install.error.code_refused_appstore", "plugin_import_code_refused", e);
    }
    if (Is(e, plugins::verify::ErrNoMarketplaceKey)) {
      return LogAndLocalizedError(w, r, 400, "plugins.error.import_no_key", "plugin_import_no_key", e);
    }
    if (Is(e, plugins::verify::ErrManifestUnsigned)) {
      return LogAndLocalizedError(w, r, 400, "plugins.error.import_unsigned", "plugin_import_unsigned", e);
    }
    // An empty text means that the error is not one of the explained refusals. A refusal with a
    // text is logged as information, not as an error.
    if (std::string why = installRefusalText(l10n::RequestLocale(r), e); !why.empty()) {
      logging::L().Infof("[plugin_import_refused] {}", e);
      return plain(w, 400, why);
    }
    return LogAndLocalizedError(w, r, 400, "plugins.error.import_failed", "plugin_import_failed", e);
  }
  takeaway::reconcileTaxDeTakeawayOverridesIfActivated(r.context(), *deps.Db, res->PluginID);
  reload(r.context(), deps, plugins, "import " + res->PluginID);
  success(w, {{"message", fmt::format("Plugin {} v{} imported successfully", res->Name, res->Version)},
              {"plugin", res->PluginID},
              {"version", res->Version},
              {"warnings", nullptr}});
}

// Reads only, so the Gate asks for the permission but for neither the same origin nor the main
// till: an additional till can export too.
void exportPlugin(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!Gate{deps}.pass(w, r)) return;
  std::string id = TrimmedCopy(r.PathValue("id")), version = TrimmedCopy(r.query().Get("version"));
  if (id.empty() || version.empty()) return plain(w, 400, "plugin id (path) and version (?version=) are required");
  if (!plugins::manifest::ValidatePluginID(id) || !plugins::manifest::ValidatePluginVersion(version)) {
    return plain(w, 400, "invalid plugin id or version");
  }
  std::error_code ec;
  fs::create_directories(paths::Plugins({"tmp"}), ec);
  if (ec) return plain(w, 500, "failed to create temp directory");
  // Made before the export starts, so a bundle left half written by a failure is removed as well.
  RemoveFile out{tempPath("export-", ".tar.gz")};
  auto res = mgr::ExportPlugin(paths::Plugins(), id, version, out.path);
  if (!res) return plain(w, 404, "export failed: " + res.error().message());
  std::ifstream in(out.path, std::ios::binary);
  if (!in) return plain(w, 500, "failed to read bundle");
  std::string name = id + "-" + version + ".tar.gz";
  // A slash can't stand in a download's file name, so an id such as "a/b" with version 1.0 is
  // offered as "a_b-1.0.tar.gz".
  std::replace(name.begin(), name.end(), '/', '_');
  w.header().Set("Content-Type", "application/gzip");
  w.header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  // Size and sum come from the export that wrote the file, so the bytes sent below must be that
  // file unchanged.
  w.header().Set("Content-Length", std::to_string(res->Size));
  w.header().Set("X-CV-SHA256", res->SHA256);
  w.WriteHeader(200);
  std::unique_ptr<char[]> buf(new char[64 << 10]);
  // The last block is usually short, and read then sets the fail state, but gcount still tells
  // what arrived. A file of 100000 bytes goes out as 65536 and then 34464, and the loop ends after
  // that.
  while (in) {
    in.read(buf.get(), 64 << 10);
    if (in.gcount() <= 0) break;
    // The status 200 has already been sent, so a broken connection can only be logged. The client
    // notices it by the Content-Length.
    if (auto st = w.Write(std::string_view(buf.get(), static_cast<size_t>(in.gcount()))); !st) {
      logging::L().Warnf("Warning: export stream interrupted for {} v{}: {}", id, version, st.error());
      return;
    }
  }
}

namespace market = plugins::market;

void checkUpdates(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!Gate{.deps = deps}.pass(w, r)) return;
  // No repository means that no marketplace is set up, which is answered with 503 and kept apart
  // from a check that was tried and failed.
  auto repo = catalogRepository(deps);
  if (!repo) return plain(w, 503, "Marketplace not configured");
  auto updates = market::CheckForUpdates(r.context(), *deps.Db, *repo,
                                         tillCatalogKey(deps));
  if (!updates) return plain(w, 500, "Failed to check for updates: " + updates.error().message());
  nlohmann::json list = nlohmann::json::array();
  // The keys are capitalised, unlike those of the versions route; a page reads them by these exact
  // names.
  for (const auto& u : *updates) {
    list.push_back({{"PluginID", u.PluginID}, {"InstalledVersion", u.InstalledVersion},
                    {"AvailableVersion", u.AvailableVersion}, {"Name", u.Name}, {"Description", u.Description},
                    {"ReleaseNotes", u.ReleaseNotes}, {"ArtifactURL", u.ArtifactURL}, {"ArtifactHash", u.ArtifactHash},
                    {"DeviceArch", u.DeviceArch}, {"TrustTier", u.TrustTier}, {"CanonicalType", u.CanonicalType}});
  }
  success(w, {{"updates", list}, {"count", list.size()}});
}

}  // namespace

// Needs both: the system trust level and an id on the manager's own list. Either one alone does
// not make a plug-in bundled.
bool isBundledPlugin(std::string_view id, std::string_view trust) {
  if (trust != pluginreg::kTrustSystem) return false;
  auto ids = mgr::IDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The handlers hold references to deps and plugins, so both must outlive the router.
void registerPluginAPI(auth::Router& router, const Deps& deps, const PluginServices& plugins) {
  auto h = [&deps](void (*fn)(http::ResponseWriter&, http::Request&, const Deps&)) {
    return [&deps, fn](http::ResponseWriter& w, http::Request& r) { fn(w, r, deps); };
  };
  auto hp = [&deps, &plugins](auto fn) { return bindDeps(deps, plugins, fn); };
  auto p = auth::kSignedInRoute;
  // This pattern names no method, nor do those for revoke and trust, so their handlers set form in
  // the Gate to refuse anything but POST. A new route without a method needs the same.
  router.Handle(
      "/api/plugins/permissions/grant",
      [&deps, &plugins](http::ResponseWriter& w, http::Request& r) { grantOrRevoke(w, r, deps, plugins, true); }, p);
  router.Handle(
      "/api/plugins/permissions/revoke",
      [&deps, &plugins](http::ResponseWriter& w, http::Request& r) { grantOrRevoke(w, r, deps, plugins, false); }, p);
  router.Handle("/api/plugins/trust", hp(setTrust), p);
  router.Handle(
      "POST /api/plugins/{id}/enable",
      [&deps, &plugins](http::ResponseWriter& w, http::Request& r) { setActive(w, r, deps, plugins, true); }, p);
  router.Handle(
      "POST /api/plugins/{id}/disable",
      [&deps, &plugins](http::ResponseWriter& w, http::Request& r) { setActive(w, r, deps, plugins, false); }, p);
  router.Handle("POST /api/plugins/{id}/uninstall", hp(uninstall), p);
  router.Handle("POST /api/plugins/{id}/retry", hp(retry), p);
  router.Handle("POST /api/plugins/{id}/rollback", hp(rollback), p);
  router.Handle("GET /api/plugins/{id}/versions", h(versions), p);
  // A copy, so the larger body limit applies to the import alone. It must match the limit in
  // importFromFile, or the smaller of the two decides.
  auto upload = p;
  upload.body_cap = kMaxUpload + (1 << 20);
  router.Handle("POST /api/plugins/import-from-file", hp(importFromFile), upload);
  router.Handle("GET /api/plugins/{id}/export", h(exportPlugin), p);
  router.Handle("GET /api/plugins/check-updates", h(checkUpdates), p);
  registerMarketInstallAPI(router, deps, plugins);
}

}  // namespace cv::pages::pluginmgmt
