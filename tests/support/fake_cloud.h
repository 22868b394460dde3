#pragma once
// A stand-in for the vendor cloud on 127.0.0.1 for enrolment tests: answers
// the registration and signing-key routes with the replies set for them and
// keeps the path of every request. Header-only.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_http.h"

namespace cv::testsupport {

class FakeCloud {
 public:
  using Reply = LoopbackHTTP::Reply;
  FakeCloud() : http_([this](const std::string& head) { return answer(head); }) {}

  // The endpoint as a till is configured with it.
  std::string Endpoint() const { return http_.URL() + "/api"; }

  void SetRegister(Reply r) {
    std::lock_guard lock(mu_);
    register_ = std::move(r);
  }
  void SetSigningKey(Reply r) {
    std::lock_guard lock(mu_);
    signing_key_ = std::move(r);
  }
  // A registration answer with these values.
  static Reply Registered(const std::string& store, const std::string& merchant, const std::string& token,
                          int status = 200) {
    std::string data = "\"store_id\":\"" + store + "\",\"token\":\"" + token + "\"";
    if (!merchant.empty()) data += ",\"merchant_id\":\"" + merchant + "\"";
    return {status, "{\"data\":{" + data + "}}"};
  }
  static Reply Refused(int status, const std::string& code, const std::string& data = "{}") {
    return {status, "{\"error\":{\"code\":\"" + code + "\",\"message\":\"no\"},\"data\":" + data + "}"};
  }

  // The paths asked for, in order.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& p : paths_) n += p == path;
    return n;
  }
  std::string LastBody() { return http_.last_body(); }
  LoopbackHTTP& http() { return http_; }

 private:
  Reply answer(const std::string& head) {
    std::string line = head.substr(0, head.find("\r\n"));
    size_t sp = line.find(' ');
    std::string path = line.substr(sp + 1, line.rfind(' ') - sp - 1);
    std::lock_guard lock(mu_);
    paths_.push_back(path);
    if (path == "/api/v1/stores/register") return register_;
    if (path == "/ui/api/signing-key") return signing_key_;
    return {404, "{}"};
  }

  std::mutex mu_;
  Reply register_{500, "{}"};
  Reply signing_key_{404, "{}"};
  std::vector<std::string> paths_;
  LoopbackHTTP http_;
};

}  // namespace cv::testsupport
