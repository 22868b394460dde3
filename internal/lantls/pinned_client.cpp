/*
 * Sends one request to a till over TLS judged by key pin, and falls back to plain HTTP only under
 * narrow conditions. Exchange reads the body into memory, tries TLS, sorts the failure into
 * mismatch, broken handshake or other, and may send the same request again. The pin met in the
 * handshake reaches Pin() through a callback, so the two share a mutex.
 */
#include "internal/lantls/pinned_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/base/text.h"
#include "internal/lantls/peer_conn.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/curl.h"
#include "internal/netaccess/netaccess.h"

namespace cv::lantls {

PinnedClient::PinnedClient(std::chrono::nanoseconds timeout, std::string pin)
    : timeout_(timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::seconds(10)),
      configured_(std::move(pin)) {}

std::string PinnedClient::Pin() const {
  std::lock_guard lock(mu_);
  return pin_;
}

Result<PinnedClient::Answer> PinnedClient::Exchange(const Context& ctx, netaccess::Request& req, bool allow_plain,
                                                     bool* plain_retry) {
  if (plain_retry) *plain_retry = false;
  // The body is read out up front because the request may go out twice, and each attempt needs its
  // own copy from the start.
  auto body = drainBody(req);
  if (!body) return Fail(body.error());
  auto u = splitURL(req.url);
  if (!u) return Fail(u.error());
  if (netaccess::Demo()) return Fail(netaccess::ErrOutboundDisabled);
  const bool was_https = u->scheme == "https";
  const bool has_body = req.body != nullptr;
  // Each attempt gets a fresh time limit: with the default 10 s, a TLS try followed by a plain one
  // can take close to 20 s.
  auto send = [&](netaccess::Transport& t) {
    auto [c, cancel] = WithTimeout(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_));
    netaccess::Request r{.method = req.method,
                         .url = req.url,
                         .headers = req.headers,
                         .body = has_body ? netaccess::StringBody(*body) : nullptr,
                         .content_length = has_body ? static_cast<int64_t>(body->size()) : -1,
                         .max_response_body = req.max_response_body,
                         .body_sink = req.body_sink,
                         .on_head = req.on_head,
                         .read_idle = req.read_idle,
                         .before_send = req.before_send};
    auto resp = t.RoundTrip(c, r);
    cancel();
    return resp;
  };
  auto peer = std::make_shared<netaccess::PinnedPeer>();
  // Without a configured pin the list stays empty, which is the first-contact case; OnPin then
  // records what was met.
  if (!configured_.empty()) peer->Pins = {configured_};
  peer->OnPin = [this](std::string_view pin) {
    std::lock_guard lock(mu_);
    pin_ = std::string(pin);
  };
  auto pinned = netaccess::NewCurlTransport({.Pinned = peer});
  auto resp = send(*pinned);
  if (resp) return Answer{.resp = std::move(*resp)};
  // Checked before the handshake test, so a wrong key can never lead to the plain retry.
  if (Is(resp.error(), netaccess::ErrKeyNotPinned)) return Fail(ErrPinMismatch);
  // The till took the connection and broke off the handshake, the request
  // unsent: a till that speaks no TLS on this port.
  const bool retry = Is(resp.error(), netaccess::ErrTLS);
  if (plain_retry) *plain_retry = retry;
  // All four conditions must hold; a caller that configured a pin gets the TLS error instead of an
  // unencrypted send.
  if (!(retry && allow_plain && configured_.empty() && !was_https)) return Fail(resp.error());
  logging::L().Warnf("lantls: {} does not answer over TLS; sending the request over plain HTTP", u->authority);
  auto plain = netaccess::NewCurlTransport({.NoProxy = true});
  auto answer = send(*plain);
  if (!answer) return Fail(answer.error());
  return Answer{.resp = std::move(*answer), .went_plain = true};
}

// The scheme is lower-cased before comparing, so "HTTP" is accepted as well.
std::optional<std::string> HTTPSBase(std::string_view base) {
  auto parsed = boost::urls::parse_uri(TrimSpace(base));
  if (!parsed || ToLowerASCII(std::string(parsed->scheme())) != "http" || parsed->host().empty()) return std::nullopt;
  boost::urls::url u(*parsed);
  u.set_scheme("https");
  std::string out(u.buffer());
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace cv::lantls
