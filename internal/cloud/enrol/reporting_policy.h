#pragma once
// Whether this till may talk to the cloud about itself, and the automatic
// registration that follows from it. One policy with a fixed order of
// reasons decides for the automatic registration, the change events kept
// for the cloud, the report of a changed program version and the check-ins;
// a release build that finished its setup and showed the start-up notice
// registers itself in the background. Safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/time.h"
#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll {

inline constexpr std::string_view kNoticeVersion = "checkin-notice-v2";

// An optional "v" and three dot-separated numbers, nothing else.
bool IsReleaseVersion(std::string_view version);

// (allowed, reason): the first of "dev_build", "demo", "never_register",
// "stopped", "setup_incomplete", "notice_not_shown", "country_denied" and
// "replica" that applies.
std::pair<bool, std::string> ReportingAllowed(const Context& ctx, const config::Config& cfg, Settings& settings);
// The policy's allowed flag over a look-up of settings values, for the
// change-events store.
using SettingsPredicate = std::function<bool(const std::function<std::string(std::string_view)>& setting)>;
SettingsPredicate ReportingPolicy(const config::Config& cfg);
// The policy, then "registered" and "held".
std::pair<bool, std::string> AutoRegisterAllowed(const Context& ctx, const config::Config& cfg, Settings& settings);

bool AutoRegistered(const Context& ctx, Settings& settings);
bool Stopped(const Context& ctx, Settings& settings);

// The settings page's registration card: "not_registered", "registered" or
// "paused", and the last check-in (zero when none).
std::pair<std::string, Time> CurrentCardStatus(const Context& ctx, Settings& settings);

bool NoticeShown(const Context& ctx, Settings& settings);
// Records the notice as shown (once) and wakes the automatic registration.
Status MarkNoticeShown(const Context& ctx, Settings& settings, Time now);
bool NoticePending();
void PublishNoticePending(const Context& ctx, Settings& settings);
// Wakes the automatic registration (and a device registration waiting while stopped).
void KickAutoRegister();

// At start: a changed program version, through onChange(ctx, previous, current)
// when the policy allows it and a version was remembered.
using VersionChange = std::function<void(const Context&, std::string_view, std::string_view)>;
void ReportVersionChange(const Context& ctx, const config::Config& cfg, Settings& settings,
                         const VersionChange& onChange);

}  // namespace cv::enroll
