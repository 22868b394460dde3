#pragma once
// What the sale side gives the families that ask for it beyond Deps: the
// order-status changes of this process, carried to the order boards' event
// streams and to the other tills, the sale screen's tile grid, and the
// fiscal sale gate and signing plug-in, the payment plug-ins with the card
// readers they drive, and the self-order table sessions' baskets. The start
// fills it once, before the first request it serves and before its services
// start, and hands it to the route families and tasks that declare it (the
// order boards, the order-status sync route and its stream bridge; the sale
// screen, the self-order screens and the cloud directives with their channel
// orders; the tender, the refunds and the journal, the shifts, the staff's
// lock, the card readers, the stock, import and data screens, the settings,
// update and catalogue screens, the session sweep, the LAN pull, the reader
// wiring and the fiscal reconcile sweep); nothing here changes afterwards,
// and each part locks itself. The baskets' and the receipts' synchronous
// asks of the plug-ins (tax rates, charge policy, receipt policy) are none
// of its parts: their askers ask the process's plug-in bus over Deps::Db
// (shared_bus_asks.h).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace cv::payments {
class PaymentBus;
}
namespace cv::pos {
class CardReaderStore;
class OrderStatusBroadcaster;
class PhoneReaderPay;
class SessionBasketManager;
class StartSweep;
class UnrecordedSteps;
}  // namespace cv::pos
namespace cv::tilegrid {
class ButtonStore;
}
namespace cv::pages::signing {
class FiscalGate;
class FiscalSigner;
}  // namespace cv::pages::signing

namespace cv::pages {

// The sale the start found open when the till last stopped and parked (its
// held sale), for a screen that outlived the restart: a pay dialog still
// open on it is told where it went. Safe from any thread.
class StoppedSale {
 public:
  struct Parked {
    std::string ID;
    std::string Label;
  };
  void Note(Parked p) {
    std::lock_guard lk(mu_);
    parked_ = std::move(p);
  }
  std::optional<Parked> Get() const {
    std::lock_guard lk(mu_);
    return parked_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Parked> parked_;
};

struct SaleServices {
  // The order-status changes of this process, carried to the boards' event
  // streams; closed when the services stop, which ends every stream. Absent
  // in tests that open no stream.
  std::shared_ptr<pos::OrderStatusBroadcaster> OrderStatus;
  // The sale screen's tile grid over Deps::Db, shared by the grid routes,
  // the self-order shop's grid, the cloud's layout directives and reports
  // and the sale engines' resolvers; absent in tests that build their own,
  // where each reads a store of its own over Db.
  std::shared_ptr<const tilegrid::ButtonStore> Buttons;
  // The fiscal subsystem's sale gate, asked by every sale, refund and payout
  // (signing::evaluateFiscalGate); absent: every sale may be recorded.
  std::shared_ptr<const signing::FiscalGate> Fiscal;
  // The fiscal signing plug-in, asked by the tender, the refunds, the parked,
  // cancelled and counter orders (the sale screen's holds, the lock's park,
  // the self-order and guest orders) and the reconcile sweep
  // (signing/fiscal_sign.h); absent: no signer, so no sale is signed or
  // declared unsigned.
  std::shared_ptr<const signing::FiscalSigner> Signer;
  // The plug-in event bus payment actions and the sale, stock, shift and
  // customer events are published on; absent: no payment plug-in
  // subscribes, so every action passes unhandled and no event reaches one.
  std::shared_ptr<payments::PaymentBus> PaymentBus;
  // The card readers store; absent: no readers, so no leg is bound to one.
  std::shared_ptr<const pos::CardReaderStore> CardReaders;
  // The phone card reader service; absent: no leg goes to a paired phone.
  std::shared_ptr<const pos::PhoneReaderPay> ReaderPay;
  // The payment steps whose outcome the storage refused, kept until they are
  // written (by their writer task, and before the payments needing attention
  // are read); absent: such an outcome is only logged.
  std::shared_ptr<pos::UnrecordedSteps> UnrecordedSteps;
  // What the start owes the payments the last run left open (pending ones
  // unknown, charges without a sale owed back), run again before the
  // payments needing attention are read or a basket is tendered while the
  // storage refused it; absent: nothing is owed.
  std::shared_ptr<pos::StartSweep> StartSweep;
  // The sale the start parked, once it has; absent: none is noted.
  std::shared_ptr<StoppedSale> Stopped;
  // The baskets of self-order table sessions, configured like the kiosk
  // basket (Deps::KioskEngine); configuration, picture and abandoned-tender
  // changes reach them through it, and the checks for an open sale ask it.
  // Absent: no table sessions.
  std::shared_ptr<pos::SessionBasketManager> SelfOrderSessions;
};

}  // namespace cv::pages
