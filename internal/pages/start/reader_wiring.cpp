// The main till's phone card readers: the reader service over the reader
// links, its results and token requests, and the tender's phone seam.
#include "internal/pages/start/reader_wiring.h"

#include "internal/cardreaders/card_readers_repo.h"
#include "internal/devicepay/devicepay.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/sale_services.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/tap_confirm.h"
#include "internal/readerlink/reader_service.h"

namespace cv::pages::start {

namespace {

// The tender's view of the reader service, asked by payment key. It keeps no state of its own:
// each call goes straight to the service, so an answer is as current as the service's.
class phoneReaders final : public pos::PhoneReaderPay {
 public:
  explicit phoneReaders(std::shared_ptr<readerlink::Service> svc) : svc_(std::move(svc)) {}
  bool LostContact(std::string_view key) const override { return svc_->LostContact(key); }
  bool WasBusy(std::string_view key) const override { return svc_->WasBusy(key); }
  // With no progress for the key, a value-initialised Progress comes back. Otherwise the values
  // are matched to the fields by position, so reordering the fields of Progress would silently
  // change what the tender reads.
  Progress CurrentProgress(std::string_view key) const override {
    auto p = svc_->CurrentProgress(key);
    if (!p) return {};
    return {true, p->ReaderName, p->Phase, p->Deadline};
  }
  void CancelActive(std::string_view key) const override { svc_->CancelActive(key); }

 private:
  std::shared_ptr<readerlink::Service> svc_;
};

// The shop's paired phones (each with its tap-to-pay method's provider),
// the tap attempts and the payment broker, as the reader service asks them.
class readerBook final : public readerlink::ReaderBook {
 public:
  // deps and sale are held by reference, so a service put into sale after the wiring is seen at
  // the next lookup. Only the database is kept alive from here.
  readerBook(const Deps& deps, const SaleServices& sale) : deps_(deps), sale_(sale), db_(deps.Db) {}
  std::optional<readerlink::Reader> ByRef(const Context& ctx, std::string_view ref) const override {
    return find(ctx, ref, true);
  }
  std::optional<readerlink::Reader> ByID(const Context& ctx, std::string_view id) const override {
    return find(ctx, id, false);
  }
  // Keeps three outcomes apart: a store that failed is an error, a key without an attempt is an
  // empty optional, and a found attempt is reduced to the fields the reader service uses.
  Result<std::optional<readerlink::Attempt>> AttemptOf(const Context& ctx, std::string_view key) const override {
    auto got = pos::RepoTapAttempts(*db_).Get(ctx, key);
    if (!got) return Fail(got.error());
    if (!*got) return std::optional<readerlink::Attempt>();
    const auto& a = **got;
    return std::optional<readerlink::Attempt>(readerlink::Attempt{
        .Key = a.Key, .Provider = a.Provider, .Currency = a.Currency, .State = a.State, .AmountMinor = a.AmountMinor});
  }
  // The current broker is fetched at each call and not stored, so one installed after the wiring
  // is the one used.
  Result<std::string> Broker(const Context& ctx, std::string_view provider, std::string_view op,
                             const std::string& body) const override {
    return pos::CurrentPaymentBroker()->Call(ctx, pos::kCallerTill, provider, op, body);
  }

 private:
  // A paired phone of the store, its provider that of its tap-to-pay method.
  std::optional<readerlink::Reader> find(const Context& ctx, std::string_view value, bool by_ref) const {
    // A failed listing reads the same as an unknown phone; callers can't tell the two apart.
    auto readers = cardreaders::CardReaderRepo(db_).ListActive(ctx);
    if (!readers) return std::nullopt;
    for (const auto& r : *readers) {
      // The two names of a phone are not interchangeable: ReaderRef is the one a payment payload
      // carries, ID the one its link is served under.
      if (r.Kind != "phone" || r.Source != "paired" || (by_ref ? r.ReaderRef : r.ID) != value) continue;
      auto entry = checkout::tapEntryErr(ctx, deps_, sale_, r.MethodKey);
      // The first matching phone decides. If its method is not a tap method, or has no provider,
      // the search ends here instead of trying later readers.
      if (!entry || !entry->IsTap || entry->Provider.empty()) return std::nullopt;
      // Active is read from the credentials at each lookup, so a change there shows at the next
      // one.
      return readerlink::Reader{.ID = r.ID, .Ref = r.ReaderRef, .Name = r.Name, .Provider = entry->Provider,
                                .Active = cardreaders::CardReaderCredentialRepo(db_).Active(ctx, r.ID)};
    }
    return std::nullopt;
  }

  const Deps& deps_;
  const SaleServices& sale_;
  std::shared_ptr<db::DB> db_;
};

// The device-payment bridge's way to a paired phone.
class remoteCollector final : public devicepay::RemoteCollector {
 public:
  explicit remoteCollector(std::shared_ptr<readerlink::Service> svc) : svc_(std::move(svc)) {}
  // Translates between the bridge's types and the service's. Only the fields named here cross, so
  // a field added to either side has to be copied here as well.
  devicepay::Result CollectRemote(const Context& ctx, const std::string& ref, const devicepay::Request& req) override {
    auto r = svc_->CollectRemote(ctx, ref, {.Provider = req.Provider, .Currency = req.Currency,
                                            .IdempotencyKey = req.IdempotencyKey, .AmountMinor = req.AmountMinor});
    return {.Status = r.Status, .ProviderTxnID = r.ProviderTxnID, .DeclineCode = r.DeclineCode, .Reason = r.Reason};
  }

 private:
  std::shared_ptr<readerlink::Service> svc_;
};

}  // namespace

std::shared_ptr<readerlink::Service> wireReaderLink(const Deps& deps, const FleetServices& links, SaleServices& sale) {
  // Returns before anything is registered, so sale.ReaderPay and the bridge's remote collector
  // stay as they were.
  if (!deps.Db || !links.ReaderLinks) return nullptr;
  readerlink::ServiceConfig cfg{.Link = links.ReaderLinks, .Book = std::make_shared<readerBook>(deps, sale)};
  auto svc = std::make_shared<readerlink::Service>(std::move(cfg));
  links.ReaderLinks->SetReaderSink(svc);
  links.ReaderLinks->HandleReader(
      "reader.token", [svc](const Context& ctx, std::string_view id, const std::optional<std::string>& payload) {
        return svc->TokenHandler(ctx, id, payload);
      });
  // The tender and the bridge must share one service: the bridge starts the collection on the
  // phone, and the tender then asks by key about progress or lost contact of that same collection.
  sale.ReaderPay = std::make_shared<phoneReaders>(svc);
  devicepay::SetRemote(std::make_shared<remoteCollector>(svc));
  return svc;
}

}  // namespace cv::pages::start
