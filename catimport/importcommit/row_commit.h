#pragma once
// The commit of a catalogue file: every row the status pass left in becomes
// an item, each in a transaction of its own with its reorder level and
// opening stock; departments, categories and tax codes are found or created
// first (once per request) and stay when a row fails later; the placeholder
// icon and the barcode join the row's transaction in savepoints of their own,
// the photo follows its commit, and each of them only adds a note when it
// fails. After the rows: the takeaway rates go to the tax plug-in's setting,
// the seeded gift-voucher item is retired when the file brought its own, and
// one audit row records the whole import. An import is never undone as a
// whole. One call owns its state; the caller keeps the commit reservation of
// the file's content for the duration.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catimport/importcommit/row_status.h"
#include "catimport/importpreview/translator.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}
namespace cv::imaging {
struct Image;
}
namespace cv::iconmatch {
class IconMatcher;
}

namespace cv::importcommit {

// An opening stock carried into the books.
struct StockAdded {
  std::string ItemID;
  std::string SKU;
  std::string LocationID;
  double Quantity = 0;
};

// What the commit needs of the layers above it.
struct CommitHooks {
  // Stores the image as the item's photo and records it; required.
  std::function<Status(const Context&, std::string_view item_id, const imaging::Image&)> StorePhoto;
  // The operator's note for a barcode that could not be added.
  std::function<std::string(const Context&, const Error&)> BarcodeNote;
  // Announces a carried opening stock ("stock.adjusted").
  std::function<void(const Context&, const StockAdded&)> StockAdjusted;
  // Whether a live basket of this till holds the item; absent: none does.
  std::function<bool(std::string_view item_id)> InLiveBasket;
  // Keeps the commit reservation; false once it lapsed, which stops the commit.
  std::function<bool()> RefreshReservation;
};

struct CommitInput {
  const importpreview::Translator* T = nullptr;
  std::string_view Locale;
  std::string ActorID;
  // The file came from the preview's staged copy: the edited SKUs apply.
  bool FromStage = false;
  // A form value by name ("" when absent).
  std::function<std::string(std::string_view)> Form;
  // The stock location, or why it could not be resolved.
  std::string LocationID;
  std::optional<Error> LocationErr;
  const iconmatch::IconMatcher* Icons = nullptr;
  // For the audit row.
  std::string Format;
  std::string Currency;
  bool CurrencyConfirmedThisImport = false;
};

struct CommitSummary {
  int64_t Created = 0;
  int64_t Warned = 0;
  int64_t Failed = 0;
  int64_t GiftVouchers = 0;
  int64_t TaxCodesCreated = 0;
  int64_t TakeawaySet = 0;
  bool OverridesNotSaved = false;
  bool PluginDisabled = false;
  std::string SeededRemovedID;
  std::string SeededRemovedName;
  bool Stopped = false;        // the reservation lapsed, or the server stopped, before every row was written
  bool ServerStopped = false;  // the server stopped
};

CommitSummary CommitRows(const Context& ctx, db::DB& db, RowViews& rows, const CommitInput& in,
                         const CommitHooks& hooks);

// Whether the item an imported row creates keeps no stock count: the row says
// so, it is a gift voucher, or the row gives no stock (the file has no stock
// column, or the row's cell is blank) and says nothing of keeping it either
// way, so a cashier can sell it at once.
bool ImportedItemUntracked(const importparse::ImportItem& it);
// The last of those alone: the row's item keeps no stock count only because
// the row gives no stock.
bool UntrackedForWantOfStock(const importparse::ImportItem& it);

// The seeded gift-voucher item retired when it is unchanged, another active
// gift-voucher item exists and neither a live basket nor a held sale holds
// it; id and name of the retired item, both empty otherwise. Failures are
// logged.
std::pair<std::string, std::string> retireSeededGiftVoucherItem(const Context& ctx, db::DB& db,
                                                                 const std::function<bool(std::string_view)>& in_basket);

}  // namespace cv::importcommit
