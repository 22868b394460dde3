#pragma once
// A real server on a loopback port for the tests of this package, with a raw
// socket client for bytes no library would send and a libcurl client for the rest.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/server.h"
#include "tests/support/eventually.h"

namespace cv::http::testing {

// Serves handler on 127.0.0.1 on a free port until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler h, Limits limits = {});
  ~TestServer();
  Server& server() { return *server_; }
  int port() const { return port_; }
  std::string url(std::string_view path) const;
  // Shuts down now (idempotent); the result of Shutdown.
  Status Stop(std::chrono::steady_clock::duration grace = std::chrono::seconds(5));

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
  bool stopped_ = false;
};

// A raw TCP client. Reads wait at most the given limit (a bound against a hang,
// never a condition of the test).
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  bool Send(std::string_view data);
  // Reads until the text appears; what was read (also when it did not).
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds limit = testsupport::kHangLimit);
  // Reads until the server closes; true when it did within the limit.
  bool ReadUntilClosed(std::string& out, std::chrono::milliseconds limit = testsupport::kHangLimit);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

struct CurlResult {
  long status = 0;
  std::string body;
  std::string headers;  // raw header block(s)
  long connects = 0;    // new connections this transfer opened
  CURLcode code = CURLE_OK;
  // The value of the first header of that name (any letter case); "" when none.
  std::string Header(std::string_view name) const;
};

class CurlClient {
 public:
  CurlClient();
  ~CurlClient();
  CURL* handle() { return h_; }
  // One request on the handle (connections are reused between calls).
  CurlResult Do(const std::string& method, const std::string& url, const std::string& body = {},
                std::vector<std::string> headers = {});
  CurlResult Perform();  // after setting options on handle() yourself

 private:
  CURL* h_;
  std::string body_;  // the body of the last request, alive as long as libcurl may read it
  curl_slist* list_ = nullptr;
  CurlResult res_;
};

}  // namespace cv::http::testing
