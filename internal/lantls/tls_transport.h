#pragma once
// Inside this package only: the HTTP server's byte stream over a TLS server
// connection on a non-blocking socket. The handshake runs on the first reads.

#include <memory>

#include "platform/http/server.h"

struct ssl_st;

namespace cv::lantls {

class ServerConfig;

// Takes the connected socket; nullptr (socket closed) when no TLS state can be made.
std::unique_ptr<http::Transport> newTLSTransport(int fd, const ServerConfig& cfg);
// The client side: takes the socket and the SSL object (in connect state, its
// handshake runs on the first reads and writes); nullptr when no BIO can be made.
std::unique_ptr<http::Transport> newTLSClientTransport(int fd, ssl_st* ssl);

}  // namespace cv::lantls
