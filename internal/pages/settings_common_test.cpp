// The signing-device posture keys resolved to their family and their
// per-country key, which the generic settings writers use to recognise them.
#include "internal/pages/settings_common.h"

#include <gtest/gtest.h>

#include "internal/pages/deps.h"

namespace cv::pages {
namespace {

TEST(FiscalPostureKey, FamiliesResolveToTheirCountrysKey) {
  Deps deps;
  deps.UpdateState([](RuntimeState& s) { s.Country = " AT "; });
  struct Case {
    std::string key;
    fiscalPostureKey want;
  };
  const std::string configured = "fiscal.signing_device_configured", failing = "fiscal.signing_device_failing_since";
  const Case cases[] = {
      {configured + ".DE", {configured, configured + ".de"}},
      {configured + ". De ", {configured, configured + ".de"}},
      {configured, {configured, configured + ".at"}},
      {failing, {failing, failing + ".at"}},
      {failing + ".TR", {failing, failing + ".tr"}},
      {"store.name", {"store.name", "store.name"}},
      {configured + "_x", {configured + "_x", configured + "_x"}},
      {"fiscal.signing_device", {"fiscal.signing_device", "fiscal.signing_device"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveFiscalPostureKey(deps, c.key), c.want) << c.key;
}

}  // namespace
}  // namespace cv::pages
