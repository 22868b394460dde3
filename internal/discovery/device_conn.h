#pragma once
// An open connection to a device with one deadline for its reads and writes,
// as the probes use it: every wait also ends when the context ends. Not
// thread-safe; one probe owns it.

#include <cstddef>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netaccess/dial.h"

namespace cv::discovery {

// "i/o timeout" when a read or write did not finish before the deadline.
extern const Error ErrIOTimeout;

class DeviceConn {
 public:
  DeviceConn(const Context& ctx, netaccess::Socket socket);

  // The deadline is now + limit, or the context's deadline when that is earlier.
  void SetDeadline(Context::Clock::duration limit);

  Status WriteAll(std::string_view data);
  // Up to n bytes, at least one; 0 at the end of the stream.
  Result<size_t> ReadSome(char* buf, size_t n);

 private:
  // Waits until the socket is ready for events, the deadline passes or the context ends.
  Status Wait(short events);

  Context ctx_;
  netaccess::Socket socket_;
  Context::Clock::time_point deadline_;
};

}  // namespace cv::discovery
