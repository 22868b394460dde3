#pragma once
// Test code only: a marketplace on 127.0.0.1:<free port>, programmed by the
// test and recording every request. Its test program also compiles
// platform/http/testserver_test.cpp.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/testserver_test.h"

namespace cv::plugins::testmarket {

struct Answer {
  int status = 200;
  std::string body;
};

struct Seen {
  std::string method, path, query, authorization, body, range;
  std::string raw_path, content_type;  // the path as sent, before decoding
};

// How a bundle is served: the first `cuts` answers stop after cut_after
// bytes of the body with the connection closed; ignore_range answers every
// request whole with 200; pad bytes of junk follow the bundle's own.
struct BundleMode {
  size_t cut_after = 0;
  int cuts = 0;
  bool ignore_range = false;
  size_t pad = 0;
};

class FakeMarket {
 public:
  FakeMarket();
  ~FakeMarket();
  // "http://127.0.0.1:<port>/api", the endpoint a till is given.
  std::string Base() const;

  // Catalogue page by page token ("" for the first page).
  void SetPage(const std::string& token, Answer a);
  void SetToken(Answer a);
  // Answers for the next token requests, in order, before SetToken's.
  void QueueToken(Answer a);
  void SetAck(int status);
  void SetHealth(int status);
  // Catalogue requests answered only once the test releases them.
  void HoldCatalog(bool hold);
  // Any other path under the endpoint (revocations, telemetry, install state,
  // the signing key): its fixed answer. Unknown paths answer 404.
  void SetAnswer(const std::string& path, Answer a);
  // The answer at path for a request whose body holds body_has; any other
  // request there gets the path's plain answer.
  void SetAnswerWhen(const std::string& path, const std::string& body_has, Answer a);
  // A bundle at path (under the endpoint), with "Range: bytes=N-" answered
  // 206; a path without one answers 404.
  void SetBundle(const std::string& path, std::string bytes);
  void SetBundleMode(const std::string& path, BundleMode m);

  std::vector<Seen> Requests() const;
  int CatalogRequests() const;

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::map<std::string, Answer> pages_, answers_;
  std::map<std::string, std::pair<std::string, Answer>> answers_when_;
  std::map<std::string, std::string> bundles_;
  std::map<std::string, BundleMode> modes_;
  Answer token_{404, "{}"};
  std::deque<Answer> queued_tokens_;
  int ack_ = 204, health_ = 200;
  std::vector<Seen> seen_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace cv::plugins::testmarket
