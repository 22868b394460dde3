#pragma once
// The catalogue screens: the catalogue page (item cards with search, a
// category filter and the gap filter, and the item editor dialog) and the
// editor's writes, which answer out-of-band card fragments so the grid is
// updated card by card. A following till sends the writes to its main till.
// Every route needs "catalog_management"; none offers a manager's PIN.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalogtypes/catalogtypes.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::catalog {
class CatalogRepo;
}
namespace cv::db {
class Querier;
}
namespace cv::lookup {
class Client;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// "/catalog", "/api/catalog/item", "/api/catalog/item/update", "/api/catalog/item/deactivate".
void registerCatalog(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                     const SaleServices& sale);

// The editor's form (already parsed) as an item record; on an error the
// record is left empty and the error's text is the operator's message.
Status parseItemInput(http::Request& r, catalogtypes::ItemInput& out);
// The categories, brands and tax codes named must exist; the colour must be one of the eight.
Status validateLookups(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q,
                       const catalogtypes::ItemInput& item);
// The gap filter's bits (1 barcode, 2 photo, 4 price, 8 category) from the
// query text; 0 (no filter) for anything but 1 to 15.
int missingMask(std::string_view text);

// The method (POST only, else a plain 405), "catalog_management" (else 403),
// the main till (which may have answered) and the form: true when the write
// goes on here.
bool admitCatalogWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps);

// "EAN13" when the form ticks "forcePlainBarcode" and the code is a 13-digit
// GS1 code with a valid check digit: the store then keeps it as a plain
// product code even where a price- or weight-embedding type would match.
// Otherwise empty, and the enabled types decide.
std::string plainBarcodeTypeFor(http::Request& r, std::string_view code);

// The open product databases at their public addresses, or at those the
// environment's "CV_PRODUCT_DB_URLS" names (comma-separated base URLs in the
// order asked; an empty entry keeps that one's public address). Made once.
std::shared_ptr<const lookup::Client> configuredProductLookup();

// The product look-up's picture as the item's photo, recorded on the item.
Status saveLookupPhoto(const Context& ctx, const lookup::Client& client, const Deps& deps, const std::string& item_id,
                       std::string_view url);

// The editor's writes ("/api/catalog/item", "/update", "/deactivate"); a new
// item's looked-up picture comes through the client.
void registerCatalogWrites(auth::Router& router, const Deps& deps, std::shared_ptr<const lookup::Client> client);
// The look-up and barcode routes: "GET /api/catalog/lookup",
// "/api/catalog/barcode" and "POST /api/catalog/barcode/delete".
void registerCatalogBarcodes(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                             std::shared_ptr<const lookup::Client> client);

// A refused item or variant save: the name rule's and the taken SKU's own
// texts, else the error's message key (default "catalog.error.invalid_request").
void skuAwareError(http::ResponseWriter& w, http::Request& r, int status, const Error& err);

// Writes the item's card fragments into the answer: appended (insert),
// replaced or removed, with the grid's empty-state card removed or put back.
// A failure is logged; the answer's status stays as it is.
void writeRowOOB(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::string& item_id,
                 bool insert);

}  // namespace cv::pages::catalogscreens
