#include "internal/server/http_server.h"

namespace cv::server {

using namespace std::chrono_literals;

http::Limits ServerLimits() {
  return http::Limits{
      .header_timeout = 10s,
      .idle_timeout = 120s,
      .max_header_bytes = 65536,
      .body_grace = 15s,
      .body_rate = 8192,
      .write_grace = 15s,
      .write_rate = 8192,
      .write_chunk = 262144,
  };
}

std::unique_ptr<http::Server> New(http::Handler handler) {
  return std::make_unique<http::Server>(std::move(handler), ServerLimits());
}

}  // namespace cv::server
