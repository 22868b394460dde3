#pragma once
// A releases service on 127.0.0.1 for tests: releases with their files, a
// "checksums.txt" over them signed by the test's own Ed25519 key, answered at
// "/releases/latest" and "/releases/tags/v<version>", files under
// "/files/v<version>/<name>". Any path can be given a reply of its own.
// Counts each path's requests. Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/releasesig/test_signer_test.h"
#include "internal/updates/release.h"
#include "tests/support/loopback_http.h"

namespace cv::updates::testing {

class FakeReleases {
 public:
  using Reply = testsupport::LoopbackHTTP::Reply;
  struct File {
    std::string name, bytes;
  };

  FakeReleases()
      : server_([this](const std::string& head) {
          std::string path = head.substr(head.find(' ') + 1);
          path = path.substr(0, path.find(' '));
          std::lock_guard lock(mu_);
          ++hits_[path];
          auto it = replies_.find(path);
          return it == replies_.end() ? Reply{.status = 404, .body = "not found"} : it->second;
        }) {}

  std::string Base() const { return server_.URL() + "/releases"; }
  std::string FileURL(const std::string& version, const std::string& name) const {
    return server_.URL() + "/files/v" + version + "/" + name;
  }
  // The key list a till must carry to trust this service's signatures.
  const std::string& KeyHex() const { return signer_.hex; }
  const releasesig::testing::Signer& signer() const { return signer_; }

  // Publishes a release of the files with their signed checksums; the last
  // one published is the latest. extra_sums go into checksums.txt as written.
  void Publish(const std::string& version, const std::vector<File>& files, const std::string& extra_sums = {}) {
    std::string sums = extra_sums;
    for (const auto& f : files) sums += SHA256Hex(f.bytes) + "  " + f.name + "\n";
    std::vector<File> all = files;
    all.push_back({"checksums.txt", sums});
    all.push_back({"checksums.txt.sig", signer_.Line(sums) + "\n"});
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& f : all) {
      Set("/files/v" + version + "/" + f.name, {.body = f.bytes});
      assets.push_back({{"name", f.name}, {"browser_download_url", FileURL(version, f.name)}});
    }
    SetRelease(version, assets);
  }
  // A release answer with these assets, at its tag and as the latest.
  void SetRelease(const std::string& version, const nlohmann::json& assets, std::string tag = {}) {
    nlohmann::json rel = {{"tag_name", tag.empty() ? "v" + version : tag},
                          {"html_url", server_.URL() + "/page/v" + version},
                          {"assets", assets}};
    Set("/releases/tags/v" + version, {.body = rel.dump()});
    Set("/releases/latest", {.body = rel.dump()});
  }
  void Set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string URL() const { return server_.URL(); }

 private:
  releasesig::testing::Signer signer_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  testsupport::LoopbackHTTP server_;  // last: stops before the maps go
};

}  // namespace cv::updates::testing
