/*
 * Runs a real server on a loopback port in a background thread and talks to it with two clients,
 * one writing bytes straight to a socket and one driving libcurl. The listener is open before the
 * thread starts, so the port and the URLs hold as soon as the constructor returns. Stopping shuts
 * the server down first and then joins the thread. Raw reads and curl transfers have a time limit,
 * so a silent server ends in a failed test rather than a hang.
 */
#include "platform/http/testserver_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cv::http::testing {

using SteadyClock = std::chrono::steady_clock;

TestServer::TestServer(Handler h, Limits limits) : server_(std::make_unique<Server>(std::move(h), limits)) {
  // Port 0 lets the system pick a free port; port() then gives the real one.
  auto l = Listener::Listen("127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << l.error().message();
    // port_ stays 0 and no thread starts, which is why Stop tests joinable().
    return;
  }
  port_ = l->port();
  serving_ = std::thread([this, l = std::move(*l)]() mutable {
    auto st = server_->Serve(std::move(l));
    EXPECT_TRUE(st) << st.error().message();
  });
}

// The test's own server goes with it; how it stopped is not under test.
TestServer::~TestServer() { (void)Stop(); }

// The join ends only once Serve returns, so Shutdown has to come first. A repeated call, such as
// the destructor's after a test's own, gets Ok whatever the first one returned.
Status TestServer::Stop(SteadyClock::duration grace) {
  if (stopped_) return Ok();
  stopped_ = true;
  auto st = server_->Shutdown(SteadyClock::now() + grace);
  if (serving_.joinable()) serving_.join();
  return st;
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

RawClient::RawClient(int port) {
  // If this fails, fd_ is -1 and the connect below fails too, so one check reports both.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect: " << errno;
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program. send may take only part: 6 of 10 bytes leave 4 for the next
    // round.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Bytes past the text stay in pending_ for the next read: with "ab;cd" received, waiting for ";"
// returns "ab;" and keeps "cd". On a timeout or a close everything received so far is returned.
std::string RawClient::ReadUntil(std::string_view text, std::chrono::milliseconds limit) {
  auto until = SteadyClock::now() + limit;
  while (pending_.find(text) == std::string::npos) {
    // Recomputed each round, so many small reads cannot stretch the limit; a negative value would
    // make poll wait without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) break;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  size_t at = pending_.find(text);
  size_t end = at == std::string::npos ? pending_.size() : at + text.size();
  std::string out = pending_.substr(0, end);
  pending_.erase(0, end);
  return out;
}

bool RawClient::ReadUntilClosed(std::string& out, std::chrono::milliseconds limit) {
  auto until = SteadyClock::now() + limit;
  out = std::move(pending_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  pending_.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed just like an orderly end.
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {
// libcurl's callback for body and headers alike; returning less than it was given would abort the
// transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace

std::string CurlResult::Header(std::string_view name) const {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  };
  // The leading line break ties the match to the start of a line, so "Length" does not match
  // "Content-Length". Lowering keeps every offset, so a position in the lowered copy is valid in
  // headers.
  std::string needle = lower("\r\n" + std::string(name) + ": ");
  size_t at = lower(headers).find(needle);
  if (at == std::string::npos) return {};
  at += needle.size();
  return headers.substr(at, headers.find("\r\n", at) - at);
}

CurlClient::CurlClient() : h_(curl_easy_init()) {}

CurlClient::~CurlClient() {
  if (list_) curl_slist_free_all(list_);
  curl_easy_cleanup(h_);
}

CurlResult CurlClient::Do(const std::string& method, const std::string& url, const std::string& body,
                          std::vector<std::string> headers) {
  curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  // A null method removes the override an earlier request left on the handle; HTTPGET then undoes
  // the POST mode that POSTFIELDS switched on.
  curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method == "HEAD" || method == "GET" ? nullptr : method.c_str());
  if (method == "GET") curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
  // libcurl keeps the body's address until it is set again, and a later
  // request on the handle without a body of its own would send it again: the
  // client holds the body, and every request that may carry one sets it.
  body_ = body;
  if (method != "GET" && method != "HEAD") {
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
  }
  // libcurl keeps the list's address without copying, so the list lives until the next request.
  // With no headers list_ stays null, which clears the earlier ones.
  if (list_) curl_slist_free_all(list_);
  list_ = nullptr;
  for (auto& h : headers) list_ = curl_slist_append(list_, h.c_str());
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list_);
  return Perform();
}

CurlResult CurlClient::Perform() {
  // The callbacks write into this member, so it is emptied before each transfer and returned as a
  // copy.
  res_ = {};
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, &res_.body);
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, &res_.headers);
  curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(testsupport::kHangLimit).count()));
  res_.code = curl_easy_perform(h_);
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &res_.status);
  curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &res_.connects);
  return res_;
}

}  // namespace cv::http::testing
