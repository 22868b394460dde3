// The key link of a till that lacks the shop's backup key, in a real browser
// against the real program and a fake cloud that holds no copy of the key:
// the link asks for the saved key, and the key typed in links the till, in
// English and in Arabic.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/offsite/key_store.h"
#include "internal/offsite/recovery_code.h"
#include "tests/browser/browser_server.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv {
namespace cloud_key_link_flow {

TEST(Browser, CloudKeyLinkWithoutACopy) {
  testsupport::TempDir tmp("browser-cloud-key-link");
  testsupport::FakeCloud cloud;
  const std::string data = tmp.path() + "/data";
  // The shop's key, made by its first till; the cloud keeps a copy at first.
  const std::vector<unsigned char> key(32, 0x5a);
  testsupport::FakeCloud::Key known;
  known.generation = 1;
  known.fingerprint = offsite::Fingerprint(key);
  known.dek_b64 = Base64Encode(key);
  cloud.SetCloudKey(known);
  // What the script asks for by a file: the owner deletes the cloud's copy
  // ("drop-copy"), or the till loses its key while the cloud holds a copy
  // again ("forget-key").
  std::atomic<bool> done{false};
  std::thread owner([&] {
    while (!done) {
      if (std::filesystem::exists(data + "/drop-copy")) {
        auto held = cloud.CloudKey();
        held.dek_b64.clear();
        cloud.SetCloudKey(held);
        std::filesystem::remove(data + "/drop-copy");
      }
      if (std::filesystem::exists(data + "/forget-key")) {
        std::filesystem::remove_all(data + "/keys");
        cloud.SetCloudKey(known);
        std::filesystem::remove(data + "/forget-key");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  browsertest::RunScriptOnProgram(tmp.path(), "cloud_key_link.js", nullptr, {data, offsite::EncodeRecovery(1, key)},
                                  {{"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()},
                                   {"CV_MARKETPLACE_STORE_ID", "store-1"},
                                   {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}});
  done = true;
  owner.join();
  EXPECT_TRUE(cloud.Requests("POST", "/v1/stores/backups/key-requests").empty()) << "the owner was never asked";
}

}  // namespace cloud_key_link_flow
}  // namespace cv
