#pragma once
// Socket addresses as text, for the server's own files.

#include <sys/socket.h>

#include <string>

namespace cv::http {

// "127.0.0.1:8080", "[::1]:8080"; an IPv4 address mapped into IPv6 as IPv4.
std::string SockaddrText(const sockaddr* sa);
int SockaddrPort(const sockaddr* sa);

}  // namespace cv::http
