#include "internal/lantls/pinned_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/base/text.h"
#include "internal/lantls/peer_conn.h"
#include "internal/logging/logger.h"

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
  auto body = drainBody(req);
  if (!body) return Fail(body.error());
  auto u = splitURL(req.url);
  if (!u) return Fail(u.error());
  const bool was_https = u->scheme == "https";
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  DialTrace trace;
  auto attempt = [&]() -> Result<netaccess::Response> {
    auto d = DialConn(ctx, u->host, u->port, TLSMode::kPinned, {configured_, ""}, deadline, &trace);
    if (!d) return Fail(d.error());
    {
      std::lock_guard lock(mu_);
      pin_ = d->pin;
    }
    auto ex = exchangeOver(*d->conn, req.method, *u, req.headers, *body, req.max_response_body, deadline, &trace,
                           false, req.body_sink ? &req.body_sink : nullptr);
    if (!ex) return Fail(ex.error());
    return std::move(ex->resp);
  };
  auto resp = attempt();
  if (resp) return Answer{.resp = std::move(*resp)};
  const bool retry = trace.connected && !trace.written && !Is(resp.error(), ErrPinMismatch);
  if (plain_retry) *plain_retry = retry;
  if (!(retry && allow_plain && configured_.empty() && !was_https)) return Fail(resp.error());
  logging::L().Warnf("lantls: {} does not answer over TLS; sending the request over plain HTTP", u->authority);
  DialTrace plain_trace;
  deadline = std::chrono::steady_clock::now() + timeout_;  // the plain request gets its own time
  auto d = DialConn(ctx, u->host, u->port, TLSMode::kNone, {}, deadline, &plain_trace);
  if (!d) return Fail(d.error());
  auto ex = exchangeOver(*d->conn, req.method, *u, req.headers, *body, req.max_response_body, deadline, &plain_trace);
  if (!ex) return Fail(ex.error());
  return Answer{.resp = std::move(ex->resp), .went_plain = true};
}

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
