#pragma once
// What a tender's payment steps reach: the till's database, the bus to the
// payment plug-ins, the card readers and the phone reader service. A plain
// value the caller fills for one use from what the start installed; it owns
// nothing and must not outlive what it points to.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "internal/base/context.h"
#include "internal/payments/event_dispatch.h"

namespace cv::db {
class DB;
}
namespace cv::payments {
class PaymentBus;
}

namespace cv::pos {

class CardReaderStore;
class PhoneReaderPay;
class UnrecordedSteps;

struct PaymentEnv {
  db::DB* Db = nullptr;                       // required
  payments::PaymentBus* Bus = nullptr;        // none: no payment plug-in subscribes
  const CardReaderStore* Readers = nullptr;   // none: no readers, so no leg is bound to one
  const PhoneReaderPay* ReaderPay = nullptr;  // none: no leg goes to a paired phone
  // Where a step's outcome the storage refused waits to be written; none:
  // it is only logged.
  UnrecordedSteps* Unrecorded = nullptr;
};

// The bus of env, or one without subscribers.
payments::PaymentBus& PaymentBusOf(const PaymentEnv& env);

// Sends the action for the payment method entry_key to its plug-in over the
// registry of env.Db and env.Bus, and waits for a blocking event's answer.
// payload gains "plugin_id". Every refund, reversal, authorisation and reader
// query of a payment goes through here.
payments::DispatchOutcome DispatchPayment(const Context& ctx, const PaymentEnv& env, std::string_view entry_key,
                                          std::string_view action, std::string_view event_id, nlohmann::json& payload);

}  // namespace cv::pos
