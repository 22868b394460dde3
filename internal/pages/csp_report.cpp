/*
 * Receives browsers' reports of content security policy violations and keeps a bounded, counted
 * set of them for staff to read. A posted body is checked for type and size, parsed into raw
 * reports, cleaned, and only then added to the store; the read route returns a snapshot of that
 * store as JSON. Both routes share the store through a shared_ptr, and its mutex covers concurrent
 * requests. The middleware sends the report-only policy header.
 */
#include "internal/pages/csp_report.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pages/json_text.h"
#include "platform/http/http.h"
#include "platform/http/mime.h"

namespace cv::pages {

namespace {

constexpr int64_t kReportBodyCap = 65536;
// Counted in characters, not bytes, so a cleaned field can take up to 1024 bytes in UTF-8.
constexpr size_t kFieldChars = 256;

// Cuts at the first "?" or "#", so "/a?b#c" becomes "/a"; text with neither is kept whole, because
// substr accepts npos as its length.
std::string cutQuery(std::string_view s) { return std::string(s.substr(0, s.find_first_of("?#"))); }

// The strings in v must be valid UTF-8, since dump() throws on anything else; report fields meet
// this by passing through cspSanitize first.
void writeOrderedJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(v.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

// Errors use the same envelope as the successful read, with data null and error filled in.
void refuseReport(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeOrderedJSON(w, status, {{"data", nullptr}, {"error", {{"code", code}, {"message", message}}}});
}

// A number as its text, so a fraction or a sign reads the way the cleaning rule says.
std::string numberText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number()) return it->dump();
  if (it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

// The cleaned violation is the key, so a repeat raises its count even when the store is full, and
// the first sample stays. New keys beyond the limit only raise dropped_, and first_drop is true
// for the first of them alone, which lets the caller warn once. A repeat returns both flags false.
cspReportStore::Added cspReportStore::add(const std::string& sample, const cspViolation& v) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(v); it != entries_.end()) {
    ++it->second.Count;
    return {};
  }
  if (entries_.size() < max_) {
    entries_.emplace(v, cspEntry{v, sample, 1});
    return {.stored = true};
  }
  return {.first_drop = dropped_++ == 0};
}

// Copies the entries under the lock, so the caller can build its answer without holding up new
// reports.
std::vector<cspEntry> cspReportStore::snapshot() const {
  std::vector<cspEntry> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [k, e] : entries_) out.push_back(e);
  }
  // The map's own order is the sort order.
  return out;
}

// Cleans one untrusted field for storage, logs and JSON. Removed characters do not count towards
// the limit, while a replacement character does.
std::string cspSanitize(std::string_view s) {
  constexpr char32_t kInvalid = static_cast<char32_t>(-1);
  std::string out;
  size_t kept = 0;
  bool in_bad_run = false;
  for (size_t i = 0; i < s.size() && kept < kFieldChars;) {
    size_t start = i;
    char32_t c = DecodeRune(s, i);
    if (c == kInvalid) {
      // One replacement character for a whole run of bad bytes.
      if (!in_bad_run) {
        AppendRune(out, 0xFFFD);
        ++kept;
      }
      in_bad_run = true;
      continue;
    }
    // Any decodable character ends a bad run, even one dropped by the next check, so bad bytes on
    // both sides of a control character yield two replacement characters.
    in_bad_run = false;
    // Drops control characters along with the Unicode line and paragraph separators, which could
    // otherwise split a log line.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) continue;
    out.append(s.substr(start, i - start));
    ++kept;
  }
  return out;
}

std::string cspDocumentPath(std::string_view uri) {
  std::string cut = cutQuery(uri);
  auto u = boost::urls::parse_uri_reference(cut);
  // Text that does not parse, or has neither scheme nor authority, is returned as cut: "/till?x=1"
  // gives "/till". An absolute address loses its scheme and host, and an empty path becomes "/".
  if (!u || (!u->has_scheme() && !u->has_authority())) return cut;
  // "about:blank" and the like have no path of their own, only an opaque part.
  std::string path(u->encoded_path());
  if (!u->has_authority() && !path.starts_with("/")) path.clear();
  return path.empty() ? "/" : path;
}

std::pair<cspViolation, std::string> rawCSPViolation::sanitize() const {
  std::string directive = EffectiveDirective;
  // Older reports may carry only the violated directive with its sources, so "script-src 'self'"
  // is reduced to "script-src". If both are blank the result stays empty, and the POST handler
  // refuses the body.
  if (directive.empty()) {
    std::string_view v = TrimSpace(ViolatedDirective);
    directive = std::string(v.substr(0, v.find(' ')));
  }
  int64_t line = 0;
  std::string_view digits = TrimSpace(LineNumber);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
  // from_chars may already have stored a leading part, such as 12 from "12.5", so the value is
  // reset unless the whole text was used. Missing, negative and overflowing numbers also end as 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || line < 0) line = 0;
  cspViolation v{cspSanitize(directive), cspSanitize(cutQuery(BlockedURI)), cspSanitize(cspDocumentPath(DocumentURI)),
                 cspSanitize(cutQuery(SourceFile)), line};
  return {std::move(v), cspSanitize(Sample)};
}

// Turns either report format into the same raw records without cleaning them. Parsing runs with
// exceptions off, so broken JSON shows up as a discarded value.
Result<std::vector<rawCSPViolation>> parseCSPReports(std::string_view media_type, std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(Error("malformed report"));
  std::vector<rawCSPViolation> out;
  if (media_type == "application/csp-report") {
    if (!doc.is_object() || !doc.contains("csp-report") || !doc["csp-report"].is_object()) {
      return Fail(Error("malformed report"));
    }
    const auto& r = doc["csp-report"];
    out.push_back({jsonText(r, "document-uri"), jsonText(r, "effective-directive"), jsonText(r, "violated-directive"),
                   jsonText(r, "blocked-uri"), jsonText(r, "source-file"), jsonText(r, "script-sample"),
                   numberText(r, "line-number")});
    return out;
  }
  if (!doc.is_array()) return Fail(Error("malformed report"));
  for (const auto& rep : doc) {
    // Entries of other report types are skipped, not refused. An array without any violation
    // therefore gives an empty list, which the handler answers with 204.
    if (!rep.is_object() || jsonText(rep, "type") != "csp-violation") continue;
    auto b = rep.find("body");
    // Stands in for a missing or malformed body. Its fields all read as empty, so such an entry
    // reaches the handler without a directive and the whole request is refused.
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const auto& body_obj = b != rep.end() && b->is_object() ? *b : kEmpty;
    std::string doc_uri = jsonText(body_obj, "documentURL");
    if (doc_uri.empty()) doc_uri = jsonText(rep, "url");
    out.push_back({doc_uri, jsonText(body_obj, "effectiveDirective"), "", jsonText(body_obj, "blockedURL"),
                   jsonText(body_obj, "sourceFile"), jsonText(body_obj, "sample"), numberText(body_obj, "lineNumber")});
  }
  return out;
}

http::Handler cspReportOnlyMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Set before the next handler runs, because headers can no longer be added once that handler
    // has begun its response. Browsers report breaches of this policy but do not block anything
    // for it.
    w.header().Set("Content-Security-Policy-Report-Only", std::string(kCSPReportOnlyPolicy));
    next(w, r);
  };
}

void registerCSPReport(auth::Router& router, std::shared_ptr<cspReportStore> store,
                       std::function<bool(http::Request&)> can_read) {
  router.Handle(
      "POST /csp-report",
      [store](http::ResponseWriter& w, http::Request& r) {
        auto mt = http::ParseMediaType(r.header().Get("Content-Type"));
        // Only the bare type is compared, in lower case, so a parameter such as charset does not
        // matter; an unparseable header becomes "" and is refused.
        std::string type = mt ? ToLowerASCII(mt->type) : "";
        if (type != "application/csp-report" && type != "application/reports+json") {
          return refuseReport(w, 415, "unsupported_media_type",
                              "expected application/csp-report or application/reports+json");
        }
        auto body = http::ReadAll(r.body(), kReportBodyCap);
        if (!body) {
          if (Is(body.error(), http::ErrBodyTooLarge))
            return refuseReport(w, 413, "too_large", "report body too large");
          return refuseReport(w, 400, "bad_request", "unreadable report body");
        }
        if (TrimSpace(*body).empty()) return refuseReport(w, 400, "bad_request", "empty report body");
        auto raw = parseCSPReports(type, *body);
        if (!raw) return refuseReport(w, 400, "bad_request", "malformed report");
        // All reports are cleaned and checked in a first pass and stored in a second. Adding them
        // in one loop would leave the earlier ones stored when a later one is refused.
        std::vector<std::pair<cspViolation, std::string>> clean;
        for (const auto& v : *raw) {
          clean.push_back(v.sanitize());
          // One report without a directive spoils the whole body: nothing of it is kept.
          if (clean.back().first.EffectiveDirective.empty()) {
            return refuseReport(w, 400, "bad_request", "report has no directive");
          }
        }
        for (const auto& [v, sample] : clean) {
          auto added = store->add(sample, v);
          if (added.stored) {
            logging::L().Infof("csp-report: new violation directive={} blocked={} document={} source={} line={}",
                               Quote(v.EffectiveDirective), Quote(v.BlockedURI), Quote(v.DocumentPath),
                               Quote(v.SourceFile), v.Line);
          }
          if (added.first_drop) {
            logging::L().Warnf("csp-report: {} unique violations stored; further new ones are only counted",
                               store->capacity());
          }
        }
        // Repeats and dropped violations get the same 204 as new ones, so the sender learns
        // nothing about the store's state.
        w.WriteHeader(204);
      },
      // No session needed: the sign-in step lets browsers' reports through
      // while the sink is on (the path has one access, shared with the read).
      auth::kSignedInRoute);
  router.Handle(
      "GET /csp-report",
      [store, can_read](http::ResponseWriter& w, http::Request& r) {
        // An unset can_read refuses everyone, so leaving the callback out closes the read route
        // rather than opening it.
        if (!can_read || !can_read(r)) {
          return refuseReport(w, 403, "forbidden", "manager or admin required");
        }
        auto rows = nlohmann::ordered_json::array();
        for (const auto& e : store->snapshot()) {
          rows.push_back({{"effective_directive", e.V.EffectiveDirective},
                          {"blocked_uri", e.V.BlockedURI},
                          {"document_path", e.V.DocumentPath},
                          {"source_file", e.V.SourceFile},
                          {"line", e.V.Line},
                          {"sample", e.Sample},
                          {"count", e.Count}});
        }
        writeOrderedJSON(w, 200, {{"data", std::move(rows)}, {"error", nullptr}});
      },
      auth::kSignedInRoute);
}

}  // namespace cv::pages
