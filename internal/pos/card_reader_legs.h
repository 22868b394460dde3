#pragma once
// Card readers of a tender: every leg paid with a method whose plug-in drives
// readers is bound to exactly one reader that may take payments here and is
// not busy with another payment, and holds it until the tender ends. The busy
// set is shared by every basket of the process, so two tenders never drive
// one reader at once; a tender that needs a busy reader is refused, not queued.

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
#include "internal/pos/payment_env.h"

namespace cv::pos {

struct PaymentInput;

// A registered reader, as the card readers store lists it.
using CardReader = cardreaders::CardReader;

// The card readers store as the tender uses it; until one is installed there
// are no readers, and every leg stays unbound.
class CardReaderStore {
 public:
  virtual ~CardReaderStore() = default;
  // The method's readers without removed ones, by sort order, creation and id.
  virtual Result<std::vector<CardReader>> ListByMethod(const Context& ctx, std::string_view method) const = 0;
  virtual Status TouchLastUsed(const Context& ctx, std::string_view id) const = 0;
};

// A refusal of the tender's reader choice. Its text is "card reader: CODE (method METHOD)".
struct cardReaderError {
  int Status = 0;
  std::string Code;
  std::string Method;
};
Error newCardReaderError(int status, std::string code, std::string method);

// Whether the device reports tap-to-pay support; false unless a host
// application registered it.
bool deviceSupportsTapToPay();
void setDeviceTapToPaySupport(bool supported);

// The process-wide busy set of reader ids.
bool acquireReader(std::string_view id);
void releaseReader(std::string_view id);
bool readerBusy(std::string_view id);

struct ManagedReaders {
  std::vector<CardReader> Readers;
  bool Managed = false;
};
// The method's readers, managed only when the plug-in of the first one
// declares the active hook "payment.METHOD.readers".
Result<ManagedReaders> managedReaders(const Context& ctx, const PaymentEnv& env, std::string_view method);
// surface: "kiosk" for the self-service kiosk, "pos" otherwise.
bool readerEligible(std::string_view surface, const CardReader& reader);

// Binds every managed leg to its reader in place; the returned function
// releases every reader this call took (a second call does nothing).
Result<std::function<void()>> resolveReaderLegs(const Context& ctx, const PaymentEnv& env,
                                                std::vector<pos::PaymentInput>& legs, std::string_view surface);
// Records the reader's use after the sale is written; a failure is only logged.
void touchReaderLastUsed(const Context& ctx, const PaymentEnv& env, std::string_view reader_id);

}  // namespace cv::pos
