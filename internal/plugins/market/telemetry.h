#pragma once
// What the till tells the vendor's cloud about its plug-ins: the state of an
// install the cloud asked for, as it changes, and (only when the shop opted
// in with "marketplace.telemetry_opt_in") the active plug-ins with their
// versions. Both only report; nothing on the till waits on the answer. The
// bearer goes only to an HTTPS endpoint or to this machine.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/netaccess/http.h"

namespace cv::plugins::market {

class MarketplaceReporter {
 public:
  // None when the endpoint is blank; the client has a 10 s limit when not given.
  static std::shared_ptr<MarketplaceReporter> New(std::string_view endpoint, std::string_view token,
                                                  std::optional<netaccess::Client> client = std::nullopt);
  // Logs every outcome; never fails the caller. A blank intent does nothing.
  void Report(const Context& ctx, std::string_view intent_id, std::string_view state,
              std::string_view error) const;

 private:
  MarketplaceReporter(std::string base, std::string token, netaccess::Client client)
      : base_(std::move(base)), token_(std::move(token)), client_(std::move(client)) {}
  std::string base_, token_;
  netaccess::Client client_;
};

struct TelemetryIdentity {
  std::string EndpointURL, DeviceID, MerchantID, StoreID, Token;
};

class TelemetryClient {
 public:
  TelemetryClient(db::DB& db, std::function<TelemetryIdentity()> identity, netaccess::Client client)
      : db_(db), identity_(std::move(identity)), client_(std::move(client)) {}
  // Nothing is sent while the shop has not opted in, without an endpoint,
  // store or credential, or without an active plug-in.
  Status ReportNow(const Context& ctx);
  bool OptInEnabled() const { return opt_in_; }

 private:
  db::DB& db_;
  std::function<TelemetryIdentity()> identity_;
  netaccess::Client client_;
  bool opt_in_ = false;
};

}  // namespace cv::plugins::market
