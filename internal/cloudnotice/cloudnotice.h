#pragma once
// What the notice screens need of a cloud notice: the switch's reading, the
// one link a notice may carry, and its body as HTML. A body is plain text
// with bold, emphasis, line breaks and inline links; nothing else it holds is
// ever taken as mark-up. Stateless apart from the vendor's domain; safe from
// any thread.

#include <optional>
#include <string>
#include <string_view>

namespace cv::cloudnotice {

// "1", "on", "yes" or "true", whatever the case and surrounding spaces.
bool Truthy(std::string_view value);

struct Link {
  std::string Kind;    // "https" or "route"
  std::string Target;  // the address, or a page of the till
  std::string Label;   // may be empty
};

// The link stored with a notice, when it is there and passes the link rules.
std::optional<Link> ParseLink(std::string_view link_json);

// An https address on the vendor's own domain (or a subdomain of it), with
// no user information, 1 to 300 bytes and no blank or control byte.
bool SafeHTTPS(std::string_view target);

// The body as HTML. links_allowed keeps the inline links to safe addresses as
// anchors opening in a new tab; otherwise only their labels stay.
std::string RenderBody(std::string_view body, bool links_allowed);

// The domain "https" links are checked against: the deployment's, set once at
// start ("corvane.com" unless set).
void SetVendorDomain(std::string domain);
std::string VendorDomain();

}  // namespace cv::cloudnotice
