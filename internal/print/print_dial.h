#pragma once
// Connecting to a network printer: the process's print dialer (5 s per
// connect, behind the demo guard) with two retries, 300 ms and then 600 ms
// apart, for the failures a printer that is just waking up gives.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netaccess/dial.h"

namespace cv::print {

// Refused and reset connections are worth another try; a host that does not
// resolve, a time-out or the demo refusal are not.
bool isRetryableDialErr(const Error& err);

// An open connection to "host:port", or the last attempt's error (the
// context's when it ended before any attempt failed).
Result<netaccess::Socket> dialWithRetry(const Context& ctx, std::string_view address);

// Puts a dialer in front of every attempt (tests count the attempts and
// bring a printer up between them); an empty one restores the process's own.
// Answers the one it replaced.
netaccess::DialFunc SetPrintDialerForTest(netaccess::DialFunc dialer);

}  // namespace cv::print
