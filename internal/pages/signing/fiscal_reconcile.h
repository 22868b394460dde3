#pragma once
// The fiscal reconcile sweep: a sale stored unsigned because the signing back
// end did not answer in time may still have been signed after the till
// stopped waiting. Every 5 minutes the sweep asks the signer about such sales
// of the last 48 hours and keeps a signature it reports once it is shown to
// belong to the sale ("fiscal_signing_reconciled"). It never signs and never
// withdraws a declaration: the receipt keeps its notice.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::tasks {
class Group;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::signing {

struct fiscalTSEEvidence;

// Starts the sweep: a first pass a minute after start, then one every 5
// minutes. The signer is sale's; deps and sale outlive the sweep.
void StartFiscalSignReconcileSweep(const Context& ctx, const Deps& deps, const SaleServices& sale, tasks::Group& wg);

// One pass over the candidates, oldest first; nothing without a signer on
// sale that subscribes to "fiscal.sign.reconcile.ask".
void fiscalSignReconcileTick(const Context& ctx, const Deps& deps, const SaleServices& sale);

struct reconcileGapResult {
  bool end_pass = false;  // the ask ran out of its time: the rest waits for the next pass
  std::optional<Error> err;
};
// Asks about one sale and keeps what the signer confirms.
reconcileGapResult reconcileFiscalSignGap(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                          std::string_view sale_id, std::string_view failed_at);

struct reconcileCheck {
  std::string tier;  // "exact" or "window"
  bool accepted = false;
};
// Whether the reported signature belongs to the sale: the same transaction
// as its kept start ("exact"), or without a kept start, every time the
// evidence carries within 600 s of the declaration ("window").
reconcileCheck fiscalSignReconcileCheck(std::string_view kept_tx, std::string_view failed_at,
                                        std::string_view answer_tx, const std::optional<fiscalTSEEvidence>& e);

}  // namespace cv::pages::signing
