#pragma once
// Kitchen tickets of a stored sale: one per kitchen station with a printer
// that receives a line, and one for the lines that reach no station, to the
// shop's kitchen printer ("printer.kitchen_addr"). After every sale they go
// out in the background, only the quantities the kitchen has not had yet;
// staff print them again, for every station or one, through the kitchen
// screens' "POST /api/print/kitchen". A failure is audited and stamps the
// sale, which the order screens show; a complete print clears the stamp.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/print/kitchen_ticket.h"
#include "internal/print/printer_config.h"

namespace cv {
class Context;
}
namespace cv::pos {
struct BasketLine;
}
namespace cv::sales {
struct SaleDetailLine;
struct SaleDetail;
}  // namespace cv::sales

namespace cv::pages {
struct Deps;
}

namespace cv::pages::papers {

// Which lines of a sale print, and with what quantity: given the line's
// position in the sale and the line, the line to print, or nullopt to
// leave it out.
using kitchenLineFilter =
    std::function<std::optional<sales::SaleDetailLine>(size_t position, const sales::SaleDetailLine& line)>;

// The quantities of the basket, as it stood at tender, that the kitchen has
// not had yet; no filter when no line was sent before.
kitchenLineFilter kitchenDeltaFilter(const std::vector<pos::BasketLine>& lines);

// One ticket to send.
struct kitchenTarget {
  std::string station;  // the station's name, "KITCHEN" for the fallback ticket
  bool isDefault = false;
  std::string address;
  std::vector<print::KitchenItem> items;
  std::vector<size_t> lines;  // the positions, in the lines the tickets were made of, of its items
  std::string rendered;
};

// What heads every ticket of an order.
struct kitchenTicketHead {
  std::string DisplayNo;  // the number the kitchen calls
  std::string OrderType;
  std::string TableLabel;
  std::string CreatedAt;  // as stored; printed in the shop's clock
};

struct kitchenSendFailure {
  std::string Station;
  Error Err;
};

struct kitchenPrintResult {
  int targets = 0;
  std::vector<kitchenSendFailure> failures;
};

// The sale's tickets, rendered; station_id (when not empty) keeps that
// station's ticket alone.
Result<std::vector<kitchenTarget>> buildKitchenTargets(const Context& ctx, const Deps& deps,
                                                       std::string_view receipt_no, std::string_view station_id,
                                                       const kitchenLineFilter& filter);
// The tickets of an order's lines, rendered, routed by station as every
// sale's are: one per printing station that receives a line, and one to the
// shop's kitchen printer for the lines no printing station takes (those of a
// display-only station among them). Without a kitchen printer those lines
// print nowhere, which is the shop's choice and no failure.
Result<std::vector<kitchenTarget>> kitchenTargetsFor(const Context& ctx, const Deps& deps, const kitchenTicketHead& head,
                                                     const std::vector<sales::SaleDetailLine>& lines,
                                                     std::string_view station_id);
// Sends every target at once, 15 s each, whatever becomes of the caller's
// context; one status per target, in their order.
std::vector<Status> sendKitchenTargets(const std::vector<kitchenTarget>& targets);
// Builds the tickets and sends them all at once, 15 s each; an error means
// none was sent. Each failed ticket is audited "kitchen_print_failed".
Result<kitchenPrintResult> printKitchenFiltered(const Context& ctx, const Deps& deps, std::string_view receipt_no,
                                                std::string_view actor_id, std::string_view station_id,
                                                const kitchenLineFilter& filter);
// Whether kitchen printing is set up at all: a kitchen printer, or an
// enabled station that prints to an address.
Result<bool> kitchenPrintingEnabledChecked(const Context& ctx, const Deps& deps);
// The same with the printer's settings already read.
Result<bool> kitchenPrintingEnabledChecked(const Context& ctx, const Deps& deps, const print::ConfigRead& printer);
// Prints the sale's tickets in the background, counted in the deps' async work.
void printKitchenAsync(const Deps& deps, std::string receipt_no, std::string actor_id, kitchenLineFilter filter);
// The same with the printer's settings already read for this sale.
void printKitchenAsync(const Deps& deps, std::string receipt_no, std::string actor_id, kitchenLineFilter filter,
                       const print::ConfigRead& printer);
// Stamps the sale's kitchen print failure with now, or clears it, under a
// time limit of its own; a failure to write is ignored (the print's outcome
// is already in the audit log).
void markKitchenPrintFailed(const Deps& deps, std::string_view receipt_no, bool failed);

// The message of key for a ticket: its English text where the printer's
// single-byte character set cannot print the translation.
std::string kitchenTicketText(std::string_view locale, std::string_view charset, std::string_view key);
std::string kitchenOrderTypeLabel(std::string_view locale, std::string_view charset, std::string_view order_type);
std::string kitchenLineModeLabel(std::string_view locale, std::string_view charset, std::string_view sale_order_type,
                                 std::string_view line_order_type);

}  // namespace cv::pages::papers
