/*
 * Runs one import through an import plug-in, as a preview or a commit. After the mode and the
 * entities are checked, an uploaded file is staged, the plug-in is asked once, and the rows it
 * submits during the ask are collected in a sink and handed to the catalogue sync. A commit also
 * needs the main till and the entry's commit key, and is audited when it ran through or applied
 * rows. Failures travel back as an apiImportError. Guards in executeRowsImport release the file,
 * the key and the handle on every return, so the order of its steps and declarations matters.
 */
#include "internal/pages/pluginimport/rows_import.h"

#include <algorithm>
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
#include "internal/pages/deps.h"
#include "internal/pages/pluginimport/import_response.h"
#include "internal/l10n/locale.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/permission_check.h"
#include "internal/base/text.h"
#include "internal/plugins/import_files.h"
#include "internal/plugins/import_row_sink.h"
#include "internal/pos/till_register.h"
#include "internal/pages/till_role.h"
#include "platform/http/http.h"

namespace cv::pages::pluginimport {

namespace {

constexpr std::string_view kAskEvent = "import.requested.ask";

// A test's stand-in for the catalogue sync; none in a running till.
std::atomic<std::shared_ptr<const RowSync>>& rowSync() {
  static auto* s = new std::atomic<std::shared_ptr<const RowSync>>();
  return *s;
}

apiImportError importFailure(int status, std::string key, std::string msg) {
  return apiImportError{.status = status, .msg = std::move(msg), .key = std::move(key)};
}

// Cuts after the last slash of either kind: "lists/items.csv" and "lists\items.csv" both give
// "items.csv". A name that ends in a slash gives an empty string.
std::string lastPathElement(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

void SetCatalogRowSyncForTest(RowSync sync) {
  rowSync().store(sync ? std::make_shared<const RowSync>(std::move(sync)) : nullptr);
}

// The zero bytes keep the parts apart: without them plug-in "a" with entry "bc" and plug-in "ab"
// with entry "c" would share one key. They are appended as characters because a plain string
// literal would be cut at the zero.
std::string importCommitKey(const std::string& plugin, const std::string& entry_key) {
  std::string key = "api-import";
  key += '\0';
  key += plugin;
  key += '\0';
  key += entry_key;
  return key;
}

namespace {

// The entities the plug-in is asked for: "items", then "stock" when that is
// granted too. Without items none are.
struct sentEntities {
  std::vector<std::string> names;
  bool stock = false;
};

// Neither order nor duplicates in granted matter: {"stock", "items", "items"} gives names
// {"items", "stock"}. With {"stock"} alone, stock is true but names stays empty, and
// executeRowsImport refuses the run for that. Other entities are passed over.
sentEntities entitiesToSend(const std::vector<std::string>& granted) {
  sentEntities out;
  for (const auto& e : granted) {
    if (e == "items" && out.names.empty()) out.names.push_back("items");
    if (e == "stock") out.stock = true;
  }
  if (!out.names.empty() && out.stock) out.names.push_back("stock");
  return out;
}

// A commit runs on the main till only, one of the entry at a time: the
// reservation holds the entry's commit key. A busy key leaves a keepOnBusy
// file to the caller.
std::optional<apiImportError> reserveCommit(const Context& ctx, const Deps& deps,
                                            const pluginreg::ImportEntryRow& entry, stagedRowsFile* file,
                                            std::optional<importstage::CommitReservation>& reservation) {
  if (!deps.SyncPrimaryURL(ctx).empty()) {
    return importFailure(409, "import.error.replica_use_primary", "imports are applied on the main till only");
  }
  // The key covers plug-in and entry, so two entries of one plug-in do not block each other. The
  // reservation goes into the caller's variable because it has to outlast this function and cover
  // the sync.
  reservation = importstage::reserveImportCommit(importCommitKey(entry.PluginID, entry.Key));
  if (!reservation) {
    // Setting kept makes fileGuard in executeRowsImport leave the file alone. Without keepOnBusy
    // the refused upload is deleted on return.
    if (file && file->keepOnBusy) file->kept = true;
    return importFailure(409, "import.error.already_in_progress", "an import from this source is already running");
  }
  return std::nullopt;
}

Result<std::string> hashStagedFile(const std::string& path) {
  auto opened = upload::FileUpload::Open(path);
  if (!opened) return Fail(opened.error());
  return importstage::hashImportUpload(**opened);
}

// The upload made ready for the plug-in: within its size limit, hashed for a
// commit's audit row, then registered with the plug-in's import file registry
// under handle.
std::optional<apiImportError> stageFileForPlugin(stagedRowsFile& file, bool commit,
                                                 const pluginreg::ImportEntryRow& entry,
                                                 std::optional<int32_t>& handle) {
  // A file of exactly kRowsImportFileLimit bytes still passes. The test uses the size recorded in
  // the struct and does not measure the file again.
  if (file.size > kRowsImportFileLimit) {
    return importFailure(
        400, "import.file_plugin.too_large",
        fmt::format("the file is larger than the {} bytes an import plugin reads", kRowsImportFileLimit));
  }
  // Hashing comes before registration, so when it fails registered is still false and fileGuard
  // deletes the upload. A preview skips it, since the hash is used in the audit row alone and a
  // preview writes none.
  if (commit) {
    auto hashed = hashStagedFile(file.path);
    if (!hashed) {
      logging::L().Errorf("[import-file] {}: hash staged file: {}", entry.PluginID, hashed.error());
      return importFailure(500, "import.system.error.failed", "could not read the uploaded file");
    }
    file.sha256 = std::move(*hashed);
  }
  auto opened = plugins::OpenImportFile(entry.PluginID, file.path);
  if (!opened) {
    logging::L().Errorf("[import-file] {}: register staged file: {}", entry.PluginID, opened.error());
    return importFailure(500, "import.system.error.failed", "could not stage the uploaded file");
  }
  // From here the registry's handle disposes of the file, so registered and handle must be set
  // together. With registered alone neither guard would delete the file; with handle alone both
  // would try to.
  file.registered = true;
  handle = *opened;
  return std::nullopt;
}

nlohmann::ordered_json importAskPayload(const http::Request& r, const pluginreg::ImportEntryRow& entry,
                                        const std::vector<std::string>& entities, const std::string& mode,
                                        const stagedRowsFile* file, std::optional<int32_t> handle) {
  nlohmann::ordered_json payload;
  payload["entry_key"] = entry.Key;
  payload["entities"] = entities;
  if (file) {
    // The handle is read unchecked: whenever file is set, stageFileForPlugin must have succeeded
    // before this call.
    payload["file_handle"] = *handle;
    // Folders in the uploaded name are not passed on to the plug-in.
    payload["file_name"] = lastPathElement(file->name);
    payload["file_size"] = file->size;
  }
  payload["mode"] = mode;
  payload["source"] = file ? "file" : "api";
  payload["locale"] = pluginAskLocale(r);
  return payload;
}

// Asks the plug-in once, its row submissions going into sink while the ask
// lasts; its answer when it accepted the run.
std::variant<importResponse, apiImportError> askImportPlugin(http::Request& r, const Deps& deps,
                                                       const pluginreg::ImportEntryRow& entry,
                                                       const nlohmann::ordered_json& payload,
                                                       const std::shared_ptr<plugins::ImportRowSink>& sink) {
  // The lambda limits the scope to the ask itself: it has ended before the answer is looked at and
  // before the sink's rows are synced.
  Result<eventbus::AskAnswer> asked = [&] {
    plugins::ImportRowSinkScope scope(r.context(), sink);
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
  // A refusal by the sink outweighs the plug-in's answer: even with "ok" true the run ends here,
  // before the answer is decoded and before a row reaches the sync.
  if (auto refused = sink->Refused()) return importFailure(400, "import.system.error.refused", refused->message());
  auto answer = decodeImportResponse(asked->Answer);
  if (!answer)
    return importFailure(500, "import.system.error.bad_answer", "import plugin returned an invalid response");
  if (!answer->OK) {
    apiImportError declined =
        importFailure(400, "import.system.error.declined",
                      answer->Error.empty() ? "import plugin declined without a reason" : answer->Error);
    // The message falls back to a fixed text when the plug-in gave no reason, while detail carries
    // the plug-in's own words and is empty in that case.
    declined.detail = answer->Error;
    return declined;
  }
  return std::move(*answer);
}

// Where synced stock is counted: the till's stock location; "" when the run
// syncs no stock.
std::variant<std::string, apiImportError> importStockLocation(const Context& ctx, const Deps& deps,
                                                              const pluginreg::ImportEntryRow& entry, bool stock) {
  // An items-only run returns before the lookup, so a stock location that cannot be resolved does
  // not stop it.
  if (!stock) return std::string();
  auto loc = pos::ResolveStockLocationID(ctx, *deps.Db, tillRegisterIDBestEffort(ctx, deps));
  if (!loc) {
    logging::L().Errorf("[import-api] {}: resolve stock location: {}", entry.PluginID, loc.error());
    return importFailure(500, "import.system.error.failed", "could not resolve the stock location");
  }
  return std::move(*loc);
}

// The rows through the catalogue sync.
std::pair<rowSyncResult, std::optional<Error>> syncRows(const Context& ctx, const Deps& deps,
                                                        const std::vector<std::string>& rows,
                                                        const rowSyncOptions& opts) {
  if (auto run = rowSync().load()) return (*run)(ctx, *deps.Db, rows, opts);
  return catsync::Run(ctx, *deps.Db, rows, opts);
}

// The import_sync row of a commit that ran through, or stopped after applying rows.
void auditImportSync(const Deps& deps, const pluginreg::ImportEntryRow& entry, const rowSyncOptions& opts,
                     size_t rows, const rowSyncResult& res, bool partial, const stagedRowsFile* file) {
  // The "rows" value is the sink's length, not the number applied. If 500 rows were submitted and
  // the sync stopped after 100 new and 20 updated ones, the details hold rows 500, partial true,
  // new 100 and updated 20.
  nlohmann::ordered_json details{{"plugin", entry.PluginID},
                                 {"entry_key", entry.Key},
                                 {"source", opts.Source},
                                 {"entity", "items"},
                                 {"rows", rows},
                                 {"stock", opts.SyncStock},
                                 {"partial", partial},
                                 {"new", res.New},
                                 {"updated", res.Updated},
                                 {"unchanged", res.Unchanged},
                                 {"issues", res.Issues},
                                 {"kind", file ? "file" : "api"}};
  if (file) details["file_sha256"] = file->sha256;
  std::string at = auditTimeNow();
  audit::AuditRecord rec{
      .ActorID = opts.ActorID, .EntityType = "catalog", .EntityID = "-", .Action = "import_sync", .CreatedAt = at};
  // Written even when the client went away meanwhile: the catalogue changed.
  if (auto st = audit::AuditRepo().InsertAuditOrdered(Context::Background(), *deps.Db, rec, details); !st) {
    // The rows are already applied at this point, so a failed audit insert is logged and does not
    // change the answer to the operator.
    logging::L().Errorf("[import-api] {}: audit: {}", entry.PluginID, st.error());
  }
}

// What a run whose sync stopped answers; a partial commit tells how many rows
// it applied.
apiImportError syncFailure(const pluginreg::ImportEntryRow& entry, const std::string& mode, bool commit, bool partial,
                           const rowSyncResult& res, const Error& err) {
  logging::L().Errorf("[import-api] {} {}: {}", entry.PluginID, mode, err);
  if (partial) {
    // Unchanged rows are left out of the number: New 30, Updated 12 and Unchanged 8 report 42
    // applied rows, in the text and in applied.
    apiImportError stopped =
        importFailure(500, "import.system.error.partial",
                      fmt::format("the import stopped part-way after applying {} rows; run it again to finish",
                                  res.New + res.Updated));
    stopped.applied = res.New + res.Updated;
    return stopped;
  }
  // A commit that gets here applied nothing, so it answers with a plain failure and no count.
  return commit ? importFailure(500, "import.system.error.failed", "the import could not be applied")
                : importFailure(500, "import.system.error.preview_failed", "the import preview could not be built");
}

}  // namespace

// The cheap refusals come first, then the commit key, the file, the ask and the sync; each step
// may return early and leaves the clean-up to the guards. A null file means an API source.
// Otherwise the run writes registered, kept and sha256 into the caller's struct, which must
// outlive the call, and the caller may count on the file afterwards only if kept is set.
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
      // One party disposes of the file: the registry once it is registered, the caller when it is
      // kept, and this guard in the remaining cases, such as a refused mode.
      if (f && !f->registered && !f->kept) removeQuietly(f->path);
    }
  } file_guard{file};
  // Stays empty for a preview. A commit holds it through the sync and the audit row, until the
  // function returns.
  std::optional<importstage::CommitReservation> reservation;
  struct handleGuard {
    std::string plugin;
    std::optional<int32_t> handle;
    ~handleGuard() {
      // Without a file, or when staging failed, there is no handle and nothing to close.
      if (handle) plugins::CloseImportFile(plugin, *handle);
    }
  } handle_guard{entry.PluginID, std::nullopt};

  // This check stands after the guards so that a refusal here deletes the upload too.
  if (mode != "preview" && mode != "commit") {
    return importFailure(400, "import.system.error.failed", "mode must be preview or commit");
  }
  const bool commit = mode == "commit";
  const sentEntities sent = entitiesToSend(granted);
  if (sent.names.empty()) {
    return importFailure(
        400, "import.system.error.no_entities",
        "no importable entities — an API-source import applies items, and the entry must declare items "
        "and hold items:write");
  }

  const Context& ctx = r.context();
  // The key is taken before the file is staged. A busy entry then costs no hashing, and the file,
  // not yet registered, can still be left to the caller.
  if (commit) {
    if (auto refused = reserveCommit(ctx, deps, entry, file, reservation)) return std::move(*refused);
  }
  if (file) {
    if (auto refused = stageFileForPlugin(*file, commit, entry, handle_guard.handle)) return std::move(*refused);
  }

  // The sink is set up for "items" alone, even when "stock" is asked for as well; stock reaches
  // the sync through SyncStock and the stock location.
  auto sink = std::make_shared<plugins::ImportRowSink>(entry.PluginID, std::set<std::string, std::less<>>{"items"},
                                                       file != nullptr);
  auto asked = askImportPlugin(r, deps, entry, importAskPayload(r, entry, sent.names, mode, file, handle_guard.handle),
                               sink);
  if (auto* refused = std::get_if<apiImportError>(&asked)) return std::move(*refused);
  const importResponse& answer = std::get<importResponse>(asked);

  // The ask may outlast the reservation's two minutes; when another commit
  // took the lapsed key meanwhile, this one stops before applying anything.
  if (reservation && !reservation->Refresh()) {
    logging::L().Errorf("[import-api] {}: commit key lapsed during the ask", entry.PluginID);
    return importFailure(409, "import.error.already_in_progress", "an import from this source is already running");
  }

  auto location = importStockLocation(ctx, deps, entry, sent.stock);
  if (auto* refused = std::get_if<apiImportError>(&location)) return std::move(*refused);
  // For plug-in "p1" and entry "main", Source is "p1#main" and LegacySource "p1": entries of one
  // plug-in differ in the first and share the second. StockLocationID is empty exactly when no
  // stock is synced, unless the lookup itself gives an empty id.
  const rowSyncOptions opts{.Source = entry.PluginID + "#" + entry.Key,
                            .LegacySource = entry.PluginID,
                            .Commit = commit,
                            .StockLocationID = std::move(std::get<std::string>(location)),
                            .ActorID = auth::UserID(r),
                            .SyncStock = sent.stock};
  // The sync returns its counts beside an error, so a commit that broke off can still tell what it
  // applied.
  const auto [res, err] = syncRows(ctx, deps, sink->Rows("items"), opts);
  // A commit that fails with New 3 and Updated 0 is partial: it is audited and reports 3 applied
  // rows. With both at 0 it is a plain failure without an audit row. A preview is never partial,
  // whatever its counts.
  const bool partial = err && commit && res.New + res.Updated > 0;
  if (commit && (!err || partial)) auditImportSync(deps, entry, opts, sink->Len(), res, partial, file);
  if (err) return syncFailure(entry, mode, commit, partial, res, *err);
  return rowsImportResult{.Message = answer.Message, .Result = res, .PluginCounts = answer.Counts};
}

std::variant<rowsImportResult, apiImportError> executeAPISourceImport(http::Request& r, const Deps& deps,
                                                                      const std::vector<std::string>& granted,
                                                                      const std::string& mode,
                                                                      const pluginreg::ImportEntryRow& entry) {
  // The null file skips staging and makes the payload's source "api".
  return executeRowsImport(r, deps, granted, mode, nullptr, entry);
}

void removeQuietly(const std::string& path) {
  if (path.empty()) return;
  // With an error code, remove does not throw on a file system error, which matters because
  // fileGuard calls this from its destructor. A file that is already gone is no error.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// A request can narrow the entry's declared entities but not add to them. For "
// items,,stock,items" the candidates are items and stock; if the entry declares both but only
// "items:write" is granted, the result is {"items"}. The result keeps the order of the candidates.
Result<std::vector<std::string>> grantedImportEntities(const Context& ctx, const Deps& deps, std::string_view requested,
                                                       const pluginreg::ImportEntryRow& entry) {
  std::vector<std::string> candidates;
  if (TrimSpace(requested).empty()) {
    candidates = entry.Entities;
  } else {
    // Text made of commas alone is not blank, so it yields no candidates instead of the entry's
    // full list.
    std::string_view rest = requested;
    while (true) {
      size_t comma = rest.find(',');
      std::string piece(TrimSpace(rest.substr(0, comma)));
      if (!piece.empty() && std::find(candidates.begin(), candidates.end(), piece) == candidates.end()) {
        candidates.push_back(std::move(piece));
      }
      // The last piece has no comma after it, and substr has already taken the whole rest. Leaving
      // here is needed: npos + 1 wraps to 0, so remove_prefix would drop nothing and the loop
      // would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    if (std::find(entry.Entities.begin(), entry.Entities.end(), c) == entry.Entities.end()) continue;
    auto granted = plugins::CheckPermissionGranted(ctx, *deps.Db, entry.PluginID, c + ":write");
    // A failed lookup fails the whole call, so it is not mistaken for a permission that was not
    // granted.
    if (!granted) return Fail(granted.error());
    if (*granted) kept.push_back(c);
  }
  return kept;
}

// The match is exact: when "de-AT" is wanted and only "de" is offered, the plug-in gets the
// default locale, not "de". "en" stands in when the default is empty.
std::string pluginAskLocale(const http::Request& r) {
  std::string wanted = l10n::RequestLocale(r);
  for (const auto& offered : l10n::AvailableLocales()) {
    if (offered == wanted) return wanted;
  }
  std::string fallback = l10n::DefaultLocale();
  return fallback.empty() ? "en" : fallback;
}

}  // namespace cv::pages::pluginimport
