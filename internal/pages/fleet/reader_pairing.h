#pragma once
// Phones paired with the main till as card readers: the switch that allows
// it, the one payment method a phone reader serves, and the completion of an
// approved reader pair request into a stored reader with its credential. The
// phone learns its bearer once; the till keeps only its hash.

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::fleet {
struct PendingPairingRow;
}
namespace cv::cardreaders {
class CardReaderRepo;
}

namespace cv::pages {
struct Deps;
}

namespace cv::pages::fleet {

// "card_readers.phone_pairing" is "on", "1" or "true" (trimmed, any case).
bool phoneReaderPairingOn(const Context& ctx, const Deps& deps);
// The entry key and plug-in id of the one active payment entry whose plug-in
// lists readers; "no single reader-capable payment method" otherwise.
Result<std::pair<std::string, std::string>> resolveReaderMethod(const Context& ctx, const Deps& deps);
// The name, or "<name> (n)" for the first n from 2 to 99 that no active reader
// uses (letter case aside), cut to stay within 40 characters.
std::string uniqueReaderName(const Context& ctx, const cardreaders::CardReaderRepo& repo, std::string_view name);
// The poll of an approved reader request: uses it up and answers the reader
// id, its bearer (shown this once) and the pin it is bound to.
void completeReaderPairing(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                           const cv::fleet::PendingPairingRow& row);

}  // namespace cv::pages::fleet
