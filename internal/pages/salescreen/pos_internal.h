#pragma once
// What the sale screen's route files share: the stores and handlers of the
// basket routes, the modifier picker, and the age and code checks. Shared
// with the tests of this package only.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/variants.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/form_values.h"
#include "internal/pos/basket.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::salescreen {

// The stores the basket routes share, built once over the database handle
// (the code resolution keeps its settings store over the same handle).
struct posStores;

// The route handlers, each given the shared dependencies and the stores.
void handleScan(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
// The identify plug-in's pick: its "sku" scanned as an item.
void handleIdentifyPick(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleRemove(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleLine(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleAgeCheck(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleDiscount(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleOrderType(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleTable(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleModifierPicker(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleScanWithModifiers(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
// The new-sale button: re-parks a resumed order, else clears the basket.
void handleReset(const Deps& deps, const SaleServices& sale, const posStores& stores, http::ResponseWriter& w,
                 http::Request& r);

// The quantity a scan or an option picker's add asks for, as the request
// writes it: a blank is one; digits in the screen's script with "." or ","
// (or a number as a program writes it, "1e3") are taken when the sale engine
// takes them (pos::ScanQty); anything else is refused with its code:
// "qty_invalid", "qty_too_fine" or "qty_out_of_range".
std::expected<double, std::string_view> askedScanQty(std::string_view text);
// The message key of such a refusal's code.
std::string_view scanQtyRefusalKey(std::string_view code);

// The localised toast of a pending tender the basket dropped, taken once
// (so it shows once); none without one.
std::optional<std::string> takeAbandonToast(const Deps& deps, std::string_view locale);

// Writes a partial template (file, name, data) into the sale screen's modal
// "#modifier-modal" and opens it; a render failure answers 500 with its text.
void writeIntoModal(http::ResponseWriter& w, http::Request& r, const std::string& file, const std::string& name,
                    tmpl::Value data);

// Writes the picker fragment for the item; only the sellable variants are offered.
void renderModifierPicker(http::ResponseWriter& w, http::Request& r, std::string_view item_id, std::string_view code,
                          std::string_view item_name, double qty, const std::vector<catalog::ModifierGroup>& groups,
                          const std::vector<catalog::VariantView>& variants);

// The lines writeBasketAfterAdd compares with, read before the add: none
// where the shop sells beyond stock, which is never warned of.
std::vector<pos::BasketLine> linesBeforeAdd(const Context& ctx, const Deps& deps);

// Writes the basket after lines were added: when what was added (more of an
// item than before holds) is short of stock while the shop refuses that,
// the basket warns of it, unless it already carries a toast.
void writeBasketAfterAdd(const Deps& deps, http::ResponseWriter& w, http::Request& r,
                         const std::vector<pos::BasketLine>& before, pos::Basket after);

}  // namespace cv::pages::salescreen
