/*
 * Answers two requests for the catalogue as CSV: one streams it to the client, the other writes it
 * into a folder on the machine the server runs on. Both check the permission, read the rows into
 * memory and pass them to writeCatalogCSV, which knows its target only as a sink. An audit record
 * with the row count follows once the output is done. The download has to settle its errors before
 * the status goes out, while the save can still report a failure after writing has begun.
 */
#include "internal/pages/importscreens/catalog_export.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "catimport/importpreview/preview_texts.h"
#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/csv_field.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/importscreens/replacing_file.h"
#include "internal/pages/page_response.h"
#include "internal/paths/paths.h"
#include "internal/render/render.h"
#include "internal/taxrate/taxrate.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::importscreens {

namespace {

constexpr std::string_view kExportPermission = "import_export";
constexpr std::string_view kForbiddenKey = "common.error.manager_or_admin_required";
constexpr std::string_view kSaveFailedKey = "import.export_save_failed";

std::string_view yesNo(bool v) { return v ? "Y" : "N"; }

// The shortest decimal text that reads back as the same number, never with
// an exponent: "12", "2.5", "0".
std::string plainNumber(double v) {
  // Catches negative zero as well, which to_chars would write as "-0".
  if (v == 0) return "0";
  // Room enough: the longest fixed form of a finite double stays under 350 characters.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Optional cells stay empty instead of showing a misleading 0. Net quantity needs both value and
// unit, the takeaway rate needs a tax, and a reorder level needs to be above 0. With 2 decimals a
// price of 1234 becomes "12.34", and a rate of 725 becomes "7.25".
std::string exportRecord(const catalog::ExportRow& r, int decimals) {
  const bool net = r.NetQuantityValue && r.NetQuantityUnit && !r.NetQuantityUnit->empty();
  const std::string price = importpreview::minorToDecimal(r.PriceMinor, decimals);
  const std::string stock = plainNumber(r.Stock);
  const std::string tax = r.HasTax ? taxrate::FormatPercent(r.TaxRateBP) : "";
  const std::string takeaway = r.HasTax && r.HasTakeaway ? taxrate::FormatPercent(r.TakeawayRateBP) : "";
  const std::string net_value = net ? std::to_string(*r.NetQuantityValue) : "";
  const std::string reorder = r.ReorderLevel > 0 ? std::to_string(r.ReorderLevel) : "";
  // The cells must keep the order of the header in writeCatalogCSV. Price and stock go without the
  // formula guard, so -5 stays the number "-0.05".
  return csvRecord({csvSafe(r.Name), csvSafe(r.SKU), csvSafe(r.Barcode), price, csvSafe(r.Category),
                    csvSafe(r.Description), yesNo(r.IsWeighed), stock, yesNo(r.IsActive), tax, takeaway, net_value,
                    net ? std::string_view(*r.NetQuantityUnit) : std::string_view(), yesNo(r.AgeRestricted),
                    r.ItemType.empty() ? std::string_view("standard") : std::string_view(r.ItemType), reorder});
}

// An empty HOME counts as unset. An empty result means no home was found, which the save turns
// into a 500.
std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// The export stands without its record, but the missing record must not go unnoticed.
void auditExport(http::Request& r, const Deps& deps, nlohmann::json details) {
  if (auto st = writeAudit(r.context(), *deps.Db, getSessionUserID(r), "", "catalog", "-", "export", details); !st) {
    logging::L().Errorf("[import] audit catalog/-/export: {}", st.error());
  }
}

void download(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, kExportPermission)) return LocalizedError(w, r, 403, kForbiddenKey);
  auto rows = catalog::CatalogRepo().ExportRows(r.context(), *deps.Db);
  if (!rows) return LogAndLocalizedError(w, r, 500, kSaveFailedKey, "import_export", rows.error());
  const std::string name = catalogExportName(clock::Now());
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  w.header().Set("Content-Disposition", exportContentDisposition(name));
  w.header().Set("Cache-Control", "no-store");
  // From here on the status is fixed, so the permission and the read come first.
  w.WriteHeader(200);
  // HEAD gets the headers alone and leaves no audit record, since no catalogue was handed out.
  if (r.method() == "HEAD") return;
  // A client that went away ends the writing; there is no one left to tell.
  writeCatalogCSV([&w](std::string_view bytes) { return w.Write(bytes); }, *rows, l10n::ActiveCurrency().Decimals)
      .Ignore("the client hung up; there is no one left to answer");
  auditExport(r, deps, {{"rows", rows->size()}});
}

// The notice fragment of the save, with the status of what it says.
void saveNotice(http::ResponseWriter& w, http::Request& r, int status, std::string_view kind, std::string_view key,
                std::span<const tmpl::HTML> extras = {}) {
  // Headers have to be set before WriteHeader sends them.
  if (status == 403) w.header().Set("X-CV-Response", "refused");
  w.WriteHeader(status);
  render::RenderNotice(w, l10n::RequestLocale(r), kind, key, extras);
}

void saveToDownloads(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  if (!canPerform(deps, r, kExportPermission)) return saveNotice(w, r, 403, "error", kForbiddenKey);
  auto rows = catalog::CatalogRepo().ExportRows(r.context(), *deps.Db);
  if (!rows) {
    logging::L().Errorf("catalog export-save: read the catalogue: {}", rows.error());
    return saveNotice(w, r, 500, "error", kSaveFailedKey);
  }
  // The log gets the step and its cause; the page gets the general text, without the path.
  auto failed = [&](std::string_view what, const Error& err) {
    logging::L().Errorf("catalog export-save: {}: {}", what, err);
    saveNotice(w, r, 500, "error", kSaveFailedKey);
  };
  const std::string home = homeFolder();
  if (home.empty()) return failed("home folder", Error("no home folder for this account"));
  const std::string dir = paths::Join({home, "Downloads"});
  if (auto st = paths::MkdirAll(dir, 0755); !st) return failed(fmt::format("create folder {}", dir), st.error());
  const std::string path = paths::Join({dir, catalogExportName(clock::Now())});
  auto file = ReplacingFile::Create(path);
  if (!file) return failed(fmt::format("create {}", path), file.error());
  Status st = writeCatalogCSV([&file](std::string_view bytes) { return file->Write(bytes); }, *rows,
                              l10n::ActiveCurrency().Decimals);
  // Commit is reached when every piece was written; a failure of either ends in the same error
  // answer.
  if (st) st = file->Commit();
  if (!st) return failed(fmt::format("write {}", path), st.error());
  auditExport(r, deps, {{"rows", rows->size()}, {"dest", path}});
  // The home path may hold markup characters, and the notice takes this piece as finished HTML, so
  // the path is escaped here. The direction mark keeps it readable on a right-to-left page.
  const tmpl::HTML where{R"(<code dir="ltr">)" + EscapeHTML(path) + "</code>"};
  saveNotice(w, r, 200, "success", "settings.backup.saved_to", std::span(&where, 1));
}

}  // namespace

// The header starts in the buffer, so an empty catalogue still yields one piece. A piece can
// exceed kCSVFlushBytes by part of a record, because the size is checked after a whole record is
// added. The sink must use the bytes before it returns, as the buffer is then cleared and
// refilled.
Status writeCatalogCSV(const ByteSink& sink, std::span<const catalog::ExportRow> rows, int decimals) {
  std::string buf = csvRecord({"Name", "SKU", "Barcode", "Price", "Category", "Description", "Sold by weight",
                               "In stock", "Active", "Tax rate", "Takeaway tax", "Net quantity", "Net quantity unit",
                               "Age restricted", "Item type", "Reorder level"});
  for (const catalog::ExportRow& row : rows) {
    buf += exportRecord(row, decimals);
    if (buf.size() >= kCSVFlushBytes) {
      if (auto st = sink(buf); !st) return st;
      buf.clear();
    }
  }
  // Empty when the last row itself set off a flush.
  if (buf.empty()) return Ok();
  return sink(buf);
}

// The first ten characters are the date: "2026-03-14T23:30:00Z" gives "catalog-2026-03-14.csv".
std::string catalogExportName(Time at) { return "catalog-" + FormatRFC3339UTC(at).substr(0, 10) + ".csv"; }

// The handlers hold deps by reference, so it must outlive the router. The routes are registered
// for signed-in users; the export permission is checked inside each handler.
void registerCatalogExport(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /api/catalog/export", [&deps](http::ResponseWriter& w, http::Request& r) { download(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/catalog/export-save",
      [&deps](http::ResponseWriter& w, http::Request& r) { saveToDownloads(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::importscreens
