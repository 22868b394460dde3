#pragma once
// The till's side of fiscal signing: the sale is announced to the shop's
// signer before any card is charged, asked to be signed just before it is
// stored, and what the signer said is kept with the stored sale (its
// signature and receipt evidence, or the declaration that it went through
// unsigned). The signer itself is a plug-in behind FiscalSigner, on the sale
// services; without one nothing is asked and nothing is recorded, as in a
// shop that signs nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/fiscal/device_evidence.h"
#include "internal/fiscal/records_repo.h"
#include "internal/pages/signing/fiscal_device_market.h"

namespace cv::db {
class Querier;
}
namespace cv::pos {
struct SaleInput;
struct SaleTotals;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::signing {


// The signing plug-in as the till reaches it. Safe from any thread.
class FiscalSigner {
 public:
  virtual ~FiscalSigner() = default;
  // Whether a plug-in subscribes to the event ("fiscal.sign.start", "fiscal.sign.ask").
  virtual bool Subscribed(std::string_view event) const = 0;
  // Why the signer is known to be unreachable for the event, from cached
  // reachability only (the cashier's offline switch given); none when it may
  // be reachable.
  virtual std::optional<std::string> KnownOffline(const Context& ctx, std::string_view event,
                                                  bool declared_offline) const = 0;
  struct Answer {
    bool answered = false;  // some plug-in gave a body
    std::string body;
  };
  // Puts the event to the plug-in; an error when the ask failed (the context's
  // own error when it ran out of time).
  virtual Result<Answer> Ask(const Context& ctx, std::string_view event, std::string_view payload) const = 0;
};

enum class fiscalSignOutcome : int {
  kNotAsked = 0,
  kApproved = 1,
  kNotThisTerminal = 2,
  kKnownOffline = 3,
  kBackendUnreachable = 4,
  kEntryFailed = 5,
  kCannotSign = 6,
};
// The outcomes after which a stored sale carries a signing gap.
bool isFailure(fiscalSignOutcome o);

struct fiscalTSEEvidence {
  int64_t TransactionNumber = 0;
  int64_t SignatureCounter = 0;
  std::string SerialNumber;
  std::string StartTime;
  std::string LogTime;
  std::string Signature;
  std::string SignatureAlgorithm;
};

// The signing device's evidence in a signer's answer (its "tse" object):
// none when the answer has none or it carries no signature.
std::optional<fiscalTSEEvidence> tseEvidenceFromAnswer(std::string_view answer);

struct fiscalReceiptEvidence {
  std::string QRPayload;
  std::vector<std::string> Lines;
  bool isEmpty() const { return QRPayload.empty() && Lines.empty(); }
};
// The limits a receipt can carry: a QR payload of at most 1024 bytes, at
// most 10 lines of at most 200 characters, valid UTF-8 without control
// characters. The first failure is the error.
Status validateReceiptEvidence(const fiscalReceiptEvidence& e);
Status checkReceiptText(std::string_view text);

struct fiscalSignResult {
  fiscalSignOutcome Outcome = fiscalSignOutcome::kNotAsked;
  std::string Reason;  // empty for not asked, approved and not this terminal
  std::optional<fiscalTSEEvidence> TSE;
  std::optional<fiscalReceiptEvidence> Receipt;
};

// The sign ask's payload for the sale at the given time, as JSON text
// (without the started transaction and the order). Its total, its sale
// discount, its charges and its bands are the engine's figures for the sale
// (priceForSigning): what the books store, so what is signed is what is kept.
std::string buildFiscalSignPayload(const pos::SaleInput& in, const pos::SaleTotals& priced, Time at);
// The figures CompleteSale will store for in (pos::PriceToStore, a variant
// line read without its item as CompleteSale reads it).
Result<pos::SaleTotals> priceForSigning(const Context& ctx, db::Querier& q, const pos::SaleInput& in);

// The signer of each is sale's; the database and the asynchronous work are deps'.
// Announces the sale to a subscribed signer from a background task counted in
// the asynchronous work of deps; returns at once. Gives the sale an id when it
// has none and a signer subscribes.
void dispatchFiscalSignStart(const Context& ctx, const Deps& deps, const SaleServices& sale, pos::SaleInput& in);
// Asks the signer to sign the sale, waiting at most 3 s. Gives the sale an id
// when it has none and a signer subscribes.
fiscalSignResult dispatchFiscalSignAsk(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                       pos::SaleInput& in);
// Announces a parked ("held") or counter ("counter") order to a subscribed
// signer from a background task, keeping the transaction it opens; returns
// at once.
void dispatchFiscalOrderStart(const Context& ctx, const Deps& deps, const SaleServices& sale,
                              std::string_view order_id, std::string_view order_kind, bool declared_offline);
// Tells a subscribed signer that the order was cancelled, naming the
// transaction its start opened; returns at once. The answer is not read.
void dispatchFiscalOrderCancel(const Context& ctx, const Deps& deps, const SaleServices& sale,
                               std::string_view order_id, bool declared_offline);
// The order a sale completes as the signer knows it: the parked order's id
// when its start was kept, else empty.
std::string fiscalOrderIDFor(const Context& ctx, const Deps& deps, const SaleServices& sale,
                             std::string_view held_id);
// One ask with the payload, turned into an outcome.
fiscalSignResult askFiscalSign(const Context& ctx, const FiscalSigner& signer, std::string_view payload);

// After a stored sale; none of these fails the sale. A storage failure is
// logged and audited "fiscal_evidence_persist_failed".
void recordFiscalTSEEvidence(const Context& ctx, const Deps& deps, std::string_view sale_id, std::string_view actor,
                             const std::optional<fiscalTSEEvidence>& e);
void recordFiscalReceiptEvidence(const Context& ctx, const Deps& deps, std::string_view sale_id,
                                 std::string_view actor, const std::optional<fiscalReceiptEvidence>& e);
// The audit row of a sale stored without a signature: "unsigned_fiscal_cannot_sign"
// for the signer's refusal, else "unsigned_fiscal_signing" with its outcome.
void declareUnsignedFiscalSale(const Context& ctx, const Deps& deps, std::string_view sale_id,
                               std::string_view actor, fiscalSignOutcome outcome, std::string_view reason);
// What the signer's answer leaves with a stored sale: the declaration of a
// gap after a failure, the evidence after an approval, nothing otherwise.
// Where the market must sign (hard gate, system of record, device
// configured) a sale nobody signed is a gap too: no subscriber or no answer
// ("no_signer"), an approval without a signature ("no_evidence"); a sale
// with the fiscal payment device's receipt carries its record already.
void recordFiscalSignOutcome(const Context& ctx, const Deps& deps, std::string_view sale_id, std::string_view actor,
                             const fiscalSignResult& signing);
// The fiscal payment device's receipt of an "okc" leg, stored for the sale
// when it is valid.
// The first receipt stored in the Turkish market marks the device confirmed
// (the country's signing-device flag, audited "fiscal_device_confirmed").
void recordFiscalDeviceEvidence(const Context& ctx, const Deps& deps, std::string_view sale_id,
                                std::string_view actor, const std::optional<fiscal::DeviceEvidence>& evidence);

// A stored flag counts as true when, trimmed and in any case, it is "1", "on"
// or "true".
bool settingIsTrue(std::string_view value);

// "unsigned_fiscal_cannot_sign", "unsigned_fiscal_signing" or empty: the
// sale's unresolved signing gap.
std::string saleFiscalSigningGapKind(const Context& ctx, db::Querier& q, std::string_view sale_id);

// What a sale's receipts say of its signing, on screen and on paper: the
// notices of a sale recorded without a signature and the records the signer
// and the fiscal payment device gave it. A look-up that fails leaves its part
// out; the receipt still prints.
struct saleFiscalView {
  bool UnsignedOverride = false;
  bool UnsignedSigning = false;
  bool UnsignedCannotSign = false;
  std::optional<fiscal::FiscalTSESignature> TSE;
  std::optional<fiscal::FiscalReceiptEvidence> Receipt;
  std::optional<fiscal::FiscalDeviceReceipt> Device;
};
saleFiscalView loadSaleFiscalView(const Context& ctx, db::Querier& q, std::string_view sale_id);
// The printed lines of the signing device's signature (the fields that are
// set) and of the fiscal payment device's receipt, in the locale. Counters
// take the locale's digits on screen; paper keeps the digits a printer
// carries. Serials, times and signatures are codes and stay as given.
std::vector<std::string> fiscalTSELines(std::string_view locale, const fiscal::FiscalTSESignature& t,
                                        bool locale_digits = false);
std::vector<std::string> fiscalDeviceLines(std::string_view locale, const fiscal::FiscalDeviceReceipt& d,
                                           bool locale_digits = false);
// Every information line of the view on paper: the notices, the device's
// receipt, the signature and the signer's own lines, in that order.
std::vector<std::string> fiscalInfoLines(std::string_view locale, const saleFiscalView& v);

}  // namespace cv::pages::signing
