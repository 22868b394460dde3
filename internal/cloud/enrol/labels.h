#pragma once
// The fixed labels of the till's signed messages and of its host tag. They
// are settled for the life of the system: the cloud verifies signatures made
// with the first three, and every start compares host tags made with the
// fourth. Test fakes include this header so that they check what the till
// makes.

#include <string_view>

namespace cv::enroll {

// The first line of the approval key's proof of possession.
inline constexpr std::string_view kPopLabel = "corvane-approval-key-pop-v001";
// The first line of a signed move decision.
inline constexpr std::string_view kMoveDecisionLabel = "corvane-approval-move-decision-v001";
// The first line of a signed answer to a re-registration challenge.
inline constexpr std::string_view kReregisterLabel = "corvane-approval-reregister-v001";
// The HMAC key of the host tag that tells a data folder copied to other hardware.
inline constexpr std::string_view kHostTagLabel = "corvane-till-identity-host-tag-v1";

static_assert(kPopLabel.size() == 29);
static_assert(kMoveDecisionLabel.size() == 35);
static_assert(kReregisterLabel.size() == 32);
static_assert(kHostTagLabel.size() == 33);

}  // namespace cv::enroll
