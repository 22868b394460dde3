/*
 * Reads cloud notices from JSON, checks them against content rules, picks a language and renders
 * the body as HTML. DecodeItem settles only the shape and types; Validate or Clean must follow it
 * to apply the rules, one refusing a notice for a bad link and the other dropping the link.
 * RenderBody tests link targets again while it renders, so its output does not depend on an
 * earlier check. All https links go through SafeHTTPS, which reads the vendor domain shared by the
 * process under a mutex. The remaining helpers order notices and sum up which ones are held.
 */
#include "internal/cloudnotice/cloudnotice.h"

#include <openssl/sha.h>
#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"

namespace cv::cloudnotice {

namespace {

// Labels are counted in code points but targets in bytes. This limit is for a notice's own link;
// inline links in a body allow 80 characters, set in their pattern.
constexpr size_t kMaxLabelChars = 40;
constexpr size_t kMaxTargetBytes = 300;
// Targets are compared whole, so "/menu/" or "/menu?tab=1" is refused.
constexpr std::array<std::string_view, 9> kRoutes = {"/",        "/menu",    "/inventory", "/orders", "/settings",
                                                     "/reports", "/help",    "/plugins",   "/notices"};

// Guards domainValue, which hands out a bare reference: callers hold this lock for as long as they
// use it.
std::mutex& domainMu() {
  static std::mutex mu;
  return mu;
}
std::string& domainValue() {
  static std::string d = "corvane.com";
  return d;
}

// Right-to-left text needs the marks and joiners; every other format
// character could hide or reorder what the label says.
bool isControl(char32_t c) {
  // Tab and line feed count as controls too, which is why checkContent takes the line feeds out of
  // a body before testing it.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
  if (u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) {
    // For example, the right-to-left override U+202E and the zero width space U+200B are refused,
    // while the zero width joiner U+200D passes.
    return !(c == 0x061C || c == 0x200C || c == 0x200D || c == 0x200E || c == 0x200F);
  }
  return false;
}

bool controlFree(std::string_view s) {
  // The loop has no step of its own because DecodeRune moves i past the character it reads.
  for (size_t i = 0; i < s.size();) {
    if (isControl(DecodeRune(s, i))) return false;
  }
  return true;
}

// Composes characters so that length limits count the same text alike: an "e" followed by a
// combining accent becomes one code point. If ICU reports a failure, the text comes back
// unchanged.
std::string toNFC(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString norm = nfc->normalize(in, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  norm.toUTF8String(out);
  return out;
}

// The first link rule broken, "" when none.
std::string checkLink(const Link& l) {
  // The label rules hold for both kinds and run first. An empty label passes, and the kind must
  // match exactly, including case.
  if (RuneCount(l.Label) > kMaxLabelChars) return "link label too long";
  if (!controlFree(l.Label)) return "control characters in link label";
  if (l.Kind == "https") return SafeHTTPS(l.Target) ? "" : "unsafe link";
  if (l.Kind != "route") return "unknown link kind";
  for (std::string_view r : kRoutes) {
    if (l.Target == r) return "";
  }
  return "route not allowed";
}

const RE2& inlineLink() {
  // Shared by checkContent and RenderBody, so the links that are checked are the ones that get
  // rendered. A label cannot hold "]" or a line feed, and a target ends at the first ")" or white
  // space.
  static const RE2 re(R"(\[([^\]\n]{1,80})\]\(([^)\s]{1,300})\))");
  return re;
}

}  // namespace

bool Truthy(std::string_view value) {
  // Case and outer spaces do not matter, so " Yes " is true. Anything outside the four words, the
  // empty string included, is false.
  std::string v = ToLowerASCII(TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void SetVendorDomain(std::string domain) {
  std::lock_guard lock(domainMu());
  // Stored in lower case because SafeHTTPS compares it with a lower-cased host. An empty domain
  // makes SafeHTTPS refuse every link.
  domainValue() = ToLowerASCII(TrimSpace(domain));
}

std::string VendorDomain() {
  std::lock_guard lock(domainMu());
  // The copy is made while the lock is held, so the caller can use it after another thread sets a
  // new domain.
  return domainValue();
}

bool SafeHTTPS(std::string_view target) {
  if (target.empty() || target.size() > kMaxTargetBytes) return false;
  // The byte is unsigned on purpose: as a signed char, everything from 0x80 up would be negative
  // and fall under the test for a space.
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  // parse_uri demands a scheme, so a relative address fails here.
  auto u = boost::urls::parse_uri(target);
  if (!u) return false;
  if (!EqualFoldASCII(u->scheme(), "https")) return false;
  // "https:host/path" has no authority: an opaque address no browser reads as meant.
  if (!u->has_authority() || u->has_userinfo()) return false;
  std::string host = ToLowerASCII(u->encoded_host());
  std::string domain = VendorDomain();
  if (host.empty() || domain.empty()) return false;
  // The dot in the suffix keeps look-alikes out: for a domain example.com, shop.example.com
  // matches and myexample.com does not. The size test also refuses a host that is only the dot and
  // the domain.
  return host == domain || (host.size() > domain.size() + 1 && host.ends_with("." + domain));
}

std::optional<Link> ParseLink(std::string_view link_json) {
  if (TrimSpace(link_json).empty()) return std::nullopt;
  // The false turns exceptions off, so broken JSON comes back as a discarded value. Blank input,
  // bad JSON and a broken link rule all give the same empty answer.
  auto doc = nlohmann::json::parse(link_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Link l;
  for (auto [key, field] : {std::pair{"kind", &l.Kind}, {"target", &l.Target}, {"label", &l.Label}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    // A missing or null field stays empty, but one of another type refuses the link. A missing
    // kind then fails in checkLink as unknown.
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (!checkLink(l).empty()) return std::nullopt;
  return l;
}

std::string RenderBody(std::string_view body, bool links_allowed) {
  std::string text = toNFC(body);
  // NUL bytes must go before the links are staged, because the final loop takes each NUL as the
  // start of a placeholder.
  std::erase(text, '\0');

  // Inline links first, so escaping cannot break an address; a kept anchor
  // waits behind a NUL-framed placeholder that no body can hold any more.
  std::vector<std::string> anchors;
  std::string staged;
  size_t pos = 0;
  re2::StringPiece input(text);
  re2::StringPiece groups[3];
  // The groups point into text, which therefore must not change during the loop. A match is never
  // empty, so pos moves forward each time.
  while (pos <= text.size() &&
         inlineLink().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    staged.append(text, pos, start - pos);
    std::string lbl(groups[1]), tgt(groups[2]);
    // With links switched off the label stays and the address goes; a link that fails SafeHTTPS is
    // instead left as it was typed.
    if (!links_allowed) {
      staged += lbl;
    } else if (SafeHTTPS(tgt)) {
      // The first anchor is staged as NUL, "L0", NUL, which neither escaping nor the emphasis
      // patterns alter. Its label and address are escaped here, since the finished anchor skips
      // the later pass.
      staged += '\0';
      staged += 'L';
      staged += std::to_string(anchors.size());
      staged += '\0';
      anchors.push_back("<a href=\"" + EscapeHTML(tgt) + "\" target=\"_blank\" rel=\"noopener noreferrer\">" +
                        EscapeHTML(lbl) + "</a>");
    } else {
      staged.append(groups[0].data(), groups[0].size());
    }
    pos = start + groups[0].size();
  }
  staged.append(text, pos, std::string::npos);

  // Escaping runs before the emphasis tags are added, or it would turn those tags into visible
  // text.
  std::string html = EscapeHTML(staged);
  static const RE2 strong(R"(\*\*([^*\n]+?)\*\*)");
  static const RE2 em(R"(\*([^*\n]+?)\*)");
  // Strong has to run before em: on "**a**" the em pattern would match the inner "*a*" and leave a
  // star on each side.
  RE2::GlobalReplace(&html, strong, R"(<strong>\1</strong>)");
  RE2::GlobalReplace(&html, em, R"(<em>\1</em>)");

  std::string out;
  out.reserve(html.size());
  for (size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    // Dropping the carriage return of a CR LF pair leaves one line break; a lone one is kept.
    if (c == '\r' && i + 1 < html.size() && html[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "<br>";
    } else if (c == '\0') {
      // The number starts two bytes in, after the NUL and the "L". For NUL, "L12", NUL at i = 0,
      // end is 4 and the two bytes from index 2 give 12. Setting i to end skips the closing NUL.
      size_t end = html.find('\0', i + 1);
      size_t index = std::stoul(html.substr(i + 2, end - i - 2));
      out += anchors[index];
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace cv::cloudnotice

namespace cv::cloudnotice {

namespace {

using std::chrono::hours;

// An ID that passes holds no colon or line feed, the two characters Have uses to separate its
// entries.
bool idOK(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A title (no line feed) or a body: the first content rule broken.
std::string checkContent(std::string_view text, bool body, bool partner) {
  // Only a body may have line feeds; in a title they stay in the copy and are refused as control
  // characters.
  std::string stripped(text);
  if (body) std::erase(stripped, '\n');
  if (!controlFree(stripped)) return "control characters not allowed";
  // Only a "<" directly before a letter, "/", "!" or "?" counts as HTML, so "a < b" and "<3" pass.
  static const RE2 html(R"(<[A-Za-z/!?])");
  if (RE2::PartialMatch(text, html)) return "html not allowed";
  if (!body) return "";
  // A heading needs white space after its one to six "#" signs, so "#1 choice" passes. A table row
  // is a line that both starts and ends with "|".
  static const RE2 image(R"(!\[)"), heading(R"((?m)^\s{0,3}#{1,6}\s)"), table(R"((?m)^\s*\|.*\|\s*$)");
  if (RE2::PartialMatch(text, image) || RE2::PartialMatch(text, heading) || RE2::PartialMatch(text, table)) {
    return "markdown not allowed";
  }
  re2::StringPiece input(text.data(), text.size()), label, target;
  // Each round consumes the text up to the end of a link, so all links in the body are looked at.
  // A partner is refused at the first one, whatever its target.
  while (RE2::FindAndConsume(&input, inlineLink(), &label, &target)) {
    if (partner) return "partner link";
    if (!SafeHTTPS(std::string_view(target.data(), target.size()))) return "unsafe link in body";
  }
  return "";
}

// Covers every rule except those of the notice's own link, so that Clean can drop the link without
// losing the rest. The first broken rule is returned, and an empty string means none.
std::string validateCore(Time now, const Item& it) {
  if (!idOK(it.ID)) return "bad id";
  if (it.Rev < 0) return "bad rev";
  if (it.Severity != "info" && it.Severity != "important" && it.Severity != "critical") return "bad severity";
  if (it.SenderKind != "partner" && it.SenderKind != "platform") return "bad sender kind";
  size_t name = RuneCount(it.SenderName);
  if (name < 1 || name > 80) return "bad sender name";
  if (!controlFree(it.SenderName)) return "control characters in sender name";
  bool partner = it.SenderKind == "partner";
  if (partner && it.Severity == "critical") return "partner critical";
  // A lifetime must be above zero and may reach exactly 90 days. Expiry is compared with the start
  // and not with now, so a notice that has already run out is not refused here.
  if (it.ExpiresAt <= it.StartsAt || it.ExpiresAt - it.StartsAt > hours(24 * 90)) return "bad lifetime";
  if (it.StartsAt - now > hours(24 * 30)) return "starts too far ahead";
  if (it.Texts.empty()) return "no texts";
  // PickText falls back to this text. The key has to be in lower case, as it is compared as it
  // stands.
  if (!it.Texts.contains("en-gb")) return "no en-gb text";
  for (const auto& [tag, t] : it.Texts) {
    if (tag.empty() || tag.size() > 16) return "bad language tag";
    // Lengths and content are tested on the composed text, and the title without outer spaces, but
    // the item keeps its texts as they came. A body may be empty; a title may not.
    std::string title(TrimSpace(toNFC(t.Title))), body = toNFC(t.Body);
    if (size_t n = RuneCount(title); n < 1 || n > 80) return "bad title length";
    if (RuneCount(body) > 1000) return "bad body length";
    if (auto e = checkContent(title, false, partner); !e.empty()) return e;
    if (auto e = checkContent(body, true, partner); !e.empty()) return e;
  }
  return "";
}

std::string validateLink(const Item& it) {
  if (!it.Link) return "";
  if (it.SenderKind == "partner") return "partner link";
  return checkLink(*it.Link);
}

}  // namespace

Result<Item> DecodeItem(std::string_view item_json) {
  auto j = nlohmann::json::parse(item_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("not a JSON object"));
  Item it;
  // A missing or null field keeps its default and is no error here; a required one that stays
  // empty is caught by the later validation.
  auto str = [&](const nlohmann::json& o, const char* key, std::string& into) -> Status {
    auto v = o.find(key);
    if (v == o.end() || v->is_null()) return Ok();
    if (!v->is_string()) return Fail(Errorf("{}: not a string", key));
    into = v->get<std::string>();
    return Ok();
  };
  // Times are stricter than other fields: a missing one leaves the text empty, which is not an RFC
  // 3339 time, so all three must be present.
  auto time = [&](const char* key, Time& into) -> Status {
    std::string text;
    if (auto st = str(j, key, text); !st) return st;
    auto t = ParseRFC3339(text);
    if (!t) return Fail(Errorf("{}: not an RFC 3339 time", key));
    into = t->time;
    return Ok();
  };
  if (auto st = str(j, "id", it.ID); !st) return Fail(st.error());
  if (auto v = j.find("rev"); v != j.end() && !v->is_null()) {
    // A number written as 3.0 is a float to the parser and is refused.
    if (!v->is_number_integer()) return Fail(Error("rev: not an integer"));
    it.Rev = v->get<int64_t>();
  }
  // A sender that is not an object is passed over, and the empty kind then fails validation.
  if (auto v = j.find("sender"); v != j.end() && v->is_object()) {
    if (auto st = str(*v, "kind", it.SenderKind); !st) return Fail(st.error());
    if (auto st = str(*v, "name", it.SenderName); !st) return Fail(st.error());
  }
  if (auto st = str(j, "severity", it.Severity); !st) return Fail(st.error());
  if (auto v = j.find("texts"); v != j.end() && !v->is_null()) {
    if (!v->is_object()) return Fail(Error("texts: not an object"));
    for (auto t = v->begin(); t != v->end(); ++t) {
      if (!t->is_object()) return Fail(Error("texts: not an object"));
      Text text;
      if (auto st = str(*t, "title", text.Title); !st) return Fail(st.error());
      if (auto st = str(*t, "body", text.Body); !st) return Fail(st.error());
      it.Texts[t.key()] = std::move(text);
    }
  }
  if (auto v = j.find("link"); v != j.end() && !v->is_null()) {
    if (!v->is_object()) return Fail(Error("link: not an object"));
    Link l;
    for (auto [key, field] : {std::pair{"kind", &l.Kind}, {"target", &l.Target}, {"label", &l.Label}}) {
      if (auto st = str(*v, key, *field); !st) return Fail(st.error());
    }
    it.Link = std::move(l);
  }
  for (auto [key, field] : {std::pair{"starts_at", &it.StartsAt}, {"expires_at", &it.ExpiresAt},
                            {"created_at", &it.CreatedAt}}) {
    if (auto st = time(key, *field); !st) return Fail(st.error());
  }
  return it;
}

Status Validate(Time now, const Item& item) {
  std::string e = validateCore(now, item);
  // The link is looked at only when everything else holds, so a fault in the notice itself is
  // reported first.
  if (e.empty()) e = validateLink(item);
  if (e.empty()) return Ok();
  return Fail(Error(e));
}

Result<Item> Clean(Time now, Item item, bool* link_dropped) {
  // Set before any check, so the caller's flag has a defined value even when Clean fails.
  if (link_dropped) *link_dropped = false;
  if (std::string e = validateCore(now, item); !e.empty()) return Fail(Error(e));
  if (!validateLink(item).empty()) {
    item.Link.reset();
    if (link_dropped) *link_dropped = true;
  }
  return item;
}

Picked PickText(const std::map<std::string, Text>& texts, std::string_view lang) {
  // The true marks a text as found; the empty Picked at the end is returned only when there are no
  // texts at all.
  auto pick = [](const auto& it) { return Picked{it->first, it->second.Title, it->second.Body, true}; };
  std::string l = ToLowerASCII(TrimSpace(lang));
  std::replace(l.begin(), l.end(), '_', '-');
  if (!l.empty()) {
    // "de_AT" is looked up as "de-at" first, then as "de" or any "de-" tag, then as "en-gb", and
    // last as the first text in the map. The map's keys are not folded, so they should already be
    // in lower case.
    if (auto it = texts.find(l); it != texts.end()) return pick(it);
    size_t dash = l.find('-');
    std::string base = dash != std::string::npos && dash > 0 ? l.substr(0, dash) : l;
    // The map is sorted, so a plain "de" is met before "de-at". The dash in the prefix keeps "de"
    // from matching an unrelated tag that merely starts with those letters.
    for (auto it = texts.begin(); it != texts.end(); ++it) {
      if (it->first == base || it->first.starts_with(base + "-")) return pick(it);
    }
  }
  if (auto it = texts.find("en-gb"); it != texts.end()) return pick(it);
  if (!texts.empty()) return pick(texts.begin());
  return {};
}

int SeverityRank(std::string_view severity) {
  // A lower rank is more urgent, and an unknown severity sorts behind the known ones.
  return severity == "critical" ? 0 : severity == "important" ? 1 : severity == "info" ? 2 : 3;
}

std::string WireLang(std::string_view lang) {
  std::string l = ToLowerASCII(TrimSpace(lang));
  std::replace(l.begin(), l.end(), '_', '-');
  // Only the bare "en" is widened: "en_US" becomes "en-us" and keeps its region.
  return l.empty() || l == "en" ? "en-gb" : l;
}

std::string Have(const std::vector<Pair>& held) {
  // Nothing held gives an empty string and not the hash of an empty text.
  if (held.empty()) return "";
  std::vector<std::string> lines;
  for (const auto& p : held) lines.push_back(fmt::format("{}:{}", p.ID, p.Rev));
  // Sorting makes the hash independent of the order of held. IDs a at revision 2 and b at revision
  // 10 hash the text "a:2", a line feed, "b:10". Any change to this format changes every hash.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  return SHA256Hex(text);
}

void SortForCap(std::vector<Item>& items) {
  // Puts the most urgent first and the newest first within a severity, so cutting the list at the
  // end loses the least. The ID settles equal times, which keeps the order the same however the
  // items arrived.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    int ra = SeverityRank(a.Severity), rb = SeverityRank(b.Severity);
    if (ra != rb) return ra < rb;
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID < b.ID;
  });
}

}  // namespace cv::cloudnotice
