#pragma once
// What the notice screens need of a cloud notice: the switch's reading, the
// one link a notice may carry, and its body as HTML. A body is plain text
// with bold, emphasis, line breaks and inline links; nothing else it holds is
// ever taken as mark-up. Stateless apart from the vendor's domain; safe from
// any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::cloudnotice {

// "1", "on", "yes" or "true", whatever the case and surrounding spaces.
bool Truthy(std::string_view value);

struct Link {
  std::string Kind;    // "https" or "route"
  std::string Target;  // the address, or a page of the till
  std::string Label;   // may be empty
};

struct Text {
  std::string Title, Body;
};
// A notice as the cloud sends it.
struct Item {
  std::string ID;
  int64_t Rev = 0;
  std::string SenderKind, SenderName;  // "platform" or "partner"
  std::string Severity;                // "info", "important" or "critical"
  std::map<std::string, Text> Texts;   // by language tag
  std::optional<cloudnotice::Link> Link;
  Time StartsAt{}, ExpiresAt{}, CreatedAt{};
};
// One item of the cloud's list; errors name the key that does not decode.
Result<Item> DecodeItem(std::string_view item_json);

// The first rule the notice breaks ("bad id", "no en-gb text", "unsafe link", ...).
Status Validate(Time now, const Item& item);
// The notice to keep: one whose only fault is its link is kept without it
// (link_dropped set).
Result<Item> Clean(Time now, Item item, bool* link_dropped = nullptr);

struct Picked {
  std::string Tag, Title, Body;
  bool Found = false;
};
// The text for a language: the exact tag, else one of its base language,
// else "en-gb", else the first tag.
Picked PickText(const std::map<std::string, Text>& texts, std::string_view lang);

// "critical" 0, "important" 1, "info" 2, anything else 3.
int SeverityRank(std::string_view severity);
// Trimmed, "_" as "-", lower-case; "" and "en" are "en-gb".
std::string WireLang(std::string_view lang);

struct Pair {
  std::string ID;
  int64_t Rev = 0;
};
// The SHA-256 (hex) of the sorted "id:rev" lines; "" for none.
std::string Have(const std::vector<Pair>& held);
// Most severe first, then newest, then by id; stable.
void SortForCap(std::vector<Item>& items);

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
