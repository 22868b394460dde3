#pragma once
// The cloud status tests' till registered with the fake cloud's shop
// ("store-1", "tok-1"): the page fixture, a data folder and secrets of its
// own, and the enrolment started on them; routes are the test's to register.

#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/moves.h"
#include "internal/pages/cloudstatus/cloud_auth_chip.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"
#include "internal/settings/store.h"
#include "tests/support/fake_cloud.h"

namespace cv::pages::cloudstatus {

class EnrolledTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/key.bin", nullptr));
    enroll::setCompiledKeyForTest(std::string());
    paths::SetDataDir(fx_->dir());
    cloud_.SetSigningKey({200, R"({"data":{"algorithm":"ed25519","public_key_hex":")" + std::string(64, 'a') + R"("}})"});
    cloud_.SetVersion({200, R"({"pair_move":"approval-v1"})"});
    cloud_.SetShop("store-1", "tok-1");
    cfg_.StoreName = "Old Corner";
    cfg_.Marketplace.EndpointURL = cloud_.Endpoint();
    const std::string public_key(64, 'a');  // outlives the loop, unlike a temporary in its list
    for (auto [k, v] : {std::pair{"marketplace.store_id", "store-1"}, {"marketplace.merchant_id", "m-1"},
                        {"marketplace.token", "tok-1"}, {"marketplace.public_key", public_key.c_str()},
                        {"marketplace.device_id", "till-under-test"}}) {
      ASSERT_TRUE(settings_.Set(ctx_, k, v));
    }
    cloud_.KnowDevice("till-under-test");
    config::Config copy = cfg_;
    enroll::Init(ctx_, copy, settings_, wg_, false);
    deps_.Cfg = &cfg_;
  }
  void TearDown() override {
    setCloudAuthSourcesForTest({});
    enroll::SetMoveHooks({}, {});
    wg_.Wait();
    enroll::resetRuntimeForTest();
    enroll::setCompiledKeyForTest(std::nullopt);
    secrets::SetDefault(nullptr);
    paths::SetDataDir("");
    PagesTest::TearDown();
  }

  enroll::DBSettings settings_{fx_->db()};
  tasks::Group wg_;
  testsupport::FakeCloud cloud_;
  config::Config cfg_;
};

}  // namespace cv::pages::cloudstatus
