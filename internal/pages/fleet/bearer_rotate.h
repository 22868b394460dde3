#pragma once
// Renewing a joined till's sync bearer without ever locking it out. The main
// till hands out a new bearer on request ("POST /api/sync/bearer/rotate",
// compare-and-set on the bearer presented) and keeps the old one valid until
// the new one has been used; the joined till writes the new one to its file
// before it uses it, keeping the old one as its own fallback. The rotator
// and the fallback are the two hooks the start puts into the peer transport.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/lantls/peer_transport.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::fleet {

void registerSyncBearerRotate(auth::Router& router, const Deps& deps);

// Asks the main till for a new bearer (15 s, redirects not followed); the
// bearer as received when it is 32 bytes of hex.
Result<std::string> requestRotatedBearer(const Context& ctx, std::string_view main_url, std::string_view bearer);

// The rotation the peer transport starts when the main till asks for it.
lantls::BearerRotate SyncBearerRotator(const Deps& deps);
// After a 401 to this till's current bearer: the previous one, when the main
// till may still know only that (restored from a backup).
lantls::BearerFallback SyncBearerFallback(const Deps& deps);

}  // namespace cv::pages::fleet
