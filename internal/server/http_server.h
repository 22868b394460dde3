#pragma once
// The till's one HTTP server for its port (and the boot-failure recovery
// server on the same address): the platform server with the till's fixed
// bounds. Bodies and responses have no overall timeout; every body read and
// every response write gets 15 s plus one second per 8192 bytes, so long polls,
// event streams and big transfers are bounded by progress, not by duration.

#include <memory>

#include "platform/http/server.h"

namespace cv::server {

// The fixed limits: header 10 s and 64 KiB, idle 120 s, body and write grace
// 15 s at 8192 bytes per second, writes in pieces of 256 KiB.
http::Limits ServerLimits();

// The server around handler, ready to serve from a listener.
std::unique_ptr<http::Server> New(http::Handler handler);

}  // namespace cv::server
