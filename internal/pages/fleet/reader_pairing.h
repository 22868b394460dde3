#pragma once
// Phones paired with the main till as card readers: the switch that allows
// it, the one payment method a phone reader serves, and the completion of an
// approved reader pair request into a stored reader with its credential. The
// phone learns its bearer once; the till keeps only its hash.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::fleet {
struct PendingPairingRow;
}
namespace cv::cardreaders {
class CardReaderRepo;
struct ReaderCredential;
}

namespace cv::pages {
struct Deps;
struct FleetServices;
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
void completeReaderPairing(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links,
                           const cv::fleet::PendingPairingRow& row);

// The paired reader whose bearer the request carries: over TLS only, on a
// key whose pin the reader is bound to (or the next one). store_failed when
// the credentials could not be read.
struct readerLookup {
  std::shared_ptr<const cardreaders::ReaderCredential> cred;
  bool store_failed = false;
};
readerLookup authReader(http::Request& r, const Deps& deps);
// "GET /api/sync/link" of a reader: its pin promoted when it met the next
// key, its contact recorded, and the link served until it ends.
void serveReaderLink(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links,
                     const cardreaders::ReaderCredential& cred);
// Ends the reader's link at once (4003 "reader revoked"), if it has one.
void dropReaderLink(const FleetServices& links, std::string_view reader_id);
// "POST /api/sync/bearer/rotate" of a reader: a new bearer, the old one
// honoured for its grace period.
void rotateReaderBearer(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                        const cardreaders::ReaderCredential& cred);
// "POST /api/sync/enroll/withdraw" of a reader paired moments ago: the reader
// is removed and its credential revoked.
void withdrawReader(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links,
                    const cardreaders::ReaderCredential& cred);

// An audit row of a card reader (entity type "card_reader"); a failed write is logged.
void auditCardReader(const Context& ctx, const Deps& deps, std::string_view actor, std::string_view reader_id,
                     std::string_view action, const nlohmann::json& details);

// The Tills page's reader cards: "GET /ui/tills/reader-requests", "GET
// /ui/tills/readers", "POST /ui/tills/readers/{id}/rename" and "POST
// /ui/tills/readers/{id}/revoke" (manager PIN).
void registerReaderManagement(auth::Router& router, const Deps& deps, const FleetServices& links);

}  // namespace cv::pages::fleet
