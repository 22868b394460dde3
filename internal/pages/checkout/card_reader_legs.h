#pragma once
// Card readers as the screens show them: the sale screen's card-reader
// button, the refusal of a tender that needs a reader, and the readers' state
// asked of their plug-in. The tender's binding of legs to readers is the sale
// engine's (pos/card_reader_legs.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/cardreaders/card_readers_repo.h"
#include "internal/pos/card_reader_legs.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::sales {
struct PaymentMethod;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::checkout {


// The sale engine's card readers (pos/card_reader_legs.h) as the screens name them.
using pos::acquireReader;
using pos::CardReader;
using pos::cardReaderError;
using pos::CardReaderStore;
using pos::deviceSupportsTapToPay;
using pos::ManagedReaders;
using pos::newCardReaderError;
using pos::readerBusy;
using pos::readerEligible;
using pos::releaseReader;
using pos::setDeviceTapToPaySupport;

// The method's readers on the sale services (pos::managedReaders).
Result<ManagedReaders> managedReaders(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                      std::string_view method);

// The sale screen's payment grid: the methods whose plug-in lists readers fold
// into one card-reader button, once a reader may take payments here.
struct CardReaderGridView {
  bool Show = false;         // the button is shown
  bool First = false;        // it comes first: nothing else is left, or it serves the default method
  std::string DefaultName;   // the eligible reader used last
  bool LegacyCard = false;   // a plain "card" method is still among the buttons
};
// Takes the folded methods out of `methods`; a read failure leaves them all.
CardReaderGridView cardReaderGrid(const Context& ctx, const Deps& deps, std::vector<sales::PaymentMethod>& methods,
                                  std::string_view default_method);

// The refusal answer: the error's status, the "card-reader-needed" trigger and the JSON envelope.
void writeCardReaderError(http::ResponseWriter& w, http::Request& r, const cardReaderError& e);
// What the card-reader state cache calls to ask a method's plug-in about its
// readers: the plug-in's raw answer, or an error.
using ReaderStateQuery =
    std::function<Result<std::string>(const Context& ctx, std::string_view method, const std::vector<std::string>& refs)>;
// It holds deps and sale, which must outlive it.
ReaderStateQuery readerStateQuerier(const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::checkout
