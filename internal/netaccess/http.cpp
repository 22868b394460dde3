/*
 * Builds requests and takes them through the client to a transport. Client::Do adds the time limit
 * and passes the request to its transport; for clients from NewClient that is a guardTransport,
 * which either refuses in demo mode or forwards to its base, or to the default transport when it
 * has none.
 */
#include "internal/netaccess/http.h"

#include "internal/base/text.h"
#include "internal/netaccess/netaccess.h"

namespace cv::netaccess {

const Error ErrDNS("name resolution failed");
const Error ErrTimeout("timeout");
const Error ErrNetworkUnreachable("network is unreachable");
const Error ErrHostUnreachable("host is unreachable");
const Error ErrConnectionRefused("connection refused");
const Error ErrTLS("tls handshake failed");
const Error ErrBadRequest("request cannot be sent");

namespace {

class String final : public Body {
 public:
  explicit String(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ stays at or below the size, so the subtraction cannot wrap; at the end k is 0, which
    // signals the end.
    size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<Body> StringBody(std::string data) { return std::make_shared<String>(std::move(data)); }

Request JSONPost(std::string url, std::string json) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  // The size must be taken before the next line moves the text away.
  req.content_length = static_cast<int64_t>(json.size());
  req.body = StringBody(std::move(json));
  return req;
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

Result<Response> guardTransport::RoundTrip(const Context& ctx, Request& req) {
  if (Demo()) {
    // No transport will see this request, so the guard has to close the body itself.
    if (req.body) req.body->Close();
    return Fail(ErrOutboundDisabled);
  }
  if (!base_) return DefaultTransport()->RoundTrip(ctx, req);
  return base_->RoundTrip(ctx, req);
}

void guardTransport::CloseIdleConnections() {
  if (base_) base_->CloseIdleConnections();
}

Result<Response> Client::Do(const Context& ctx, Request& req) const {
  if (timeout_ <= std::chrono::nanoseconds::zero()) return transport_->RoundTrip(ctx, req);
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(timeout_));
  auto res = transport_->RoundTrip(limited, req);
  // The response holds its body as a string, so cancelling now cuts nothing off.
  cancel();
  return res;
}

Client NewClient(std::chrono::nanoseconds timeout) { return Client(std::make_shared<guardTransport>(), timeout); }

}  // namespace cv::netaccess
