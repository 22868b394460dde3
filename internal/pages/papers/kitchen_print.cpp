/*
 * Turns a stored sale into kitchen tickets, one per printing station plus one for lines no station
 * prints, and sends them to the printers in parallel. Data runs from the sale's lines through an
 * optional filter to groups by station, then to rendered tickets, then to one status per ticket.
 * Failed sends are audited with their station and do not stop the others. The asynchronous entry
 * runs the same path in a background task and stores the overall outcome on the order, while
 * building targets and printing can also be called directly.
 */
#include "internal/pages/papers/kitchen_print.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/kitchen/station_repo.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/hold.h"
#include "internal/print/charset.h"
#include "internal/print/printer_config.h"
#include "internal/print/transport.h"
#include "internal/sales/order_status_repo.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::pages::papers {

namespace {

// Besides bounding the send of a single ticket, this caps each settings read before the background
// task starts and the database work inside that task.
constexpr auto kKitchenSendLimit = std::chrono::seconds(15);
constexpr auto kKitchenRecordLimit = std::chrono::seconds(5);
// Names the default target in failure lists and audit rows. The paper itself carries a translated
// heading instead, chosen through isDefault.
constexpr std::string_view kFallbackStation = "KITCHEN";
const Error errNoKitchenPrinter("no kitchen printer configured");

std::string nowText() { return FormatRFC3339UTC(clock::Now()); }

// The match is exact and case-sensitive. For a name outside this list, kitchenTicketText returns
// the translation without testing whether it can be encoded.
bool singleByteCharset(std::string_view cs) {
  for (std::string_view s : {"ascii", "cp858", "win1250", "win1253", "win1254", "win1257"}) {
    if (cs == s) return true;
  }
  return false;
}

// A station whose address is only blanks does not count as printing, so its lines can still reach
// the default kitchen ticket.
bool prints(const kitchen::KitchenStation& s) {
  return (s.DestinationType == "printer" || s.DestinationType == "both") && !TrimSpace(s.PrinterAddress).empty();
}

// An audit row of the kitchen print, under a time of its own: the print's may be spent.
void auditKitchen(const Deps& deps, std::string_view actor_id, std::string_view receipt_no, std::string_view action,
                  const nlohmann::json& details) {
  // Auditing is best effort: without a database nothing is written, and a failed insert is only
  // logged, so the print outcome stays as it was.
  if (!deps.Db) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kKitchenRecordLimit);
  std::string at = nowText();
  if (auto st = audit::AuditRepo().InsertAudit(
          ctx, *deps.Db,
          {.ActorID = actor_id, .EntityType = "sale", .EntityID = receipt_no, .Action = action, .CreatedAt = at},
          details);
      !st)
    logging::L().Warnf("kitchen print {}: audit {}: {}", receipt_no, action, st.error());
  cancel();
}

// The indexes in picked must refer to this same lines vector, since they are used without a bounds
// check. Items come out in the order of picked.
std::vector<print::KitchenItem> kitchenItemsFor(std::string_view locale, const std::vector<sales::SaleDetailLine>& lines,
                                                const std::vector<size_t>& picked, std::string_view order_type,
                                                const print::Config& cfg) {
  std::vector<print::KitchenItem> out;
  out.reserve(picked.size());
  for (size_t i : picked) {
    const sales::SaleDetailLine& l = lines[i];
    out.push_back({.Qty = l10n::FormatQtyLatin(locale, l.Qty),
                   .Name = l.Name,
                   .Modifiers = l.Modifiers,
                   .Mode = kitchenLineModeLabel(locale, cfg.Charset, order_type, l.OrderType)});
  }
  return out;
}

// Needs t.items, t.station and t.isDefault already filled in. The result goes into t.rendered,
// which is what the printer is sent.
std::string renderTicket(std::string_view locale, const kitchenTarget& t, const kitchenTicketHead& head,
                         const print::Config& cfg) {
  std::string heading = t.isDefault ? kitchenTicketText(locale, cfg.Charset, "kitchen.ticket.station_default") : t.station;
  // The kitchen reads the shop's own clock; paper keeps ASCII digits.
  return print::RenderKitchenTicket(heading, head.DisplayNo,
                                    kitchenTicketText(locale, cfg.Charset, "kitchen.ticket.order_label"),
                                    kitchenOrderTypeLabel(locale, cfg.Charset, head.OrderType), head.TableLabel,
                                    l10n::FormatStoredDateTimeLatin(head.CreatedAt, locale), t.items, cfg.Charset);
}

// A lookup error is passed on as it is, while a lookup that succeeds with no transport becomes
// errNoKitchenPrinter, so the dereference below never meets a null.
Status sendKitchenTicket(const Context& ctx, const kitchenTarget& t) {
  auto transport = print::TransportForAddress(t.address);
  if (!transport) return Fail(transport.error());
  if (!*transport) return Fail(errNoKitchenPrinter);
  return (*transport)->Print(ctx, t.rendered);
}

}  // namespace

// Builds a filter that leaves only what the kitchen has not yet been sent. When no line was sent
// before, it returns an empty filter, which buildKitchenTargets takes as "print every line".
kitchenLineFilter kitchenDeltaFilter(const std::vector<pos::BasketLine>& lines) {
  bool any_sent = std::any_of(lines.begin(), lines.end(), [](const pos::BasketLine& l) { return l.KitchenSentQty > 0; });
  if (!any_sent) return nullptr;
  struct pending {
    std::string SKU;
    double Qty;
  };
  std::vector<pending> at;
  at.reserve(lines.size());
  // Lines with nothing pending are stored as well, because the filter finds its entry by position.
  // Skipping one would shift all the entries after it.
  for (const auto& l : lines) at.push_back({l.SKU, pos::KitchenPendingQty(l)});
  // The lambda owns its snapshot, so it can run in the background task after the basket has
  // changed or gone.
  return [at = std::move(at)](size_t i, const sales::SaleDetailLine& line) -> std::optional<sales::SaleDetailLine> {
    // Position and SKU must both agree before a quantity is reduced. If they do not, the line
    // prints in full, so a mismatch repeats food on paper rather than leaving it out.
    if (i >= at.size() || at[i].SKU != line.SKU) return line;
    if (at[i].Qty <= 0) return std::nullopt;
    sales::SaleDetailLine out = line;
    // Only the copy changes. A sale line of 3 with 1 pending prints as 1, and the stored sale
    // keeps its 3.
    out.Qty = at[i].Qty;
    return out;
  };
}

// Falls back to the English text when a single-byte charset cannot hold the translation, so the
// label stays readable on paper.
std::string kitchenTicketText(std::string_view locale, std::string_view charset, std::string_view key) {
  std::string text = l10n::T(locale, key).str();
  if (!singleByteCharset(charset) || textEncodable(text, charset)) return text;
  return l10n::T("en", key).str();
}

// An order type other than mixed or takeaway is returned unchanged, without translation or a
// charset check; an empty one gives an empty label.
std::string kitchenOrderTypeLabel(std::string_view locale, std::string_view charset, std::string_view order_type) {
  if (order_type.empty()) return {};
  if (order_type == "mixed") return kitchenTicketText(locale, charset, "basket.order_type.mixed");
  if (order_type == "takeaway") return kitchenTicketText(locale, charset, "basket.order_type.takeaway");
  return std::string(order_type);
}

// Lines are marked only on a mixed order, where they can differ. There, anything but takeaway is
// labelled dine-in, including an empty line type.
std::string kitchenLineModeLabel(std::string_view locale, std::string_view charset, std::string_view sale_order_type,
                                 std::string_view line_order_type) {
  if (sale_order_type != "mixed") return {};
  return kitchenTicketText(locale, charset,
                           line_order_type == "takeaway" ? "basket.order_type.takeaway" : "basket.order_type.dine_in");
}

// Groups lines into one rendered target per station. A line whose item has two printing stations
// appears on both tickets. With a station_id, only that station's ticket is built and the default
// one is left out. An empty result is a success, meaning there is nothing to print.
Result<std::vector<kitchenTarget>> kitchenTargetsFor(const Context& ctx, const Deps& deps, const kitchenTicketHead& head,
                                                     const std::vector<sales::SaleDetailLine>& lines,
                                                     std::string_view station_id) {
  if (!deps.Db) return Fail(Error("kitchen print: no database"));
  auto cfg = printerConfigChecked(ctx, printerConfigDeps(deps));
  if (cfg.err) return Fail(*cfg.err);
  std::vector<std::string> item_ids;
  for (const auto& l : lines) {
    // Lines without an item id cannot be matched to a station, so they end up among the fallback
    // lines.
    if (!l.ItemID.empty()) item_ids.push_back(l.ItemID);
  }
  auto stations = kitchen::StationRepo().ResolveKitchenStations(ctx, *deps.Db, item_ids);
  if (!stations) return Fail(stations.error());

  struct group {
    kitchen::KitchenStation station;
    std::vector<size_t> lines;
  };
  std::map<std::string, group> groups;  // by station id
  std::vector<size_t> fallback;
  for (size_t i = 0; i < lines.size(); ++i) {
    const sales::SaleDetailLine& l = lines[i];
    // Only paper counts: a line that only a kitchen display shows goes on
    // the kitchen printer's ticket too, so no line of an order is missed by
    // a kitchen that works from its tickets (an order waiting for its
    // payment is on no display yet).
    bool delivered = false;
    if (auto it = stations->find(l.ItemID); !l.ItemID.empty() && it != stations->end()) {
      for (const auto& st : it->second) {
        if (!prints(st)) continue;
        delivered = true;
        if (!station_id.empty() && st.ID != station_id) continue;
        // The first line for a station creates its group and later ones reuse it. As lines are
        // visited in order, each ticket keeps the order of the sale.
        auto& g = groups.try_emplace(st.ID, group{st, {}}).first->second;
        g.lines.push_back(i);
      }
    }
    if (!delivered && station_id.empty()) fallback.push_back(i);
  }
  std::vector<const group*> ordered;
  for (const auto& [id, g] : groups) ordered.push_back(&g);
  // The map is ordered by id, so tickets are re-sorted by station name, with the id settling equal
  // names. The pointers stay valid because groups is not changed after this.
  std::sort(ordered.begin(), ordered.end(), [](const group* a, const group* b) {
    return std::tie(a->station.Name, a->station.ID) < std::tie(b->station.Name, b->station.ID);
  });

  const std::string locale = shopLocale();
  std::vector<kitchenTarget> out;
  for (const group* g : ordered) {
    out.push_back({.station = g->station.Name,
                   .address = std::string(TrimSpace(g->station.PrinterAddress)),
                   .items = kitchenItemsFor(locale, lines, g->lines, head.OrderType, cfg.config),
                   .lines = g->lines});
  }
  // Without a kitchen printer the lines no station took have nowhere to go:
  // that is the shop's choice, not a failed print.
  if (!fallback.empty() && !TrimSpace(cfg.config.KitchenAddress).empty()) {
    out.push_back({.station = std::string(kFallbackStation),
                   .isDefault = true,
                   .address = std::string(TrimSpace(cfg.config.KitchenAddress)),
                   .items = kitchenItemsFor(locale, lines, fallback, head.OrderType, cfg.config),
                   .lines = fallback});
  }
  for (auto& t : out) t.rendered = renderTicket(locale, t, head, cfg.config);
  return out;
}

// Loads the sale, applies the filter and hands the remaining lines on. If the filter drops them
// all, the result is an empty list of targets, not an error.
Result<std::vector<kitchenTarget>> buildKitchenTargets(const Context& ctx, const Deps& deps,
                                                       std::string_view receipt_no, std::string_view station_id,
                                                       const kitchenLineFilter& filter) {
  if (!deps.Db) return Fail(Error("kitchen print: no database"));
  auto sale = sales::SaleDetailRepo().GetSaleDetail(ctx, *deps.Db, receipt_no);
  if (!sale) return Fail(sale.error());
  if (!*sale) return Fail(Errorf("receipt {} not found", receipt_no));
  const sales::SaleDetail& s = **sale;
  std::vector<sales::SaleDetailLine> kept;
  for (size_t i = 0; i < s.Lines.size(); ++i) {
    if (!filter) {
      kept.push_back(s.Lines[i]);
    } else if (auto l = filter(i, s.Lines[i])) {
      kept.push_back(std::move(*l));
    }
  }
  kitchenTicketHead head{.DisplayNo = s.DisplayNo.empty() ? s.ReceiptNo : s.DisplayNo,
                         .OrderType = s.OrderType,
                         .TableLabel = s.TableLabel,
                         .CreatedAt = s.CreatedAt};
  return kitchenTargetsFor(ctx, deps, head, kept, station_id);
}

// Blocks until each send has ended and returns the statuses in the order of targets, so a caller
// can pair them by index.
std::vector<Status> sendKitchenTargets(const std::vector<kitchenTarget>& targets) {
  std::vector<Status> out(targets.size(), Ok());
  {
    // Each task writes its own slot; all are joined before the answer.
    std::vector<std::jthread> sends;
    sends.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      sends.emplace_back([&, i] {
        try {
          // Each send has its own full limit, independent of the caller's context, so a slow
          // printer does not use up the time of another.
          auto [send_ctx, cancel] = WithTimeout(Context::Background(), kKitchenSendLimit);
          out[i] = sendKitchenTicket(send_ctx, targets[i]);
          cancel();
        } catch (const std::exception& e) {
          // An exception that escaped the thread function would terminate the process, so it
          // becomes this target's failed status.
          logging::L().Errorf("pages.kitchenPrintTarget: {}", e.what());
          out[i] = Fail(Error(e.what()));
        }
      });
    }
  }
  return out;
}

// An error is returned only when the targets cannot be built. Printer failures are reported inside
// a successful result: with three stations and one unreachable, targets is 3 and failures has one
// entry.
Result<kitchenPrintResult> printKitchenFiltered(const Context& ctx, const Deps& deps, std::string_view receipt_no,
                                                std::string_view actor_id, std::string_view station_id,
                                                const kitchenLineFilter& filter) {
  auto targets = buildKitchenTargets(ctx, deps, receipt_no, station_id, filter);
  if (!targets) return Fail(targets.error());
  kitchenPrintResult out{.targets = static_cast<int>(targets->size())};
  std::vector<Status> sent = sendKitchenTargets(*targets);
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i]) continue;
    out.failures.push_back({(*targets)[i].station, sent[i].error()});
    auditKitchen(deps, actor_id, receipt_no, "kitchen_print_failed",
                 {{"error", sent[i].error().message()}, {"station", (*targets)[i].station}});
  }
  return out;
}

Result<bool> kitchenPrintingEnabledChecked(const Context& ctx, const Deps& deps) {
  return kitchenPrintingEnabledChecked(ctx, deps, printerConfigChecked(ctx, printerConfigDeps(deps)));
}

// The configured kitchen printer is checked first, since it alone settles the answer without a
// query. Otherwise at least one enabled printing station is needed, and a failed read is an error
// rather than a "no".
Result<bool> kitchenPrintingEnabledChecked(const Context& ctx, const Deps& deps, const print::ConfigRead& cfg) {
  if (cfg.err) return Fail(*cfg.err);
  if (!TrimSpace(cfg.config.KitchenAddress).empty()) return true;
  if (!deps.Db) return false;
  auto stations = kitchen::StationRepo().ListKitchenStations(ctx, *deps.Db);
  if (!stations) return Fail(stations.error());
  return std::any_of(stations->begin(), stations->end(),
                     [](const kitchen::KitchenStation& s) { return s.Enabled && prints(s); });
}

void markKitchenPrintFailed(const Deps& deps, std::string_view receipt_no, bool failed) {
  if (!deps.Db) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kKitchenRecordLimit);
  // The column holds the time of the failure, and an empty string clears it. A failed write is
  // only logged.
  if (auto st = sales::OrderStatusRepo().SetKitchenPrintFailed(ctx, *deps.Db, receipt_no, failed ? nowText() : ""); !st)
    logging::L().Warnf("kitchen print {}: note the outcome: {}", receipt_no, st.error());
  cancel();
}

// Reads the printer settings on the calling thread before handing over; a caller that already
// holds them can use the other overload and spare this read.
void printKitchenAsync(const Deps& deps, std::string receipt_no, std::string actor_id, kitchenLineFilter filter) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kKitchenSendLimit);
  const print::ConfigRead read = printerConfigChecked(ctx, printerConfigDeps(deps));
  cancel();
  printKitchenAsync(deps, std::move(receipt_no), std::move(actor_id), std::move(filter), read);
}

void printKitchenAsync(const Deps& deps, std::string receipt_no, std::string actor_id, kitchenLineFilter filter,
                       const print::ConfigRead& printer) {
  // A shop that prints no kitchen tickets is known as such from its settings
  // at once, with no task to start; a read that fails leaves it to the task,
  // which records the failure.
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kKitchenSendLimit);
    auto enabled = kitchenPrintingEnabledChecked(ctx, deps, printer);
    cancel();
    // Only a definite "no" ends here. An error falls through, so that the task can record it
    // against the receipt.
    if (enabled && !*enabled) return;
  }
  // The strings and the filter move into the task, but deps is held by reference and must outlive
  // it.
  deps.AsyncWork.Go("pages.kitchenPrintAsync", [&deps, receipt_no = std::move(receipt_no),
                                                actor_id = std::move(actor_id), filter = std::move(filter)] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kKitchenSendLimit);
    // Calls cancel on every way out of the task, including the early returns and an exception.
    struct ender {
      CancelFunc& c;
      ~ender() { c(); }
    } end{cancel};
    // For failures that stop the whole print before any ticket is sent; the audit row therefore
    // names no station, unlike those from printKitchenFiltered.
    auto fail = [&](std::string error) {
      auditKitchen(deps, actor_id, receipt_no, "kitchen_print_failed", {{"error", std::move(error)}});
      markKitchenPrintFailed(deps, receipt_no, true);
    };
    // Settings are read afresh inside the task, so a failed earlier read gets a second chance and
    // only a repeated failure is recorded.
    auto enabled = kitchenPrintingEnabledChecked(ctx, deps);
    if (!enabled) return fail("kitchen settings read failed: " + enabled.error().message());
    if (!*enabled) return;
    auto printed = printKitchenFiltered(ctx, deps, receipt_no, actor_id, "", filter);
    if (!printed) return fail(printed.error().message());
    // With no ticket to send, an earlier failure mark is left as it was, since nothing was printed
    // that could clear it.
    if (printed->targets == 0) return;
    // One failed station is enough to mark the order, and a print in which all targets succeed
    // clears an earlier mark.
    markKitchenPrintFailed(deps, receipt_no, !printed->failures.empty());
  });
}

}  // namespace cv::pages::papers
