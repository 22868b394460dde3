/*
 * Runs a catalogue import whose rows come from a plug-in, as a preview or as a commit.
 * executeRowsImport checks the request, asks the plug-in over the event bus while a sink collects
 * its rows, and passes those rows to the sync function installed through SetCatalogRowSync. Until
 * one is installed, a run that reaches that step ends in an error. runRowsImport turns the outcome
 * into the JSON reply, and the API-source functions take the same path with a null file.
 */
#include "internal/pages/dataapi/rows_import.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catimport/importstage/importstage.h"
#include "catimport/upload/upload.h"
#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/dataapi/data_api.h"
#include "internal/pages/deps.h"
#include "internal/pages/dataapi/import_response.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/import_files.h"
#include "internal/plugins/import_row_sink.h"
#include "internal/pos/till_register.h"
#include "internal/pages/till_role.h"
#include "platform/http/http.h"

namespace cv::pages::dataapi {

namespace {

constexpr std::string_view kAskEvent = "import.requested.ask";

// Allocated once and never deleted, so the slot stays usable while other statics are destroyed at
// exit. The atomic pointer lets a sync function be installed while an import is running.
std::atomic<std::shared_ptr<const RowSync>>& rowSync() {
  static auto* s = new std::atomic<std::shared_ptr<const RowSync>>();
  return *s;
}

// Fills only status, key and message; the branches that have a detail or an applied count add it
// afterwards.
apiImportError importFailure(int status, std::string key, std::string msg) {
  return apiImportError{.status = status, .msg = std::move(msg), .key = std::move(key)};
}

// Both separators count whatever the platform, so "C:\data\items.csv" gives "items.csv". A name
// without a separator comes back whole, and one that ends in a separator gives an empty string.
std::string lastPathElement(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Only row and action are present in each sample; the other keys are left out when empty, so a
// reader has to treat a missing key as no value.
nlohmann::ordered_json sampleJSON(const rowSyncSample& s) {
  nlohmann::ordered_json j;
  j["row"] = s.Row;
  if (!s.ExternalID.empty()) j["external_id"] = s.ExternalID;
  if (!s.Name.empty()) j["name"] = s.Name;
  j["action"] = s.Action;
  if (!s.Changes.empty()) j["changes"] = s.Changes;
  if (!s.Issue.empty()) j["issue"] = s.Issue;
  if (!s.IssueCode.empty()) j["issue_code"] = s.IssueCode;
  if (!s.IssueArgs.empty()) j["issue_args"] = s.IssueArgs;
  return j;
}

}  // namespace

// An empty sync is stored as null, which clears the slot: the null check before the call then
// catches it, and no empty function gets invoked.
void SetCatalogRowSync(RowSync sync) {
  rowSync().store(sync ? std::make_shared<const RowSync>(std::move(sync)) : nullptr);
}

// The NUL bytes keep the parts apart: without them plug-in "ab" with entry "c" and plug-in "a"
// with entry "bc" would share one key and block each other. They are appended as single characters
// because a C string literal would be cut off at the NUL.
std::string importCommitKey(const std::string& plugin, const std::string& entry_key) {
  std::string key = "api-import";
  key += '\0';
  key += plugin;
  key += '\0';
  key += entry_key;
  return key;
}

// The cheap refusals come before the ask, and nothing is applied until the plug-in has answered
// OK. A null file means an API source. Otherwise the call takes charge of the staged file,
// deleting it even on an early refusal unless kept is set, and writes sha256, registered and kept
// back into the struct.
std::variant<rowsImportResult, apiImportError> executeRowsImport(http::Request& r, const Deps& deps,
                                                                 const std::vector<std::string>& granted,
                                                                 const std::string& mode, stagedRowsFile* file,
                                                                 const pluginreg::ImportEntryRow& entry) {
  // Declared in the reverse of the order they act on the way out: the
  // registry handle closes first (deleting the file), then the commit key is
  // freed, then a file nobody took over is deleted.
  struct fileGuard {
    stagedRowsFile* f;
    ~fileGuard() {
      if (f && !f->registered && !f->kept) removeQuietly(f->path);
    }
  } file_guard{file};
  // Stays empty for a preview, so previews neither wait for a running commit nor block one.
  std::optional<importstage::CommitReservation> reservation;
  struct handleGuard {
    std::string plugin;
    // Empty until the file has been registered, so earlier returns have no handle to close.
    std::optional<int32_t> handle;
    ~handleGuard() {
      if (handle) plugins::CloseImportFile(plugin, *handle);
    }
  } handle_guard{entry.PluginID, std::nullopt};

  if (mode != "preview" && mode != "commit") {
    return importFailure(400, "import.system.error.failed", "mode must be preview or commit");
  }
  const bool commit = mode == "commit";

  // Repeated grants collapse and items goes first: {"stock", "items", "items"} ends as {"items",
  // "stock"}. Stock alone leaves the list empty and is refused, since it is appended only after
  // the check.
  std::vector<std::string> sent;
  bool stock = false;
  for (const auto& e : granted) {
    if (e == "items" && sent.empty()) sent.push_back("items");
    if (e == "stock") stock = true;
  }
  if (sent.empty()) {
    return importFailure(
        400, "import.system.error.no_entities",
        "no importable entities — an API-source import applies items, and the entry must declare items "
        "and hold items:write");
  }
  if (stock) sent.push_back("stock");

  const Context& ctx = r.context();
  // A primary URL marks this till as a replica. Only commits are turned away; a preview may still
  // run here.
  if (commit && !deps.SyncPrimaryURL(ctx).empty()) {
    return importFailure(409, "import.error.replica_use_primary", "imports are applied on the main till only");
  }
  if (commit) {
    reservation = importstage::reserveImportCommit(importCommitKey(entry.PluginID, entry.Key));
    if (!reservation) {
      // Setting kept stops the guard above from deleting the file, so it remains for the caller
      // after this refusal.
      if (file && file->keepOnBusy) file->kept = true;
      return importFailure(409, "import.error.already_in_progress", "an import from this source is already running");
    }
  }
  // A file of exactly the limit passes. The size is checked before the file is hashed or
  // registered.
  if (file && file->size > kRowsImportFileLimit) {
    return importFailure(
        400, "import.file_plugin.too_large",
        fmt::format("the file is larger than the {} bytes an import plugin reads", kRowsImportFileLimit));
  }
  // The digest is used only in the audit record, so a preview skips the work. Hashing comes before
  // registration, so if it fails the file guard still deletes the file.
  if (file && commit) {
    auto hashed = [&]() -> Result<std::string> {
      auto opened = upload::FileUpload::Open(file->path);
      if (!opened) return Fail(opened.error());
      return importstage::hashImportUpload(**opened);
    }();
    if (!hashed) {
      logging::L().Errorf("[import-file] {}: hash staged file: {}", entry.PluginID, hashed.error());
      return importFailure(500, "import.system.error.failed", "could not read the uploaded file");
    }
    file->sha256 = std::move(*hashed);
  }
  if (file) {
    auto handle = plugins::OpenImportFile(entry.PluginID, file->path);
    if (!handle) {
      logging::L().Errorf("[import-file] {}: register staged file: {}", entry.PluginID, handle.error());
      return importFailure(500, "import.system.error.failed", "could not stage the uploaded file");
    }
    // From here closing the handle deletes the file. Setting the flag before the open had
    // succeeded would leave a failed file with nobody to delete it.
    file->registered = true;
    handle_guard.handle = *handle;
  }

  // The sink is given items alone even when stock is also sent to the plug-in; stock reaches the
  // sync as a flag and a location.
  auto sink = std::make_shared<plugins::ImportRowSink>(entry.PluginID, std::set<std::string, std::less<>>{"items"},
                                                       file != nullptr);
  nlohmann::ordered_json payload;
  payload["entry_key"] = entry.Key;
  payload["entities"] = sent;
  if (file) {
    // The handle is set whenever file is, because a failed open has already returned.
    payload["file_handle"] = *handle_guard.handle;
    // The plug-in gets the bare name, without the folders the client may have sent along.
    payload["file_name"] = lastPathElement(file->name);
    payload["file_size"] = file->size;
  }
  payload["mode"] = mode;
  payload["source"] = file ? "file" : "api";
  payload["locale"] = pluginAskLocale(r);

  // The scope ties the sink to the context used for the ask. It ends with the lambda, so the sink
  // is read only after the scope has closed.
  Result<eventbus::AskAnswer> asked = [&] {
    plugins::ImportRowSinkScope scope(ctx, sink);
    return eventbus::SharedBus(deps.Db).AskPlugin(scope.context(), entry.PluginID, std::string(kAskEvent),
                                                  payload.dump());
  }();
  if (!asked) {
    // The plug-in's failure stays in the log; the operator gets the till's words.
    logging::L().Errorf("[import-api] {}: ask: {}", entry.PluginID, asked.error());
    return importFailure(500, "import.system.error.no_response",
                         l10n::T(l10n::RequestLocale(r), "common.error.server").str());
  }
  if (!asked->Answered) return importFailure(400, "import.system.error.no_response", "import plugin did not respond");
  // Checked before the answer is decoded, so a refusal by the sink wins even if the plug-in
  // reports OK.
  if (auto refused = sink->Refused()) return importFailure(400, "import.system.error.refused", refused->message());
  auto answer = decodeImportResponse(asked->Answer);
  if (!answer)
    return importFailure(500, "import.system.error.bad_answer", "import plugin returned an invalid response");
  if (!answer->OK) {
    apiImportError declined =
        importFailure(400, "import.system.error.declined",
                      answer->Error.empty() ? "import plugin declined without a reason" : answer->Error);
    // Holds the plug-in's own words and stays empty when it gave none, whereas the message then
    // carries the fallback text.
    declined.detail = answer->Error;
    return declined;
  }

  // The ask may outlast the reservation's two minutes; when another commit
  // took the lapsed key meanwhile, this one stops before applying anything.
  if (reservation && !reservation->Refresh()) {
    logging::L().Errorf("[import-api] {}: commit key lapsed during the ask", entry.PluginID);
    return importFailure(409, "import.error.already_in_progress", "an import from this source is already running");
  }

  std::string location;
  // Without stock the location stays empty and no lookup is made, so an items-only import can't
  // fail on it.
  if (stock) {
    auto loc = pos::ResolveStockLocationID(ctx, *deps.Db, tillRegisterIDBestEffort(ctx, deps));
    if (!loc) {
      logging::L().Errorf("[import-api] {}: resolve stock location: {}", entry.PluginID, loc.error());
      return importFailure(500, "import.system.error.failed", "could not resolve the stock location");
    }
    location = std::move(*loc);
  }

  // Plug-in "shop" with entry "daily" gives "shop#daily", so two entries of one plug-in have
  // separate sources. The bare plug-in id goes along as LegacySource.
  const std::string source = entry.PluginID + "#" + entry.Key;
  const std::string actor = auth::UserID(r);
  std::vector<std::string> rows = sink->Rows("items");
  // Previews and commits make the same sync call; the Commit flag is what tells the sync not to
  // write, so it must be honoured there.
  rowSyncOptions opts{.Source = source,
                      .LegacySource = entry.PluginID,
                      .Commit = commit,
                      .StockLocationID = location,
                      .ActorID = actor,
                      .SyncStock = stock};
  // The result and the error can both be filled: a sync that stops midway still reports the counts
  // it reached.
  std::pair<rowSyncResult, std::optional<Error>> synced;
  // The loaded pointer keeps this function alive for the whole call, even if SetCatalogRowSync
  // replaces it meanwhile.
  if (auto run = rowSync().load()) {
    synced = (*run)(ctx, *deps.Db, rows, opts);
  } else {
    synced.second = Error("catalogue sync is not available on this till");
  }
  const rowSyncResult& res = synced.first;
  // With 3 new and 2 updated rows before the error, a commit is partial and reports 5 applied. An
  // error with both counts at zero is a plain failure, as is any failed preview.
  const bool partial = synced.second && commit && res.New + res.Updated > 0;

  // A finished commit is recorded even if it changed nothing, and so is a partial one. This has to
  // run before the error return below, or rows applied by a stopped import would leave no audit
  // record.
  if (commit && (!synced.second || partial)) {
    nlohmann::ordered_json details{{"plugin", entry.PluginID},
                                   {"entry_key", entry.Key},
                                   {"source", source},
                                   {"entity", "items"},
                                   {"rows", sink->Len()},
                                   {"stock", stock},
                                   {"partial", partial},
                                   {"new", res.New},
                                   {"updated", res.Updated},
                                   {"unchanged", res.Unchanged},
                                   {"issues", res.Issues},
                                   {"kind", file ? "file" : "api"}};
    if (file) details["file_sha256"] = file->sha256;
    std::string at = auditTimeNow();
    audit::AuditRecord rec{
        .ActorID = actor, .EntityType = "catalog", .EntityID = "-", .Action = "import_sync", .CreatedAt = at};
    // Written even when the client went away meanwhile: the catalogue changed.
    if (auto st = audit::AuditRepo().InsertAuditOrdered(Context::Background(), *deps.Db, rec, details); !st) {
      // A failed audit write is only logged; the reply still reflects what the sync did.
      logging::L().Errorf("[import-api] {}: audit: {}", entry.PluginID, st.error());
    }
  }
  if (synced.second) {
    logging::L().Errorf("[import-api] {} {}: {}", entry.PluginID, mode, *synced.second);
    if (partial) {
      apiImportError stopped =
          importFailure(500, "import.system.error.partial",
                        fmt::format("the import stopped part-way after applying {} rows; run it again to finish",
                                    res.New + res.Updated));
      stopped.applied = res.New + res.Updated;
      return stopped;
    }
    return commit ? importFailure(500, "import.system.error.failed", "the import could not be applied")
                  : importFailure(500, "import.system.error.preview_failed", "the import preview could not be built");
  }
  return rowsImportResult{.Message = answer->Message, .Result = res, .PluginCounts = answer->Counts};
}

// With a null file the size check, hashing and registration are skipped, and the plug-in sees the
// source as "api".
std::variant<rowsImportResult, apiImportError> executeAPISourceImport(http::Request& r, const Deps& deps,
                                                                      const std::vector<std::string>& granted,
                                                                      const std::string& mode,
                                                                      const pluginreg::ImportEntryRow& entry) {
  return executeRowsImport(r, deps, granted, mode, nullptr, entry);
}

// On failure the client receives only the status and message; key, detail and applied are for
// callers that use executeRowsImport directly. A run whose rows have issues still answers 200 and
// shows them in the counts and samples.
void runRowsImport(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::vector<std::string>& granted,
                   const std::string& mode, stagedRowsFile* file, const pluginreg::ImportEntryRow& entry) {
  auto out = executeRowsImport(r, deps, granted, mode, file, entry);
  if (auto* err = std::get_if<apiImportError>(&out)) {
    (void)dataAPIRespond(w, err->status, false, err->msg);
    return;
  }
  const auto& done = std::get<rowsImportResult>(out);
  nlohmann::ordered_json samples = nlohmann::ordered_json::array();
  for (const auto& s : done.Result.Samples) samples.push_back(sampleJSON(s));
  nlohmann::ordered_json data{
      {"message", done.Message.empty() ? "import plugin accepted the request" : done.Message},
      {"mode", mode},
      {"counts",
       {{"new", done.Result.New},
        {"updated", done.Result.Updated},
        {"unchanged", done.Result.Unchanged},
        {"issues", done.Result.Issues}}},
      {"samples", std::move(samples)}};
  // The plug-in's own figures stay apart from counts, which come from the sync, because the two
  // may differ.
  if (!done.PluginCounts.empty()) data["plugin_counts"] = done.PluginCounts;
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  nlohmann::ordered_json body{{"data", std::move(data)}, {"error", nullptr}};
  (void)w.Write(body.dump() + "\n");
}

// The error_code overload reports a failed delete instead of throwing. That matters because the
// file guard calls this from its destructor, where an escaping exception would end the process.
void removeQuietly(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void runAPISourceImport(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                        const std::vector<std::string>& granted, const std::string& mode,
                        const pluginreg::ImportEntryRow& entry) {
  runRowsImport(w, r, deps, granted, mode, nullptr, entry);
}

}  // namespace cv::pages::dataapi
