/*
 * Takes in web shop orders the cloud delivers and prepares the guest tables for the check-in. An
 * order first gets the fields decided on this till, then goes to the repository, whose result
 * drives the rest: a duplicate ends there, anything else leads to warnings, stock events and one
 * nudge to the other tills, in that order. The guest tables are read in one go and their labels
 * cut to size. No state is kept between calls.
 */
#include "internal/pages/channelorders/cloud_directives.h"

#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/sale_events.h"
#include "internal/pages/deps.h"

namespace cv::pages::channelorders {

namespace co = ::cv::channelorders;

Result<std::string> cloudApplyChannelOrder(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                           co::ChannelOrderInput in) {
  in.ActorID = "system";
  // Set before Apply so that the flag is stored with the order; whatever the caller had put there
  // is overwritten.
  in.CurrencyMismatch = in.Currency != l10n::ActiveCurrency().Code;
  // Lines with no stored location and no stock anywhere active fall back to
  // the active location whose name sorts first.
  auto locations = catalog::CatalogRepo().ReadLookup(ctx, *deps.Db, catalog::LookupTable::kStockLocations);
  if (!locations) return Fail(locations.error());
  // Checked before front(), which must not be called on an empty list, and before Apply, so
  // nothing is recorded.
  if (locations->empty()) return Fail(Error("no stock location configured"));
  in.LocationID = locations->front().ID;

  auto res = co::ChannelOrdersRepo().Apply(ctx, *deps.Db, in);
  if (!res) return Fail(res.error());
  // Leaving here keeps a repeated delivery from logging, publishing or nudging a second time.
  if (res->Duplicate) return fmt::format("channel order {} revision {} already applied", in.OrderNumber, in.Revision);

  auto& log = logging::L();
  if (in.TotalMismatch) {
    log.Warnf("channel order {} ({}): the total does not match its lines; recorded as received", in.OrderNumber,
              in.PluginKey);
  }
  if (in.CurrencyMismatch) {
    log.Warnf("channel order {} ({}): currency {} differs from the shop currency; recorded as received",
              in.OrderNumber, in.PluginKey, in.Currency);
  }
  for (const std::string& line : res->Unmatched) {
    log.Warnf("channel order {} ({}): line {} matches no item here; recorded without moving stock", in.OrderNumber,
              in.PluginKey, line);
  }
  for (const co::ChannelNegativeStock& n : res->NegativeStock) {
    // An item without a SKU is named by its name and id, as in "Mug (item mug)".
    std::string what = n.SKU.empty() ? fmt::format("{} (item {})", n.Name, n.ItemID) : n.SKU;
    log.Warnf("channel order {} ({}): stock for {} is now negative ({})", in.OrderNumber, in.PluginKey, what,
              n.OnHand);
  }

  // One time for all movements of the revision.
  const Time now = clock::Now();
  for (const co::ChannelStockMove& m : res->Moves) {
    if (m.Delta == 0) continue;
    checkout::publishStockAdjusted(ctx, sale,
                                   {.ItemID = m.ItemID,
                                    .VariantID = m.VariantID,
                                    .SKU = m.SKU,
                                    .DeltaQty = static_cast<double>(m.Delta),
                                    .Reason = m.Return ? "refund" : "sale",
                                    .Location = m.LocationID,
                                    .AdjustedAt = now});
  }
  // Sent once per recorded revision, even when no movement was published.
  const std::string stock[] = {"stock"};
  deps.NudgeLink(stock);
  return fmt::format("channel order {} recorded (revision {})", in.OrderNumber, in.Revision);
}

std::string clipGuestTableLabel(std::string_view label) {
  std::string_view s = TrimSpace(label);
  constexpr size_t kMax = 64;
  if (s.size() <= kMax) return std::string(s);
  // Reading s[cut] is in range because s is longer than 64 bytes here. With 62 letters and a
  // three-byte euro sign, bytes 64 and 63 are continuations, so cut goes back to 62 and the whole
  // sign is dropped.
  size_t cut = kMax;
  // A byte 10xxxxxx continues the character before it: cut before that character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

GuestTablesReport remoteGuestTablesReport(const Context& ctx, const Deps& deps) {
  auto tables = tables::TablesRepo().GuestTables(ctx, *deps.Db, 500);
  if (!tables) {
    logging::L().Warnf("cloudsync: guest tables not reported this check-in: {}", tables.error());
    // Ok stays false, which sets a failed read apart from a till without tables.
    return {};
  }
  GuestTablesReport out{.Ok = true};
  out.Tables = std::move(*tables);
  for (tables::GuestTable& t : out.Tables) t.Label = clipGuestTableLabel(t.Label);
  return out;
}

}  // namespace cv::pages::channelorders
