#pragma once
// The merchant terms the operator accepts before the till registers (which
// version, in which language, when), their page on the vendor's site, and
// the addresses of the cloud's web front derived from the API endpoint.

#include <string>
#include <string_view>

#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll {

inline constexpr std::string_view kTermsVersion = "merchant-terms-v1.0";
// The vendor's public web site, under which the terms page lives.
inline constexpr std::string_view kVendorSite = "https://corvane.com";

struct TermsAcceptance {
  std::string version, locale, accepted_at;
  bool accepted = false;
};

// Records the acceptance of the current version now.
Status RecordTermsAcceptance(const Context& ctx, Settings& settings, std::string_view locale);
TermsAcceptance AcceptedTerms(const Context& ctx, Settings& settings);
// Sends the recorded acceptance; "marketplace.terms_sent_version" once the cloud took it.
Status SendTermsAcceptance(const Context& ctx, const config::Config& cfg, Settings& settings);

// The locale's language: lower-cased, cut at the first "-" or "_".
std::string termsLang(std::string_view locale);
// prefix: "app/" or empty.
std::string termsURL(std::string_view locale, std::string_view prefix);
// The terms page for the locale as this build's channel links it.
std::string TermsLink(std::string_view locale);
// A terms version as a label shows it: its hyphens never break the line.
std::string UnbrokenTermsVersion(std::string_view version);

// Before a marketplace fetch that registers the till on the way: a till
// without a cloud credential and without the current terms records them
// when accept is set. Answers whether they are still needed.
Result<bool> TermsGate(const Context& ctx, Settings& settings, bool accept, std::string_view locale);

// The endpoint without trailing "/" and without a trailing "/api".
std::string WebBase(std::string_view endpoint);
// The cloud web's locale for a till locale ("de_DE" → "de-de"); "en-gb" when unknown.
std::string CloudLocale(std::string_view locale);
std::string PartnerURL(std::string_view endpoint, std::string_view store_id, std::string_view locale);

}  // namespace cv::enroll
