#include "internal/cloudnotice/cloudnotice.h"

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/html_escape.h"
#include "internal/base/text.h"

namespace cv::cloudnotice {

namespace {

constexpr size_t kMaxLabelChars = 40;
constexpr size_t kMaxTargetBytes = 300;
constexpr std::array<std::string_view, 9> kRoutes = {"/",        "/menu",    "/inventory", "/orders", "/settings",
                                                     "/reports", "/help",    "/plugins",   "/notices"};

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
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
  if (u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) {
    return !(c == 0x061C || c == 0x200C || c == 0x200D || c == 0x200E || c == 0x200F);
  }
  return false;
}

bool controlFree(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (isControl(DecodeRune(s, i))) return false;
  }
  return true;
}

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

bool checkLink(const Link& l) {
  if (RuneCount(l.Label) > kMaxLabelChars || !controlFree(l.Label)) return false;
  if (l.Kind == "https") return SafeHTTPS(l.Target);
  if (l.Kind == "route") {
    for (std::string_view r : kRoutes) {
      if (l.Target == r) return true;
    }
  }
  return false;
}

const RE2& inlineLink() {
  static const RE2 re(R"(\[([^\]\n]{1,80})\]\(([^)\s]{1,300})\))");
  return re;
}

}  // namespace

bool Truthy(std::string_view value) {
  std::string v = ToLowerASCII(TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void SetVendorDomain(std::string domain) {
  std::lock_guard lock(domainMu());
  domainValue() = ToLowerASCII(TrimSpace(domain));
}

std::string VendorDomain() {
  std::lock_guard lock(domainMu());
  return domainValue();
}

bool SafeHTTPS(std::string_view target) {
  if (target.empty() || target.size() > kMaxTargetBytes) return false;
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  auto u = boost::urls::parse_uri(target);
  if (!u) return false;
  if (!EqualFoldASCII(u->scheme(), "https")) return false;
  // "https:host/path" has no authority: an opaque address no browser reads as meant.
  if (!u->has_authority() || u->has_userinfo()) return false;
  std::string host = ToLowerASCII(u->encoded_host());
  std::string domain = VendorDomain();
  if (host.empty() || domain.empty()) return false;
  return host == domain || (host.size() > domain.size() + 1 && host.ends_with("." + domain));
}

std::optional<Link> ParseLink(std::string_view link_json) {
  if (TrimSpace(link_json).empty()) return std::nullopt;
  auto doc = nlohmann::json::parse(link_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Link l;
  for (auto [key, field] : {std::pair{"kind", &l.Kind}, {"target", &l.Target}, {"label", &l.Label}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (!checkLink(l)) return std::nullopt;
  return l;
}

std::string RenderBody(std::string_view body, bool links_allowed) {
  std::string text = toNFC(body);
  std::erase(text, '\0');

  // Inline links first, so escaping cannot break an address; a kept anchor
  // waits behind a NUL-framed placeholder that no body can hold any more.
  std::vector<std::string> anchors;
  std::string staged;
  size_t pos = 0;
  re2::StringPiece input(text);
  re2::StringPiece groups[3];
  while (pos <= text.size() &&
         inlineLink().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    staged.append(text, pos, start - pos);
    std::string lbl(groups[1]), tgt(groups[2]);
    if (!links_allowed) {
      staged += lbl;
    } else if (SafeHTTPS(tgt)) {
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

  std::string html = EscapeHTML(staged);
  static const RE2 strong(R"(\*\*([^*\n]+?)\*\*)");
  static const RE2 em(R"(\*([^*\n]+?)\*)");
  RE2::GlobalReplace(&html, strong, R"(<strong>\1</strong>)");
  RE2::GlobalReplace(&html, em, R"(<em>\1</em>)");

  std::string out;
  out.reserve(html.size());
  for (size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '\r' && i + 1 < html.size() && html[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "<br>";
    } else if (c == '\0') {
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
