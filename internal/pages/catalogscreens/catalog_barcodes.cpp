// The item editor's product look-up, the picture it brings, and the barcode
// writes of the variants panel.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/barcodes.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/itemimages/itemimages.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/lookup/lookup.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/catalogedit/barcode_conflict.h"
#include "internal/pages/catalogscreens/catalog_guards.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/catalogscreens/catalog_variants.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/pages/route_bind.h"
#include "platform/http/http.h"

namespace cv::pages::catalogscreens {

namespace {

// Both keys are present in every answer: an empty error becomes JSON null, and failures pass null
// as data. A caller can therefore test "error" without first checking that it exists.
void catalogJSON(http::ResponseWriter& w, int status, nlohmann::json data, std::string_view error) {
  writeJSON(w, status,
            {{"data", std::move(data)}, {"error", error.empty() ? nlohmann::json() : nlohmann::json(error)}});
}

// The order is permission, format, look-up, audit, answer. A malformed code returns before the
// audit and leaves no row, while a miss and an outage are both recorded with "found" false.
void lookupProduct(http::ResponseWriter& w, http::Request& r, const Deps& deps, const lookup::Client& client) {
  if (!requireCatalogManager(deps, w, r)) return;
  const Context& ctx = r.context();
  std::string code(TrimSpace(r.query().Get("barcode")));
  if (!lookup::ValidBarcode(code)) return catalogJSON(w, 400, nullptr, "barcode must be 6-14 digits");

  // The error case must not touch the product, so the source falls back to an empty string when
  // nothing was found.
  auto got = client.Lookup(ctx, code);
  nlohmann::json details = {{"found", got.has_value()}, {"source", got ? got->Source : std::string()}};
  // The look-up answers whether or not its trace could be kept.
  if (auto st = writeAudit(ctx, *deps.Db, getSessionUserID(r), "", "catalog", code, "barcode_lookup", details); !st)
    logging::L().Warnf("audit barcode_lookup: {}", st.error());
  if (!got) {
    // A miss is an ordinary result and answers 404 without a log line. Any other error counts as
    // the databases being out of reach: it is logged and answers 502.
    if (Is(got.error(), lookup::ErrBarcodeNotFound)) {
      return catalogJSON(w, 404, nullptr, "barcode not found in product databases");
    }
    logging::L().Warnf("[catalog] product look-up for {}: {}", code, got.error());
    return catalogJSON(w, 502, nullptr, "product databases unreachable");
  }
  catalogJSON(w, 200,
              {{"barcode", got->Barcode},
               {"name", got->Name},
               {"brand", got->Brand},
               {"quantity", got->Quantity},
               {"description", got->Description},
               {"image_url", got->ImageURL},
               {"source", got->Source}},
              "");
}

// The answer of both barcode writes: the panel the operator works in, else
// the card of the item concerned, else nothing.
void answerBarcodeWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins,
                        const std::string& item_id) {
  // A blank or missing panelItem means the write did not come from the variants panel. When it is
  // given it wins over the item's card.
  std::string panel(TrimSpace(r.form().Get("panelItem")));
  if (!panel.empty()) return renderVariantsPanel(w, r, deps, plugins, panel, true);
  if (!item_id.empty()) return writeRowOOB(w, r, deps, item_id, false);
  w.WriteHeader(200);
}

void attachBarcode(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitCatalogWrite(w, r, deps)) return;
  const Context& ctx = r.context();
  std::string code(TrimSpace(r.form().Get("barcode")));
  std::string item_id(TrimSpace(r.form().Get("itemId")));
  std::string variant_id(TrimSpace(r.form().Get("variantId")));
  // The field may be missing or have no values, so both are checked before the first one is read.
  // "1" and "on" in any letter case count as ticked; "true" does not.
  const auto* primary = r.form().All("isPrimary");
  const bool is_primary = primary && !primary->empty() && (primary->front() == "1" || EqualFoldASCII(primary->front(), "on"));
  if (code.empty()) return http::PlainError(w, "barcode required", 400);

  // The variant wins when both ids are posted, so the code gets one owner. The posted item id is
  // still kept in item_id for choosing the card to redraw.
  catalogtypes::BarcodeInput in{.Barcode = code,
                                .ItemID = variant_id.empty() ? item_id : std::string(),
                                .VariantID = variant_id,
                                .BarcodeType = plainBarcodeTypeFor(r, code),
                                .IsPrimary = is_primary};
  // The storage failure is tested first, because the last branch words whatever is left as a
  // conflict about the code. A wrong EAN-13 check digit has its own text in between.
  if (auto st = catalog::BarcodeRepo(*deps.Db).AddBarcode(ctx, *deps.Db, in); !st) {
    if (answerIfNoSpace(w, r, st.error(), "catalog")) return;
    std::string locale = l10n::RequestLocale(r);
    if (Is(st.error(), catalog::ErrInvalidEAN13)) {
      return http::PlainError(w, l10n::T(locale, "catalog.error.invalid_ean13").str(), 400);
    }
    catalog::CatalogRepo repo;
    return http::PlainError(w, catalogedit::FriendlyBarcodeConflict(ctx, repo, *deps.Db, locale, st.error()), 400);
  }

  // With only a variant posted, its item is resolved for the card. The code is stored by now, so a
  // failure here is logged and the answer is just a 200 without a card.
  if (item_id.empty() && !variant_id.empty()) {
    auto owner = catalog::CatalogRepo().ItemIDForVariant(ctx, *deps.Db, variant_id);
    if (!owner) {
      logging::L().Warnf("[catalog] resolve item for variant {}: {}", variant_id, owner.error());
    } else if (*owner) {
      // The result wraps an optional: the first star passes the error layer, the second takes the
      // id, which is absent when no item was found.
      item_id = **owner;
    }
  }
  answerBarcodeWrite(w, r, deps, plugins, item_id);
}

void deleteBarcode(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitCatalogWrite(w, r, deps)) return;
  const Context& ctx = r.context();
  std::string code(TrimSpace(r.form().Get("barcode")));
  if (code.empty()) return http::PlainError(w, "barcode required", 400);

  catalog::BarcodeRepo barcodes(*deps.Db);
  std::string item_id;
  // Looked up before the code goes, so the card can still be refreshed.
  if (auto owner = barcodes.ItemIDForBarcode(ctx, *deps.Db, code); !owner) {
    // Not knowing the owner does not stop the delete; item_id stays empty and only the redrawn
    // card is lost.
    logging::L().Warnf("[catalog] resolve item for barcode {}: {}", code, owner.error());
  } else if (*owner) {
    item_id = **owner;
  }
  if (auto st = barcodes.DeleteBarcode(ctx, *deps.Db, code); !st) {
    return LogAndLocalizedError(w, r, 400, "catalog.error.invalid_request", "catalog", st.error());
  }
  answerBarcodeWrite(w, r, deps, plugins, item_id);
}

}  // namespace

// The client is built on the first call and shared by later ones, so a change to the environment
// variable after that has no effect. Initialising a local static is thread-safe.
std::shared_ptr<const lookup::Client> configuredProductLookup() {
  static const std::shared_ptr<const lookup::Client> client = [] {
    lookup::ClientOptions opts;
    const char* env = std::getenv("CV_PRODUCT_DB_URLS");
    std::string_view rest = env ? env : "";
    // Entries replace the sources' base URLs by position, and a blank one keeps the default. With
    // "A/,,C" the first source gets A, the second stays as it is and the third gets C. Entries
    // beyond the number of sources are ignored.
    for (size_t i = 0; !rest.empty() && i < opts.Sources.size(); ++i) {
      size_t comma = rest.find(',');
      std::string_view url = TrimSpace(rest.substr(0, comma));
      while (url.ends_with('/')) url.remove_suffix(1);
      if (!url.empty()) opts.Sources[i].BaseURL = std::string(url);
      // The last entry has no comma, and npos + 1 wraps to 0, which would read the same entry
      // again for the next source; the empty view ends the loop instead.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return std::make_shared<const lookup::Client>(std::move(opts));
  }();
  return client;
}

Status saveLookupPhoto(const Context& ctx, const lookup::Client& client, const Deps& deps, const std::string& item_id,
                       std::string_view url) {
  // The image is saved before its address is recorded, so a picture that could not be fetched or
  // stored never gets a row pointing to it.
  if (auto st = lookup::saveLookupImage(ctx, client, item_id, url); !st) return st;
  return catalog::CatalogRepo().SetItemPhoto(ctx, *deps.Db, item_id, itemimages::ItemThumbURL(item_id));
}

void registerCatalogBarcodes(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                             std::shared_ptr<const lookup::Client> client) {
  // The handlers hold deps and plugins by reference, so both must outlive the router. The look-up
  // route shares ownership of the client and dereferences it unchecked, so it must not be null.
  auto bindP = [&deps, &plugins](auto h) { return bindDeps(deps, plugins, h); };
  router.Handle(
      "GET /api/catalog/lookup",
      [&deps, client = std::move(client)](http::ResponseWriter& w, http::Request& r) { lookupProduct(w, r, deps, *client); },
      auth::kSignedInRoute);
  // The routes themselves ask for kSignedInRoute; the narrower right to change the catalogue is
  // checked at the start of each handler, so a new handler here needs that check too.
  router.Handle("POST /api/catalog/barcode", bindP(attachBarcode), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/barcode/delete", bindP(deleteBarcode), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens
