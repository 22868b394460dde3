#pragma once
// The customer's page of one order, "/o/{token}": no sign-in, only the order's
// number and status, refreshed every 15 seconds until the order is collected
// or cancelled. It finds the order among sales or, while a self-order waits to
// be paid at the counter, among held sales; an order that vanishes for a
// moment while it is being paid is waited for (the grace counter "w").

#include <cstdint>
#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}
namespace cv::tmpl {
class Value;
}

namespace cv::pages {
struct Deps;
}

namespace cv::pages::orders {

// The highest grace counter a poll may carry: 39 polls of 15 s, just under ten minutes.
inline constexpr int kTrackingGracePolls = 39;
// The tracking look-ups one address may make in a minute.
inline constexpr int kTrackingLookupsPerMinute = 60;

// The page model of an order (the creation time plays no part).
tmpl::Value orderTrackingStatusData(std::string_view token, std::string_view receipt_no, std::string_view display_no,
                                    std::string_view status, std::string_view status_at);
// The query value "w" when it lies from 1 to 39, else 0.
int orderTrackingResumeGrace(const http::Request& r);
// Whether text is a tracking token: 32 lower-case hexadecimal digits.
bool wellFormedTrackingToken(std::string_view text);

void registerOrderTracking(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::orders
