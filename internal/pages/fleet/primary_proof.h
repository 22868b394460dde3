#pragma once
// On a main till, the answer to a proof challenge ("POST
// /api/sync/primary-proof"): given a paired till's id and a nonce, an HMAC
// keyed by that till's bearer hash shows the asking till that this is the
// main till holding its pairing, for the address it dialled. On every till,
// the link chip of the status bar ("GET /ui/main-till-status").

#include <memory>

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}
namespace cv::pages {
struct Deps;
class pairRateLimiter;
}  // namespace cv::pages

namespace cv::pages::fleet {

// limiter: 10 proofs a minute per source when absent.
void registerPrimaryProof(auth::Router& router, const Deps& deps, std::shared_ptr<pairRateLimiter> limiter = nullptr);
void registerMainTillStatus(auth::Router& router, const Deps& deps);

// Whether the request's Host names this end of its connection: the same
// port, and the same address or a name that resolves to it (within 2 s).
bool hostIsThisTill(const http::Request& r);
// A till id of 1 to 64 bytes (trimmed) and a nonce of 32 bytes in hex.
bool validProofRequest(std::string_view till_id, std::string_view nonce);

}  // namespace cv::pages::fleet
