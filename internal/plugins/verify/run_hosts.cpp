#include "internal/plugins/verify/run_hosts.h"

#include <algorithm>

#include "internal/base/text.h"

namespace cv::plugins::verify {

const Error ErrRunsInCloud("plugin runs in the cloud, not on a till");

namespace {

bool hostsName(const manifest::Manifest& m, std::string_view h) {
  return std::find(m.Hosts.begin(), m.Hosts.end(), h) != m.Hosts.end();
}

std::string hostList(const std::vector<std::string>& hosts) {
  std::string s = "[";
  for (size_t i = 0; i < hosts.size(); ++i) s += (i ? " " : "") + hosts[i];
  return s + "]";
}

}  // namespace

bool RunsOnTill(const manifest::Manifest& m) { return m.Hosts.empty() || hostsName(m, "till"); }
bool IsCloudHosted(const manifest::Manifest& m) { return hostsName(m, "cloud"); }

Status RefuseOnTill(const manifest::Manifest& m) {
  if (RunsOnTill(m)) return Ok();
  return Fail(Errorw(fmt::format("{}: {} declares hosts {}", ErrRunsInCloud.message(), m.ID, hostList(m.Hosts)),
                     {ErrRunsInCloud}));
}

Status validateHosts(const manifest::Manifest& m) {
  for (size_t i = 0; i < m.Hosts.size(); ++i) {
    const auto& h = m.Hosts[i];
    if (h != "till" && h != "cloud") {
      return Fail(Errorf("manifest hosts {} is not {} or {}", Quote(h), Quote("till"), Quote("cloud")));
    }
    if (std::find(m.Hosts.begin(), m.Hosts.begin() + static_cast<long>(i), h) != m.Hosts.begin() + static_cast<long>(i)) {
      return Fail(Errorf("manifest hosts lists {} twice", Quote(h)));
    }
  }
  if (m.CanonicalType == "channel") {
    if (m.Hosts != std::vector<std::string>{"cloud"}) {
      return Fail(Errorf("a channel plugin must declare hosts [{}] (got {})", Quote("cloud"), hostList(m.Hosts)));
    }
  } else {
    if (m.ChannelContract != 0) {
      return Fail(Errorf("manifest channel_contract is only allowed on a plugin of canonical_type {}", Quote("channel")));
    }
    if (IsCloudHosted(m)) {
      return Fail(Errorf("manifest hosts {} is only allowed on a plugin of canonical_type {}", Quote("cloud"),
                         Quote("channel")));
    }
  }
  return Ok();
}

}  // namespace cv::plugins::verify
