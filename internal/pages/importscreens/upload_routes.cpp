/*
 * Answers an import request from the first check to the rendered fragment, with previews and
 * commits sharing one path. The content, never the file's name, picks the parser; the parsed rows
 * go through the status pass, and after that a commit writes them while a preview stages a copy of
 * the file. The order carries the rules: a commit reserves the content before parsing, settles the
 * currency before corrections are applied, and holds the currency lock from the last check of the
 * decimals to its end. An importFile on the handler's stack settles at each return whether a
 * staged copy is deleted or put back, so early returns need no clean-up of their own.
 */
#include "internal/pages/importscreens/upload_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "catimport/bkp/bkp.h"
#include "catimport/importcommit/row_commit.h"
#include "catimport/importcommit/row_status.h"
#include "catimport/importfix/corrections.h"
#include "catimport/importparse/parse_mapped.h"
#include "catimport/importparse/parse_xlsx.h"
#include "catimport/importparse/sniff.h"
#include "catimport/importpreview/preview_texts.h"
#include "catimport/importpreview/translator.h"
#include "catimport/importstage/importstage.h"
#include "catimport/upload/upload.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogedit/barcode_conflict.h"
#include "internal/pages/catalogedit/item_picture.h"
#include "internal/pages/checkout/sale_events.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/importscreens/currency_confirm.h"
#include "internal/pages/importscreens/file_importers.h"
#include "internal/pages/importscreens/import_fragment.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/shop_icons.h"
#include "internal/pages/till_role.h"
#include "internal/pos/service.h"
#include "internal/pos/till_register.h"
#include "internal/render/render.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::pages::importscreens {

namespace {

// Set from the content in handleImport and used by parseFile to pick the parser. CSV is the
// starting value, so it is also what remains when the file is neither a zip nor an old-style
// workbook.
enum class fileKind { kCSV, kXLSX, kBkp };

// Writes a whole answer, so the caller must return right after it. The header is set before
// WriteHeader, which closes the header block, and the text gets a newline at its end.
void plainError(http::ResponseWriter& w, int status, const std::string& text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text + "\n").Ignore("the client hung up; there is no one left to answer");
}

// The form's fields as this route reads them: the first value of each, and
// none of a value over the field cap, which is treated as absent.
class formFields {
 public:
  // Only the first value counts, and its length is compared in bytes with the cap: 1,048,576 bytes
  // are kept, 1,048,577 are dropped. An overlong "commit" therefore does not read as "1" and
  // leaves the request a preview.
  explicit formFields(const http::MultipartForm* form) {
    if (!form) return;
    for (const auto& [k, vs] : form->value.map()) {
      if (vs.empty() || static_cast<long long>(vs.front().size()) > kImportFieldCap) continue;
      values_.Set(k, vs.front());
    }
  }
  // An absent field and an empty one cannot be told apart here; callers compare with "1" or test
  // for empty.
  std::string get(std::string_view key) const { return std::string(values_.Get(key)); }
  const http::Values& values() const { return values_; }

 private:
  http::Values values_;
};

// The file the request works on, and what becomes of a staged copy when the
// request ends: deleted, or handed back under its id while the currency
// confirmation is pending.
class importFile {
 public:
  importFile() = default;
  // Two objects holding one staged path would each delete or restage it at their end.
  importFile(const importFile&) = delete;
  importFile& operator=(const importFile&) = delete;
  // Runs at each return of handleImport once the object exists. Without a staged path there is
  // nothing to do, since a file sent with the request is not this object's to delete. A copy that
  // is already gone (ENOENT) is the wanted end and is not logged.
  ~importFile() {
    upload_.reset();  // closed before the copy is moved or deleted
    if (staged_path_.empty()) return;
    if (restage_) {
      importstage::restageCatalogUploadFor(staged_id_, staged_path_, "");
    } else if (::unlink(staged_path_.c_str()) != 0 && errno != ENOENT) {
      logging::L().Warnf("[import] remove staged upload: {}", std::strerror(errno));
    }
  }

  // Called as soon as the copy is taken and before it is opened, so that a failure from there on
  // still finds its way to the destructor.
  void fromStage(std::string id, std::string path) {
    staged_id_ = std::move(id);
    staged_path_ = std::move(path);
  }
  bool staged() const { return !staged_path_.empty(); }
  const std::string& stagedPath() const { return staged_path_; }
  // On just before the currency confirmation and off once that has gone through: a return in
  // between puts the copy back under its old id, a return later deletes it.
  void setRestage(bool on) { restage_ = on; }
  // Deletes the copy at once and forgets its path, so the destructor neither restages it nor tries
  // a second unlink.
  void discardStagedFile() {
    if (!staged_path_.empty()) ::unlink(staged_path_.c_str());
    staged_path_.clear();
  }

  // Members are destroyed only after the destructor's body, which would be after the unlink or the
  // restage; that is why the body resets this one by hand.
  std::unique_ptr<upload::Upload> upload_;

 private:
  std::string staged_id_;
  // Empty means that no staged copy is held; staged() and the destructor both rest on this.
  std::string staged_path_;
  bool restage_ = false;
};

// The parse of the file with the given decimals.
Status parseFile(upload::Upload& up, fileKind kind, int decimals, const std::vector<std::string>& enabled,
                 bool item_numbers, importparse::ParseResult& out) {
  // The currency check parses again into a result that is already filled; without this reset, rows
  // of two readings could mix.
  out = importparse::ParseResult{};
  // The hash, the sniffing or an earlier parse may have left the position anywhere in the file.
  if (auto st = up.Seek(0); !st) return Fail(Wrap(st.error(), "seek upload"));
  switch (kind) {
    // The two archive formats need the size too, because a zip's directory is found from the end
    // of the file.
    case fileKind::kBkp:
      return bkp::ParseBkp(up, up.Size(), decimals, enabled, item_numbers, out);
    case fileKind::kXLSX:
      return importparse::ParseXLSXMapped(up, up.Size(), nullptr, decimals, enabled, item_numbers, out);
    case fileKind::kCSV:
      return importparse::ParseMapped(up, nullptr, decimals, enabled, item_numbers, out);
  }
  return Ok();
}

// The refusal of a failed parse, by the error's identity.
void refuseParse(http::ResponseWriter& w, const importpreview::Translator& t, const Error& err) {
  // Each branch answers and returns, so exactly one answer is sent. These first three leave no log
  // line, as their text names the cause; the later ones log the error, whose detail the answer
  // leaves out.
  if (Is(err, importparse::ErrNoNameColumn)) return plainError(w, 400, t.T("import.error.no_name_column"));
  if (Is(err, importparse::ErrMergedCells)) return plainError(w, 400, t.T("import.error.xlsx_merged_cells"));
  if (Is(err, importparse::ErrShopifyWorkbook)) return plainError(w, 400, t.T("import.error.xlsx_shopify_unsupported"));
  if (Is(err, importparse::ErrWorkbookTooLarge)) {
    logging::L().Infof("[import] xlsx parse: {}", err);
    return plainError(w, 400, t.T("import.error.xlsx_too_large"));
  }
  // Three different failures share one answer, and only the log tells them apart. A backup whose
  // checksum fails has its own text below.
  if (Is(err, bkp::ErrBkpMissingEntries) || Is(err, bkp::ErrBkpMetaInvalid) || Is(err, bkp::ErrBkpEntryTooLarge)) {
    logging::L().Infof("[import] bkp parse: {}", err);
    return plainError(w, 400, t.T("import.error.bkp_unrecognised"));
  }
  if (Is(err, bkp::ErrBkpChecksum)) {
    logging::L().Infof("[import] bkp parse: {}", err);
    return plainError(w, 400, t.T("import.error.bkp_checksum_failed"));
  }
  logging::L().Infof("[import] parse: {}", err);
  plainError(w, 400, t.T("import.error.invalid_file"));
}

// An import does not fail for want of this setting: an error is logged, and without a list the
// defaults are used.
std::vector<std::string> enabledSymbologies(const Context& ctx, const Deps& deps) {
  auto got = settings::SettingsRepo(*deps.Db).EnabledBarcodeSymbologies(ctx, *deps.Db);
  if (got.err) logging::L().Warnf("[import] enabled symbologies unavailable, using defaults: {}", *got.err);
  if (got.ids) return *got.ids;
  return settings::DefaultEnabledBarcodeSymbologyIDs();
}

// An absent setting and a failed read both count as false, and the failure is logged only when
// log_what is given. For the currency flag false is the cautious side: the commit asks again.
bool settingIs(const Context& ctx, const Deps& deps, std::string_view key, std::string_view want,
               std::string_view log_what) {
  auto got = settings::SettingsRepo(*deps.Db).Get(ctx, *deps.Db, key);
  if (!got) {
    if (!log_what.empty()) logging::L().Warnf("[import] {}: {}", log_what, got.error());
    return false;
  }
  return got->has_value() && **got == want;
}

// The hooks refer to deps, sale and the reservation without owning them, so they must not outlive
// the handler's call. The locale comes as a view and is therefore copied into its hook.
importcommit::CommitHooks commitHooks(const Deps& deps, const SaleServices& sale, std::string_view locale,
                                      importstage::CommitReservation* reservation) {
  importcommit::CommitHooks h;
  h.StorePhoto = [&deps](const Context& ctx, std::string_view id, const imaging::Image& img) {
    return catalogedit::StoreItemPhoto(ctx, catalog::CatalogRepo(), *deps.Db, id, img);
  };
  h.BarcodeNote = [&deps, loc = std::string(locale)](const Context& ctx, const Error& err) {
    return catalogedit::FriendlyBarcodeConflict(ctx, catalog::CatalogRepo(), *deps.Db, loc, err);
  };
  h.StockAdjusted = [&sale](const Context& ctx, const importcommit::StockAdded& s) {
    checkout::StockAdjustedEvent e;
    e.ItemID = s.ItemID;
    e.SKU = s.SKU;
    e.DeltaQty = s.Quantity;
    e.Reason = "received";
    e.Location = s.LocationID;
    e.AdjustedAt = clock::Now();
    checkout::publishStockAdjusted(ctx, sale, e);
  };
  // Either engine may be null and is then passed over; one engine holding the item is enough.
  h.InLiveBasket = [&deps](std::string_view id) {
    for (const auto& engine : {deps.Engine, deps.KioskEngine}) {
      if (engine && engine->HoldsItem(id, {})) return true;
    }
    return false;
  };
  h.RefreshReservation = [reservation] { return reservation == nullptr || reservation->Refresh(); };
  return h;
}

// Locals are destroyed in reverse order at a return: first the currency lock, then the
// reservation, last the file with its staged copy. Moving a declaration changes that order.
void handleImport(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  // Comes before the form is parsed, so a refused role leaves no temporary file behind.
  if (!canPerform(deps, r, "import_export")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  // Nothing of a body beyond the cap is read, and nothing of it is staged.
  r.LimitBody(kImportBodyCap);
  if (auto st = r.ParseMultipartForm(kImportFormMemory); !st || !r.multipart_form()) {
    return LocalizedError(w, r, 400, "common.error.invalid_upload");
  }
  const formFields form(r.multipart_form());
  // Only exactly "1" commits; a missing or different value makes a preview, which writes no items.
  const bool commit = form.get("commit") == "1";
  // A commit, its whole request in, goes on to its end when its client
  // leaves (a closed tab, a lost connection): the import page tells its
  // outcome when it is opened again. It stops only when the server does, at
  // a row's end, and records what it made either way.
  const Context& ctx = commit ? deps.Service : r.context();
  const std::string locale = l10n::ResolveLocale(w, r);
  const importpreview::Translator t = importpreview::RequestTranslator(locale);

  // Refused before the staged copy is taken, so the copy stays where it is. Previews are let
  // through.
  if (commit && !deps.SyncPrimaryURL(ctx).empty()) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(409);
    return render::RenderNotice(w, locale, "error", "import.error.replica_use_primary");
  }

  importFile file;
  // The form's temporary copy of the sent file, when it has one.
  const std::string* received = nullptr;
  const std::string staged_id(TrimSpace(form.get("staged_id")));
  // On a commit the staged copy wins over a file sent along. On a preview the id only names the
  // older copy to discard further down.
  if (commit && !staged_id.empty()) {
    auto path = importstage::takeStagedCatalogUploadFor(staged_id, "");
    if (!path) return plainError(w, 400, t.T("import.error.stage_expired"));
    file.fromStage(staged_id, *path);
    auto opened = upload::FileUpload::Open(*path);
    if (!opened) {
      // The start of the message is the only thing that tells a failed stat from a failed open, so
      // this test depends on the wording FileUpload::Open uses.
      if (opened.error().message().starts_with("stat ")) {
        logging::L().Errorf("[import] stat staged upload: {}", opened.error());
        return plainError(w, 500, t.T("import.error.invalid_file"));
      }
      logging::L().Errorf("[import] open staged upload: {}", opened.error());
      file.discardStagedFile();
      return plainError(w, 500, t.T("import.error.stage_expired"));
    }
    file.upload_ = std::move(*opened);
  } else {
    // The first file part only; another is ignored.
    auto fh = r.FormFile("file");
    if (!fh) return plainError(w, 400, "csv file required");
    const http::FileHeader& h = **fh;
    if (h.memory) {
      file.upload_ = std::make_unique<upload::MemoryUpload>(*h.memory);
    } else if (h.temp_path) {
      auto opened = upload::FileUpload::Open(*h.temp_path);
      if (!opened) {
        logging::L().Errorf("[import] open upload: {}", opened.error());
        return LocalizedError(w, r, 400, "common.error.invalid_upload");
      }
      file.upload_ = std::move(*opened);
      // Remembered so that staging can keep this very file in place of writing its bytes a second
      // time.
      received = h.temp_path.get();
    } else {
      file.upload_ = std::make_unique<upload::MemoryUpload>(std::string_view());
    }
    // "core" asks for this import whatever a plug-in would make of the file.
    if (form.get("importer") != "core" && importThroughFilePlugin(w, r, deps, h.filename, *file.upload_, commit)) {
      return;
    }
  }
  upload::Upload& up = *file.upload_;

  std::optional<importstage::CommitReservation> reservation;
  // The key is the hash of the content, not the staged id: two previews of one file have two ids
  // but one hash, and their commits must not run side by side.
  if (commit) {
    auto hash = importstage::hashImportUpload(up);
    if (!hash) {
      logging::L().Errorf("[import] hash upload for commit lock: {}", hash.error());
      return plainError(w, 500, t.T("import.error.invalid_file"));
    }
    reservation = importstage::reserveImportCommit(*hash);
    if (!reservation) return plainError(w, 409, t.T("import.error.already_in_progress"));
  }

  fileKind kind = fileKind::kCSV;
  auto zip = importparse::sniffZipUpload(up);
  if (!zip) {
    logging::L().Warnf("[import] sniff upload: {}", zip.error());
    return plainError(w, 400, t.T("import.error.invalid_file"));
  }
  if (*zip) {
    // A workbook too large to open is still a workbook, refused as one.
    kind = importparse::LooksLikeXLSXZip(up, up.Size()) || importparse::ZipNamesWorkbook(up, up.Size())
               ? fileKind::kXLSX
               : fileKind::kBkp;
  } else {
    // The old workbook format is no zip, so it is looked for here; otherwise its bytes would go to
    // the CSV parser.
    auto xls = importparse::sniffLegacyXLSUpload(up);
    if (!xls) {
      logging::L().Warnf("[import] sniff upload: {}", xls.error());
      return plainError(w, 400, t.T("import.error.invalid_file"));
    }
    if (*xls) return plainError(w, 400, t.T("import.error.xlsx_legacy_unsupported"));
  }

  const std::vector<std::string> enabled = enabledSymbologies(ctx, deps);
  bool item_numbers = form.get("use_item_numbers_as_barcodes") == "1";
  // Browsers send nothing for an unticked box. On a first preview that means the user has not
  // chosen yet, so the shop's default applies; with a commit or a staged id it means "off".
  if (!item_numbers && !commit && staged_id.empty()) {
    item_numbers = settingIs(ctx, deps, "catalog_import_barcode_from_sku_default", "1", "");
  }

  importparse::ParseResult parsed;
  // A copy, kept to notice a switch of the currency later. Its decimals shape the parse: with two,
  // "1.50" becomes 150.
  l10n::CurrencyInfo parsed_in = l10n::ActiveCurrency();
  if (auto st = parseFile(up, kind, parsed_in.Decimals, enabled, item_numbers, parsed); !st) {
    return refuseParse(w, t, st.error());
  }
  // Exactly 50,000 rows pass, 50,001 are refused.
  if (static_cast<long long>(parsed.Items.size()) > kImportMaxRows) {
    return plainError(w, 400, t.T("import.error.too_many_rows"));
  }
  const std::string sheet = parsed.Sheet;

  bool confirmed = settingIs(ctx, deps, "store.currency_confirmed", "true", "read currency confirmed flag");
  bool confirmed_now = false;
  if (commit && !confirmed) {
    if (file.staged()) file.setRestage(true);
    CurrencyConfirmInput cin;
    cin.T = &t;
    cin.StagedID = file.staged() ? std::string_view(staged_id) : std::string_view();
    cin.Form = &form.values();
    cin.Choice = form.values().Get("confirm_currency");
    const std::string pin = form.get("override_pin");
    cin.OverridePIN = pin;
    // Reads into a second result first, so a failed parse leaves the rows and their decimals as
    // they were; on success both change together.
    cin.Reparse = [&](int decimals) -> Status {
      importparse::ParseResult again;
      if (auto st = parseFile(up, kind, decimals, enabled, item_numbers, again); !st) return st;
      parsed = std::move(again);
      parsed_in.Decimals = decimals;
      return Ok();
    };
    // The confirmation has already written the answer (its question or a refusal), and returning
    // now puts the staged copy back for the next try.
    if (confirmImportCurrency(w, r, deps, cin) == CurrencyConfirmOutcome::kAnswered) return;
    file.setRestage(false);
    confirmed = true;
    confirmed_now = true;
  }

  // A commit writes under the currency it read: should a confirmation have
  // switched it since the parse, the file is read again with the new decimals.
  std::shared_lock<std::shared_mutex> writing;
  // Shared, so several imports may write at once while whoever wants the lock exclusively waits.
  // It is declared outside this block to last through the status pass and the writing of the rows.
  if (commit) {
    writing = std::shared_lock(currencyLock());
    const l10n::CurrencyInfo now = l10n::ActiveCurrency();
    // Only the decimals matter to the parse: a switch between two currencies with two decimals
    // keeps 1.50 as 150, while one to a currency without decimals needs a new reading.
    if (now.Decimals != parsed_in.Decimals) {
      if (auto st = parseFile(up, kind, now.Decimals, enabled, item_numbers, parsed); !st) {
        return refuseParse(w, t, st.error());
      }
    }
    parsed_in = now;
  }

  importcommit::RowErrors row_errors;
  // Must follow the last parse, which would overwrite corrected rows. The fields name rows by
  // index, as in "row_price_0", and that index belongs to the file that was previewed.
  if (commit && file.staged()) {
    importfix::ApplyCorrections(
        parsed, [&](std::string_view k) { return form.get(k); }, t, parsed_in.Decimals, row_errors);
  }

  catalog::CatalogRepo repo;
  importcommit::StatusPassInput sin{&t, locale, !commit, &row_errors};
  // A commit goes through this pass anew in place of relying on its preview, so an SKU taken in
  // the meantime makes the row skipped.
  importcommit::RowViews rows = importcommit::StatusPass(ctx, *deps.Db, repo, parsed, sin);

  std::string new_staged_id;
  if (!commit) {
    if (!staged_id.empty()) importstage::discardStagedCatalogUploadFor(staged_id, "");
    // Staging has to start from the first byte. A failure is only logged: the preview is still
    // shown, but with no staged id.
    if (auto st = up.Seek(0); !st) {
      logging::L().Warnf("[import] stage preview upload: {}", st.error());
    } else if (auto id = received ? importstage::stageCatalogUploadFileFor(*received, up, "")
                                  : importstage::stageCatalogUploadFor(up, "");
               !id) {
      logging::L().Warnf("[import] stage preview upload: {}", id.error());
    } else {
      new_staged_id = *id;
    }
  }

  std::optional<importcommit::CommitSummary> summary;
  if (commit) {
    importcommit::CommitInput cin;
    cin.T = &t;
    cin.Locale = locale;
    cin.ActorID = auth::UserID(r);
    cin.FromStage = file.staged();
    cin.Form = [&](std::string_view k) { return form.get(k); };
    // A stock location that cannot be resolved does not stop the import here; the error travels on
    // in the input.
    auto location = pos::ResolveStockLocationID(ctx, *deps.Db, tillRegisterIDBestEffort(ctx, deps));
    if (location) {
      cin.LocationID = *location;
    } else {
      cin.LocationErr = location.error();
    }
    const iconmatch::IconMatcher icons = ShopIconMatcher(ctx, deps.Settings.get());
    cin.Icons = &icons;
    cin.Format = parsed.Format;
    cin.Currency = parsed_in.Code;
    cin.CurrencyConfirmedThisImport = confirmed_now;
    // A commit that gets this far always holds a reservation, so the dereference is valid.
    summary = importcommit::CommitRows(ctx, *deps.Db, rows, cin, commitHooks(deps, sale, locale, &*reservation));
    const std::string tables[] = {"admin", "stock"};
    deps.NudgeLink(tables);
  }

  FragmentInput fin;
  fin.T = &t;
  fin.Locale = locale;
  fin.Preview = !commit;
  fin.CurrencyConfirmed = confirmed;
  const std::string code = l10n::ActiveCurrency().Code;
  fin.CurrencyCode = code;
  fin.Format = parsed.Format;
  fin.Sheet = sheet;
  fin.StagedID = new_staged_id;
  fin.ItemNumbersAsBarcodes = item_numbers;
  // A file with headings and no rows is not told this.
  fin.NoPriceColumn = !commit && !parsed.PriceColumn && !parsed.Items.empty();
  // Rows that give no stock make items that keep no count: the whole file
  // for want of a stock column, or the rows whose stock cell is blank.
  const auto no_stock = std::count_if(rows.begin(), rows.end(), [&](const importcommit::RowView& row) {
    // Skipped rows make no items, so they do not count.
    return !row.Skipped && importcommit::UntrackedForWantOfStock(*row.Item);
  });
  // This notice and the next exclude each other, as one needs the stock column to be missing and
  // the other needs it there.
  fin.NoStockColumn = !commit && !parsed.StockColumn && no_stock > 0;
  fin.BlankStockCells = !commit && parsed.StockColumn ? no_stock : 0;
  fin.Summary = summary ? &*summary : nullptr;
  fin.InItemsShell = form.get("in_items_shell") == "1";
  const std::string body = RenderImportFragment(fin, rows);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Rows that were skipped or failed do not change the status; the fragment reports them.
  w.WriteHeader(200);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// The route itself asks only for a signed-in user; the "import_export" right is checked inside the
// handler.
void registerUploadRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  router.Handle("POST /api/import", bindDeps(deps, sale, handleImport), auth::kSignedInRoute);
}

}  // namespace cv::pages::importscreens
