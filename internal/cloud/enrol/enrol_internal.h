#pragma once
// The enrolment's own routines, shared with its tests.

#include <optional>
#include <string>
#include <string_view>

#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll {

// The registration attempt slot: one registration-like exchange at a time.
bool acquireAttempt(const Context& ctx);
void releaseAttempt();

Status fetchSigningKey(const Context& ctx, std::string_view endpoint, Settings& settings);
// Records what a registration's outcome means for the next ones: a live
// device blocks for a while, a refused approval key until a new shop.
void noteRegisterOutcome(const Context& ctx, Settings& settings, const std::optional<Error>& err);

std::optional<std::string> challengeOf(std::string_view body);
std::string countryCode(std::string_view country);
std::string regionForCountry(std::string_view country);
std::string signingKeyURL(std::string_view endpoint);
// https, or plain http on loopback only.
Status checkEndpoint(std::string_view url);
std::string shopName(const Context& ctx, const config::Config& cfg, Settings& settings);
Error newCloudHTTPError(std::string_view op, int status, std::string_view body);

// The compiled-in signing key as the build gives it; tests replace it.
void setCompiledKeyForTest(std::optional<std::string> key);

}  // namespace cv::enroll
