/*
 * Runs an import from another system's account through a plug-in and turns its outcome into one
 * HTML fragment. A post is checked and parsed, its entry is looked up among the installed ones,
 * the granted entities are read and the plug-in is run; each of these later steps leaves its
 * result or its failure in an importSystemView. The renderer is the single way out for that view,
 * so previews, commits and failures share one template. The importer list for the page is built
 * separately, from the registry, the stored settings and the manifest of each plug-in.
 */
#include "internal/pages/importscreens/system_import.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/route_bind.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/settings_repo.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/render/render.h"
#include "internal/secrets/secret_key.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::importscreens {

namespace {

const std::string kResultFile = "ui/partials/import_system_result.html";

// Keys that a failure of these never offers to run again.
constexpr std::string_view kNoRetry[] = {"import.error.replica_use_primary", "import.system.error.no_entities",
                                         "import.system.error.not_found"};

const std::map<std::string, std::string, std::less<>>& actionLabels() {
  // Allocated once and never freed, so the returned reference stays valid until the process ends,
  // also while other statics are being destroyed.
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"new", "import.system.count.new"},
      {"updated", "import.system.count.updated"},
      {"unchanged", "import.system.count.unchanged"},
      {"issue", "import.system.count.issues"}};
  return *m;
}

const std::map<std::string, std::string, std::less<>>& changeLabels() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, std::string, std::less<>>();
    // A field's label key is the common prefix plus its name: "vat" gives
    // "import.system.change.vat". A name missing here still shows, but untranslated.
    for (const char* f : {"name", "price", "category", "vat", "active", "barcode", "stock", "description",
                          "age_restricted", "net_quantity"}) {
      (*out)[f] = std::string("import.system.change.") + f;
    }
    return out;
  }();
  return *m;
}

// Falls back to the raw name, so a plug-in may report something the tables do not know: "price" is
// translated, "colour" is shown as "colour".
std::string labelOf(std::string_view locale, const std::map<std::string, std::string, std::less<>>& table,
                    const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? name : l10n::T(locale, it->second).str();
}

// Two keys need more than a plain lookup. A partial run fills in the number of saved rows, for
// example 120, and a declined one shows the plug-in's reason, or a separate text when it gave
// none, since the usual sentence would end in nothing. For other keys the detail is not shown.
std::string failureText(std::string_view locale, const pluginimport::apiImportError& err) {
  if (err.key == "import.system.error.partial") return l10n::TM(locale, err.key, {{"n", err.applied}});
  if (err.key == "import.system.error.declined") {
    if (err.detail.empty()) return l10n::T(locale, "import.system.error.declined_silent").str();
    return l10n::Tf(locale, err.key, err.detail);
  }
  return l10n::T(locale, err.key).str();
}

tmpl::Value samplesValue(std::string_view locale, const pluginimport::rowSyncResult& res) {
  tmpl::List rows;
  // Caps the table even when a run hands over more samples; the counts shown beside it come from
  // the result and are not cut.
  for (size_t i = 0; i < res.Samples.size() && i < catsync::kMaxSamples; ++i) {
    const auto& s = res.Samples[i];
    std::vector<std::string> changes;
    for (const auto& c : s.Changes) changes.push_back(labelOf(locale, changeLabels(), c));
    std::string detail;
    // An issue wins over a list of changes. Either field is enough to get here, but the text is
    // made from the code alone, so a sample with only Issue set gets the general text.
    if (!s.Issue.empty() || !s.IssueCode.empty()) {
      detail = importSystemIssueText(locale, s);
    } else if (!changes.empty()) {
      detail = l10n::Tf(locale, "import.system.changes", fmt::format("{}", fmt::join(changes, ", ")));
    }
    rows.push_back(tmpl::Value(tmpl::Map{{"Row", tmpl::Value(s.Row)},
                                         {"Name", tmpl::Value(s.Name)},
                                         {"ExternalID", tmpl::Value(s.ExternalID)},
                                         {"Action", tmpl::Value(s.Action)},
                                         {"ActionLabel", tmpl::Value(labelOf(locale, actionLabels(), s.Action))},
                                         {"Detail", tmpl::Value(detail)}}));
  }
  return tmpl::Value(std::move(rows));
}

// What the fragment's Import and Run again buttons post, as JSON for htmx.
std::string commitValues(const importSystemView& view) {
  // The ordered type keeps the keys in the order written here.
  nlohmann::ordered_json vals;
  if (view.File) {
    vals = {{"staged_id", view.StagedID},
            {"plugin_id", view.PluginID},
            {"entry_key", view.EntryKey},
            {"file_name", view.FileName}};
  } else {
    // The mode is fixed to "commit" whatever the view's mode is: the button under a preview has to
    // start the real import, not another preview.
    vals = {{"plugin_id", view.PluginID}, {"entry_key", view.EntryKey}, {"mode", "commit"}};
  }
  return vals.dump();
}

void handleFromSystem(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // On false the refusal has already been written, so nothing more may be sent.
  if (!readPluginImportForm(w, r, deps)) return;
  // The posted ids go into the view first, so that even an early failure renders with them and a
  // Run again button can repeat the same entry.
  importSystemView view{.PluginID = TrimmedCopy(r.PostFormValue("plugin_id")),
                        .EntryKey = TrimmedCopy(r.PostFormValue("entry_key")),
                        .Mode = TrimmedCopy(r.PostFormValue("mode"))};
  const Context& ctx = r.context();
  auto entries = pluginreg::PluginEntryViewsRepo().ListImportEntries(ctx, *deps.Db);
  if (!entries) {
    logging::L().Errorf("[import-system] list import entries: {}", entries.error());
    view.Err = importSystemFailure(500, "import.system.error.failed");
    return renderImportSystemResult(w, r, view);
  }
  // The posted pair must match an installed entry that reads from an account; an entry with
  // another source is answered 404 even when its ids are right.
  auto entry = std::find_if(entries->begin(), entries->end(), [&](const pluginreg::ImportEntryRow& e) {
    return e.PluginID == view.PluginID && e.Key == view.EntryKey && e.Source == "api";
  });
  if (entry == entries->end()) {
    view.Err = importSystemFailure(404, "import.system.error.not_found");
    return renderImportSystemResult(w, r, view);
  }
  // Read before the run because the import is limited to the entities passed to it; a failure here
  // stops before the plug-in is asked.
  auto granted = pluginimport::grantedImportEntities(ctx, deps, "", *entry);
  if (!granted) {
    logging::L().Errorf("[import-system] {}: permissions: {}", entry->PluginID, granted.error());
    view.Err = importSystemFailure(500, "import.system.error.failed");
    return renderImportSystemResult(w, r, view);
  }
  takeRunOutcome(view, pluginimport::executeAPISourceImport(r, deps, *granted, view.Mode, *entry));
  renderImportSystemResult(w, r, view);
}

}  // namespace

// The permission comes first, so a refused caller's body is not parsed. The limit has to be set
// before ParseForm, which is the step that reads the body.
bool readPluginImportForm(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "import_export")) {
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  r.LimitBody(kPluginImportFormLimit);
  if (!r.ParseForm()) {
    LocalizedError(w, r, 400, "common.error.invalid_upload");
    return false;
  }
  return true;
}

// Fills either Err or the message and counts, never both, and the renderer chooses its branch by
// Err. The outcome is taken by value so its parts can be moved out.
void takeRunOutcome(importSystemView& view,
                    std::variant<pluginimport::rowsImportResult, pluginimport::apiImportError> out) {
  if (auto* err = std::get_if<pluginimport::apiImportError>(&out)) {
    view.Err = std::move(*err);
    return;
  }
  auto& done = std::get<pluginimport::rowsImportResult>(out);
  view.Message = std::move(done.Message);
  view.Counts = std::move(done.Result);
}

// Leaves detail and applied at their defaults, so it suits keys whose text needs neither.
pluginimport::apiImportError importSystemFailure(int status, std::string key) {
  return pluginimport::apiImportError{.status = status, .key = std::move(key)};
}

// One unreadable settings list fails the whole result, while an unreadable manifest is only
// logged: its plug-in stays listed, with raw keys as labels and secrets recognised by key name
// alone.
Result<std::vector<importSystemEntry>> importSystemEntries(const Context& ctx, const Deps& deps,
                                                           std::string_view locale) {
  (void)locale;  // manifests carry their labels in one language
  auto entries = pluginreg::PluginEntryViewsRepo().ListImportEntries(ctx, *deps.Db);
  if (!entries) return Fail(entries.error());
  std::vector<importSystemEntry> out;
  for (const auto& e : *entries) {
    if (e.Source != "api") continue;
    importSystemEntry entry{.PluginID = e.PluginID, .Key = e.Key, .Name = e.PluginName.empty() ? e.PluginID : e.PluginName};
    auto stored = pluginreg::PluginSettingsRepo().ListPluginSettings(ctx, *deps.Db, e.PluginID);
    if (!stored) return Fail(stored.error());
    auto manifest = plugins::manifest::InstalledManifest(ctx, *deps.Db, e.PluginID);
    if (!manifest) logging::L().Warnf("[import-system] {}: manifest: {}", e.PluginID, manifest.error());
    // Null both when the read failed and when there is no manifest. It points into the local
    // result, so it is valid only within this round of the loop.
    const plugins::manifest::Manifest* m = manifest && *manifest ? &**manifest : nullptr;

    // One row per key: the first holds its place, a later global one its value.
    std::vector<const pluginreg::PluginSettingRow*> rows;
    // A stored "token" of another scope followed by a global "token" leaves one row, in the first
    // one's place with the global value; in the reverse order the later row is ignored. The
    // pointers refer to rows inside stored, which must not change meanwhile.
    for (const auto& row : *stored) {
      auto at = std::find_if(rows.begin(), rows.end(), [&](const auto* r) { return r->Key == row.Key; });
      if (at == rows.end()) {
        rows.push_back(&row);
      } else if (row.Scope == pluginreg::kScopeGlobal) {
        *at = &row;
      }
    }
    std::vector<std::pair<size_t, importSystemSecret>> secrets;
    for (const auto* row : rows) {
      // Keys the manifest does not declare keep this largest value and so sort behind all declared
      // ones.
      size_t order = SIZE_MAX;
      std::string label = row->Key;
      bool secret = secrets::IsSecretSettingKey(row->Key);
      for (size_t i = 0; m && i < m->Settings.size(); ++i) {
        const auto& s = m->Settings[i];
        if (s.Key != row->Key) continue;
        order = i;
        if (!s.Label.empty()) label = s.Label;
        // Either source is enough: a key name that is known as secret, or the type the manifest
        // gives it. The manifest cannot make a secret-looking key ordinary.
        secret = secret || s.Type == "secret";
        break;
      }
      if (!secret) continue;
      // The stored value is decoded only to see whether it is empty; the value itself does not
      // leave this function.
      secrets.push_back({order, {.Key = row->Key,
                                 .Label = std::move(label),
                                 .Set = !pluginreg::DecodeMapSettingValue(row->ValueJSON).empty()}});
    }
    // Sorted by place in the manifest. If it declares url, token, pin and the stored secrets are
    // pin, api_key, token, their orders are 2, the maximum and 1, giving token, pin, api_key. The
    // sort is stable, so several undeclared keys stay in stored order.
    std::stable_sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, s] : secrets) entry.Secrets.push_back(std::move(s));
    out.push_back(std::move(entry));
  }
  return out;
}

std::string importSystemIssueText(std::string_view locale, const pluginimport::rowSyncSample& sample) {
  if (!sample.IssueCode.empty()) {
    const std::string key = "import.issue." + sample.IssueCode;
    // A lookup without a text returns the key itself, so equality means the catalogue does not
    // know this code.
    if (l10n::T(locale, key).str() != key) {
      std::vector<msgfmt::Value> args;
      for (const auto& a : sample.IssueArgs) args.emplace_back(a);
      return l10n::TfArgs(locale, key, args);
    }
  }
  // Reached for an unknown code and also for an empty one. The code goes to the log so the missing
  // text can be found, and the user gets a general sentence.
  logging::L().Warnf("[import-system] unrecognised row issue code {}", Quote(sample.IssueCode));
  return l10n::T(locale, "import.status.unknown_issue").str();
}

void renderImportSystemResult(http::ResponseWriter& w, http::Request& r, const importSystemView& view) {
  const std::string locale = l10n::ResolveLocale(w, r);
  // Only the exact word "commit" counts; any other mode is rendered as a preview.
  const bool commit = view.Mode == "commit";
  int status = 200;
  tmpl::Map data{{"PluginID", tmpl::Value(view.PluginID)},
                 {"EntryKey", tmpl::Value(view.EntryKey)},
                 {"Mode", tmpl::Value(view.Mode)},
                 {"Commit", tmpl::Value(commit)},
                 {"FileWrap", tmpl::Value(view.File && !commit)},
                 {"FileCommit", tmpl::Value(view.File && commit)},
                 {"File", tmpl::Value(view.File)},
                 {"CommitVals", tmpl::Value(commitValues(view))}};
  if (view.Err) {
    status = view.Err->status;
    const std::string& key = view.Err->key;
    // Offered only for a failed commit from an account. A failed preview has nothing to repeat as
    // an import, and a file run has no retry here either; the keys in kNoRetry would fail the same
    // way again.
    const bool retry = !view.File && commit &&
                       std::find(std::begin(kNoRetry), std::end(kNoRetry), key) == std::end(kNoRetry);
    data.emplace("Err", tmpl::Value(true));
    data.emplace("ErrText", tmpl::Value(failureText(locale, *view.Err)));
    data.emplace("Partial", tmpl::Value(key == "import.system.error.partial"));
    data.emplace("Retry", tmpl::Value(retry));
  } else {
    const auto& c = view.Counts;
    // A commit with even one issue is not a success, and neither is a preview without issues,
    // since it has saved nothing.
    data.emplace("Success", tmpl::Value(commit && c.Issues == 0));
    data.emplace("New", tmpl::Value(c.New));
    data.emplace("Updated", tmpl::Value(c.Updated));
    data.emplace("Unchanged", tmpl::Value(c.Unchanged));
    data.emplace("Issues", tmpl::Value(c.Issues));
    data.emplace("Samples", samplesValue(locale, c));
    if (!view.Message.empty()) {
      data.emplace("MessageText", tmpl::Value(l10n::Tf(locale, "import.system.plugin_message", view.Message)));
    }
  }
  // Names the plug-in that will read the file, only on a preview that worked.
  if (view.File && !commit && !view.PluginName.empty() && !view.Err) {
    data.emplace("Detected", tmpl::Value(l10n::Tf(locale, "import.file_plugin.detected", view.PluginName)));
  }
  // Rendered into a string before any status is sent, so a template failure can still become a 500
  // with a plain notice.
  auto body = renderPartialText(w, r, kResultFile, "import_system_result", tmpl::Value(std::move(data)));
  if (!body) {
    logging::L().Errorf("[import-system] render result: {}", body.error());
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(500);
    return render::RenderNotice(w, locale, "error", "import.system.error.failed");
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(*body).Ignore("the client hung up; there is no one left to answer");
}

// The route asks only for a signed-in user; the permission check happens while the handler reads
// the form.
void registerImportFromSystem(auth::Router& router, const Deps& deps) {
  router.Handle("POST /api/import/from-system", bindDeps(deps, handleFromSystem), auth::kSignedInRoute);
}

}  // namespace cv::pages::importscreens
