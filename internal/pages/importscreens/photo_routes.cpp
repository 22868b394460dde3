/*
 * Turns an uploaded list or archive into rows, runs the photo import over them and answers with an
 * HTML fragment. handlePhotos checks permission, till role and run lock before it reads the body,
 * then parses, runs, announces, audits and renders, in that order. A committed run with failed
 * rows leaves its report in photoState, and handleFailedCSV later serves it by id to its owner.
 * registerImportPhotos creates that one state for both handlers, so the run lock and the kept
 * reports span requests.
 */
#include "internal/pages/importscreens/photo_routes.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catimport/photoimport/errors.h"
#include "catimport/photoimport/photo_fetch.h"
#include "catimport/photoimport/photo_folder.h"
#include "catimport/photoimport/photo_list.h"
#include "catimport/photoimport/photo_run.h"
#include "catimport/photoimport/photo_zip.h"
#include "catimport/upload/upload.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/iconid/icon_library.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogedit/item_picture.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/render/render.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::pages::importscreens {

namespace {

using photoimport::Report;

// 600 MiB (629,145,600 bytes) for the whole posted body; a longer one ends in the 413 notice.
constexpr int64_t kPhotoBodyCap = 600LL * 1024 * 1024;
// The memory allowance handed to the form parser. A part can come back in memory or as a temporary
// file, and partUpload takes either.
constexpr int64_t kPhotoFormMemory = 8LL * 1024 * 1024;
constexpr auto kPhotoRunLimit = std::chrono::minutes(30);
constexpr auto kReportLife = std::chrono::hours(1);
constexpr size_t kKeptReports = 8;
// Bounds the table in the answer; the counts above it still cover the whole run.
constexpr size_t kShownRows = 200;

// The catalogue as the run asks it.
class photoCatalog final : public photoimport::Catalog {
 public:
  // Keeps a reference, so the database has to outlive this object; handlePhotos builds one on the
  // stack for a single run.
  explicit photoCatalog(db::DB& db) : db_(db) {}
  Result<SKUItems> ItemsBySKU(const Context& ctx, std::string_view sku) override {
    auto m = repo_.ItemsBySKU(ctx, db_, sku);
    if (!m) return Fail(m.error());
    return SKUItems{std::move(m->ItemIDs), m->VariantHasSKU};
  }
  // False for an empty path and for a picture of the icon library, so an item showing
  // "/public/assets/category-icons/coffee.svg" gets its photo even without "replace". A read error
  // is passed on and not taken for "no photo".
  Result<bool> HasPhoto(const Context& ctx, std::string_view item_id) override {
    auto path = repo_.ItemThumbnailFor(ctx, db_, item_id);
    if (!path) return Fail(path.error());
    if (path->empty()) return false;
    // A tile of the icon library is no photo of the item.
    auto icon = iconid::IDForAssetPath(*path);
    return !(icon && !icon->empty());
  }

 private:
  db::DB& db_;
  catalog::CatalogRepo repo_;
};

struct photoReport {
  Report rep;
  std::string owner;
  Time created;
};

// What every request shares: the run lock, and the reports kept for download
// under their own lock (taken inside the run lock, never around it).
struct photoState {
  std::mutex run;
  std::mutex reports_mu;
  // The map and the queue below hold the same ids; keep() changes the two together under
  // reports_mu.
  std::unordered_map<std::string, photoReport> reports;
  std::deque<std::string> order;  // ids, earliest kept first
  std::shared_ptr<const photoimport::URLFetcher> fetcher;

  // Returns the id for the download link, or "" when no random id could be made; the import then
  // still answers, without a link. Expired reports go first, then the earliest ones until seven
  // are left, so that the new one makes eight.
  std::string keep(Report rep, std::string owner) {
    auto id = db::RandomHex(12);
    if (!id) {
      logging::L().Errorf("[photoimport] report id: {}", id.error());
      return "";
    }
    const Time now = clock::Now();
    std::lock_guard lock(reports_mu);
    // Drops an expired id from the queue and its report from the map in one pass. A report exactly
    // an hour old stays, which matches the check in handleFailedCSV.
    std::erase_if(order, [&](const std::string& k) {
      auto it = reports.find(k);
      if (it == reports.end() || now - it->second.created <= kReportLife) return false;
      reports.erase(it);
      return true;
    });
    while (order.size() >= kKeptReports) {
      reports.erase(order.front());
      order.pop_front();
    }
    reports[*id] = {std::move(rep), std::move(owner), now};
    order.push_back(*id);
    return *id;
  }
};

void notice(http::ResponseWriter& w, std::string_view locale, int status, std::string_view key) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  render::RenderNotice(w, locale, "error", key);
}

std::string esc(std::string_view s) { return EscapeHTML(s); }

// A number-bearing text of the fragment in the locale's own digits.
std::string numbers(std::string_view locale, std::string_view text) { return l10n::LocalizeDigits(text, locale); }

// The status is the tail of the text's key: "unknown_sku" looks up
// "photoimport.status.unknown_sku".
std::string statusText(std::string_view locale, std::string_view status) {
  return l10n::T(locale, fmt::format("photoimport.status.{}", status)).str();
}

std::string writePhotoReport(std::string_view locale, const Report& rep, std::string_view id) {
  auto count = [&](std::string_view status) {
    auto it = rep.Counts.find(status);
    return it == rep.Counts.end() ? int64_t{0} : it->second;
  };
  // For a preview this is what would be stored, for a commit what was. Counts of add 2,
  // skipped_has_photo 1 and unknown_sku 2 give 2.
  const int64_t saved = count("add") + count("replace");
  std::string out = fmt::format(
      R"(<div class="pos-notice success" role="status" data-photo-import-summary="{}"><span class="notice-text">{}</span></div>)",
      rep.Committed ? "done" : "preview",
      esc(numbers(locale, l10n::Tf(locale, rep.Committed ? "photoimport.summary.done" : "photoimport.summary.preview", saved))));
  out += R"(<ul class="photo-import-counts">)";
  // Walking kStatuses and not the map gives the list a fixed order; a status without rows is left
  // out.
  for (std::string_view status : photoimport::kStatuses) {
    if (int64_t n = count(status); n > 0) {
      out += fmt::format(R"(<li data-photo-status="{}">{}: {}</li>)", status, esc(statusText(locale, status)),
                         numbers(locale, std::to_string(n)));
    }
  }
  out += "</ul>";
  // The id is empty for a preview, for a run without failed rows and when keep() could make none.
  if (!id.empty()) {
    out += fmt::format(
        R"(<p><a class="btn secondary" href="/api/import/photos/failed.csv?id={}" download data-testid="photo-import-failed-csv">{}</a></p>)",
        id, esc(l10n::T(locale, "photoimport.failed_csv").str()));
  }
  out += fmt::format(R"(<table class="table photo-import-rows"><thead><tr><th scope="col">{}</th><th scope="col">{}</th>)"
                     R"(<th scope="col">{}</th></tr></thead><tbody>)",
                     esc(l10n::T(locale, "photoimport.col.line").str()), esc(l10n::T(locale, "photoimport.col.sku").str()),
                     esc(l10n::T(locale, "photoimport.col.result").str()));
  for (size_t i = 0; i < rep.Rows.size() && i < kShownRows; ++i) {
    const auto& r = rep.Rows[i];
    // The SKU comes from the uploaded files and goes through esc(), or markup in it would become
    // part of the page.
    out += fmt::format(R"(<tr data-photo-status="{}"><td>{}</td><td dir="auto">{}</td><td>{}</td></tr>)", r.Status,
                       numbers(locale, std::to_string(r.Line)), esc(r.SKU), esc(statusText(locale, r.Status)));
  }
  out += "</tbody></table>";
  if (rep.Rows.size() > kShownRows) {
    out += fmt::format(R"(<p class="muted">{}</p>)",
                       esc(numbers(locale, l10n::Tf(locale, "photoimport.truncated", static_cast<int64_t>(kShownRows)))));
  }
  return out;
}

// The part's bytes as an upload, from memory or from its spilled file.
Result<std::unique_ptr<upload::Upload>> partUpload(const http::FileHeader& h) {
  if (h.memory) return std::unique_ptr<upload::Upload>(std::make_unique<upload::MemoryUpload>(*h.memory));
  if (h.temp_path) {
    auto f = upload::FileUpload::Open(*h.temp_path);
    if (!f) return Fail(f.error());
    return std::unique_ptr<upload::Upload>(std::move(*f));
  }
  // A part with neither memory nor file reads as an empty upload, so a successful result holds an
  // object in this case too.
  return std::unique_ptr<upload::Upload>(std::make_unique<upload::MemoryUpload>(std::string_view()));
}

// The field's file; a file input left empty (no name, no bytes) holds none.
const http::FileHeader* formFile(http::Request& r, std::string_view field) {
  // A named file of zero bytes still counts as sent and reaches the parser: an empty "p.csv" is
  // answered with the missing SKU column, not with "no input".
  auto fh = r.FormFile(field);
  if (!fh || ((*fh)->filename.empty() && (*fh)->size == 0)) return nullptr;
  return *fh;
}

void handlePhotos(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale,
                  photoState& state) {
  if (!canPerform(deps, r, "catalog_management") || !sameOriginRequest(r)) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const std::string locale = l10n::ResolveLocale(w, r);
  const Context& ctx = r.context();
  if (!deps.SyncPrimaryURL(ctx).empty()) return notice(w, locale, 409, "photoimport.error.main_till_only");
  // Tried, not waited for: a second post gets its 409 at once, preview or not. The lock is taken
  // before the body is read and held until the handler returns, so one large body at a time is
  // parsed.
  std::unique_lock run(state.run, std::try_to_lock);
  if (!run.owns_lock()) return notice(w, locale, 409, "photoimport.error.busy");

  r.LimitBody(kPhotoBodyCap);
  // Whatever fails here answers 413, a body that is no multipart form included.
  if (auto st = r.ParseMultipartForm(kPhotoFormMemory); !st || !r.multipart_form()) {
    return notice(w, locale, 413, "photoimport.error.too_large");
  }
  std::vector<photoimport::Row> rows;
  bool have_csv = false;
  if (const http::FileHeader* csv = formFile(r, "file")) {
    have_csv = true;
    // One byte over the limit is enough for ParseCSV to see that the list is too long, so an
    // oversized file is not read whole.
    std::string bytes(static_cast<size_t>(std::min<int64_t>(csv->size, photoimport::kMaxCSVBytes + 1)), '\0');
    auto up = partUpload(*csv);
    auto got = up ? upload::ReadFull(**up, std::span<char>(bytes.data(), bytes.size())) : Result<size_t>(Fail(up.error()));
    if (!got) {
      logging::L().Warnf("[photoimport] read csv: {}", got.error());
      return notice(w, locale, 400, "photoimport.error.bad_csv");
    }
    // Cuts the buffer to the bytes read; the zero bytes it was filled with would otherwise be
    // parsed as text.
    bytes.resize(*got);
    auto parsed = photoimport::ParseCSV(bytes);
    if (!parsed) {
      if (Is(parsed.error(), photoimport::ErrNoSKUColumn)) return notice(w, locale, 400, "photoimport.error.no_sku_column");
      if (Is(parsed.error(), photoimport::ErrCSVTooLarge)) return notice(w, locale, 413, "photoimport.error.too_large");
      return notice(w, locale, 400, "photoimport.error.bad_csv");
    }
    rows = std::move(*parsed);
  }
  std::unique_ptr<upload::Upload> zip_upload;
  std::unique_ptr<photoimport::Zip> archive;
  if (const http::FileHeader* zip = formFile(r, "zip")) {
    auto up = partUpload(*zip);
    auto opened = up ? photoimport::OpenZip(**up, (*up)->Size()) : Result<std::unique_ptr<photoimport::Zip>>(Fail(up.error()));
    if (!opened) {
      logging::L().Infof("[photoimport] zip: {}", opened.error());
      return notice(w, locale, 400, "photoimport.error.bad_zip");
    }
    // The archive was opened on this upload, so the upload is kept in the local declared first:
    // locals go in reverse order, and the archive is gone before it. Moving the pointer leaves the
    // upload itself in place.
    zip_upload = std::move(*up);
    archive = std::move(*opened);
    // Without a list the archive's photos become the rows, and their number is checked here
    // because ParseCSV had no part in it: 5000 pass, 5001 answer 413. With a list the archive is a
    // source of pictures.
    if (!have_csv) {
      rows = photoimport::RowsFromZip(*archive);
      if (rows.size() > photoimport::kMaxRows) return notice(w, locale, 413, "photoimport.error.too_large");
    }
  }
  // A folder says where pictures lie but not which items they belong to, so a folder alone is no
  // input.
  if (!have_csv && !archive) return notice(w, locale, 400, "photoimport.error.no_input");
  const http::Values& form = r.multipart_form()->value;
  const std::string folder(TrimUnicodeSpace(form.Get("folder")));
  if (!folder.empty()) {
    if (auto st = photoimport::ValidateFolder(folder); !st) return notice(w, locale, 400, "photoimport.error.folder");
  }
  // Just "1" commits; a missing or different value means a preview. The same reading applies to
  // "replace".
  const bool commit = form.Get("commit") == "1";
  const bool replace = form.Get("replace") == "1";

  // Raised by Store as photos are written, so a run that stops halfway still announces and audits
  // what it changed.
  int64_t saved = 0;
  photoCatalog items(*deps.Db);
  // The input borrows the archive, the catalogue and the fetcher as raw pointers, and Store
  // captures locals by reference, so they have to stay in this scope until Run() returns.
  photoimport::RunInput in;
  in.Rows = std::move(rows);
  in.Folder = folder;
  in.Archive = archive.get();
  in.Replace = replace;
  in.Commit = commit;
  in.Items = &items;
  in.Fetcher = state.fetcher.get();
  in.Store = [&](const Context& c, std::string_view id, const imaging::Image& img) -> Status {
    catalog::CatalogRepo repo;
    // ErrPhotoRowNotRecorded is logged and then handled like a stored photo: the baskets are
    // refreshed and the count rises. Other errors go back to the run before either happens.
    if (auto st = catalogedit::StoreItemPhoto(c, repo, *deps.Db, id, img); !st) {
      if (!Is(st.error(), catalogedit::ErrPhotoRowNotRecorded)) return st;
      logging::L().Warnf("[photoimport] {}", st.error());
    }
    catalogedit::RefreshBasketPhoto(c, deps, sale, repo, *deps.Db, id);
    ++saved;
    return Ok();
  };
  auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(kPhotoRunLimit));
  std::optional<Error> stopped;
  Report rep = photoimport::Run(run_ctx, in, stopped);
  cancel();

  // Comes before the check of "stopped", as photos stored before a stop are to be announced too.
  // One nudge covers the whole import.
  if (commit && saved > 0) {
    const std::string topics[] = {"admin"};
    deps.NudgeLink(topics);
  }
  {
    nlohmann::json data{{"photos_saved", saved}, {"replace", replace},         {"rows", in.Rows.size()},
                        {"counts", rep.Counts},  {"folder", folder},           {"zip", archive != nullptr}};
    // The request may be gone; the record of what it changed is written anyway.
    auto [audit_ctx, audit_cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    if (auto st = writeAudit(audit_ctx, *deps.Db, auth::UserID(r), "", "catalog", "-",
                             commit ? "photo_import" : "photo_import_preview", data);
        !st) {
      logging::L().Errorf("[photoimport] audit: {}", st.error());
    }
    audit_cancel();
  }
  // Checked after the nudge and the audit row, which an interrupted run needs as well; its partial
  // report is not shown.
  if (stopped) {
    logging::L().Errorf("[photoimport] run stopped: {}", *stopped);
    return notice(w, locale, 500, "photoimport.error.interrupted");
  }
  std::string id;
  // An item skipped for having a photo counts as succeeded here, while an unknown SKU makes the
  // run worth a report.
  if (commit && std::any_of(rep.Rows.begin(), rep.Rows.end(),
                            [](const photoimport::RowResult& row) { return !photoimport::Succeeded(row.Status); })) {
    // Passes a copy, because the fragment below is still rendered from rep.
    id = state.keep(rep, auth::UserID(r));
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(writePhotoReport(locale, rep, id)).Ignore("the client hung up; there is no one left to answer");
}

void handleFailedCSV(http::ResponseWriter& w, http::Request& r, const Deps& deps, photoState& state) {
  if (!canPerform(deps, r, "catalog_management")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const std::string id(r.query().Get("id"));
  std::optional<Report> rep;
  {
    // The report is copied under the lock and written after it, so a slow download does not hold
    // up keep(), and dropping the report meanwhile does not touch these rows.
    std::lock_guard lock(state.reports_mu);
    auto it = state.reports.find(id);
    // An unknown id, another user's report and an expired one end in the same 404. The age is
    // checked here because keep() clears expired reports just when it stores the next one.
    if (it != state.reports.end() && it->second.owner == auth::UserID(r) &&
        clock::Now() - it->second.created <= kReportLife) {
      rep = it->second.rep;
    }
  }
  if (!rep) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n").Ignore("the client hung up; there is no one left to answer");
    return;
  }
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  w.header().Set("Content-Disposition", "attachment; filename=\"photo-import-failed.csv\"");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  rep->WriteFailedCSV([&](std::string_view s) { return w.Write(s); })
      .Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// The handlers hold deps and sale by reference, so both have to outlive the router's use of them.
// The state is shared by pointer and lives as long as a handler holds it.
void registerImportPhotos(auth::Router& router, const Deps& deps, const SaleServices& sale,
                          std::shared_ptr<const photoimport::URLFetcher> fetcher) {
  auto state = std::make_shared<photoState>();
  state->fetcher = fetcher ? std::move(fetcher)
                           : std::make_shared<const photoimport::Fetcher>(photoimport::newFetcher(photoimport::BlockedIP));
  router.Handle(
      "POST /api/import/photos",
      [&deps, &sale, state](http::ResponseWriter& w, http::Request& r) { handlePhotos(w, r, deps, sale, *state); },
      auth::kSignedInRoute);
  router.Handle(
      "GET /api/import/photos/failed.csv",
      [&deps, state](http::ResponseWriter& w, http::Request& r) { handleFailedCSV(w, r, deps, *state); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::importscreens
