// The report of the cloud rows the till refused: sent once per distinct set
// of failures, and not again after the cloud refused exactly that set.
#include <openssl/sha.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/logging/logger.h"

namespace cv::catalogpull {

namespace {

// Turns the stored apply failures into one bounded list and sends it only when its content is new.
// ReportFailures filters the rows with reportable, writes them as JSON and hashes that text
// together with the scope. The hash is compared with two settings, the last set reported and the
// last set refused, which are the only state kept between calls. Each setting is written after the
// reporter has answered, so an interrupted send is tried again.
constexpr size_t kMaxEntryBytes = 258048;
constexpr size_t kMaxReasonRunes = 500;
constexpr size_t kMaxReceivedIDRunes = 64;

const std::set<std::string, std::less<>> kReportable = {"category", "item",   "item_variant", "item_barcode",
                                                        "modifier_group", "option_set", "layout", "tax_code",
                                                        "staff",    "setting"};

std::string entryJSON(const Failure& f) {
  nlohmann::ordered_json j = {
      {"kind", f.Kind}, {"cloud_id", f.CloudID}, {"version", f.Version}, {"reason", f.Reason}, {"at", f.At}};
  // The default handler throws on bytes that are not UTF-8; this one writes a replacement
  // character. The ordered type keeps the keys in a fixed order, so equal failures give equal text
  // and an equal fingerprint.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The zero byte marks where the scope ends, so the same list under another scope hashes
// differently.
std::string fingerprint(std::string_view scope, const std::string& list) {
  std::string in(scope);
  in += '\0';
  in += list;
  return "v2:" + SHA256Hex(in);
}

}  // namespace

// Returns nullopt when nothing readable is left, and reportable then drops the row. Control
// characters vanish without a space in their place: "a\nb" becomes "ab".
std::optional<std::string> cleanReason(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t r = DecodeRune(text, i);
    if (r == kInvalidRune || r == 0xFFFD) {
      out += '?';
      continue;
    }
    int8_t type = u_charType(static_cast<UChar32>(r));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
    AppendRune(out, r);
  }
  std::string t(TrimUnicodeSpace(out));
  if (RuneCount(t) > kMaxReasonRunes) {
    // DecodeRune moves i on, so after 500 runes it is a byte offset between characters and the cut
    // splits none. The second trim removes a space the cut may have left at the end.
    size_t i = 0;
    for (size_t n = 0; n < kMaxReasonRunes; ++n) DecodeRune(t, i);
    t = std::string(TrimUnicodeSpace(t.substr(0, i)));
  }
  if (t.empty()) return std::nullopt;
  return t;
}

// The limit counts runes read, not bytes written: 64 control characters grow to 512 bytes of
// escapes. Doubling the backslash keeps a literal "\x41" in an id apart from an escape written
// here.
std::string receivedID(std::string_view text) {
  std::string out;
  size_t runes = 0, i = 0;
  while (i < text.size() && runes < kMaxReceivedIDRunes) {
    const size_t at = i;
    char32_t r = DecodeRune(text, i);
    ++runes;
    if (r == kInvalidRune) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      continue;
    }
    int8_t type = u_charType(static_cast<UChar32>(r));
    const bool unseen = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
                        type == U_PARAGRAPH_SEPARATOR || type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR ||
                        type == U_SURROGATE;
    if (unseen || r == '\\') {
      out += r == '\\' ? std::string("\\\\") : fmt::format("\\u{{{:04x}}}", static_cast<uint32_t>(r));
      continue;
    }
    AppendRune(out, r);
  }
  if (i < text.size()) out += "…";
  return out;
}

std::string failuresJSON(const std::vector<Failure>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + entryJSON(list[i]);
  return out + "]";
}

// The first row of a kind and id wins, and the log text below calls the dropped tail the oldest,
// so the input is expected newest first.
std::vector<Failure> reportable(const std::vector<cloud::CloudApplyFailure>& stored) {
  std::vector<Failure> out;
  std::set<std::string> seen;
  // Two bytes for the brackets; each entry then adds its own length and one for a comma.
  size_t size = 2, left_out = 0;
  for (const auto& s : stored) {
    if (!kReportable.contains(s.Entity) || s.Version <= 0) continue;
    // A row whose id is no UUID was refused too: the cloud learns of it by the id it sent.
    auto uuid = canonicalUUID(s.CloudID);
    const std::string id = uuid ? *uuid : receivedID(s.CloudID);
    // The id is marked before the time and reason are checked, so a row dropped by those checks
    // still hides the later rows of its record.
    if (!seen.insert(s.Entity + ":" + id).second) continue;
    auto at = ParseRFC3339(s.At);
    if (!at) continue;
    auto why = cleanReason(s.Reason);
    if (!why) continue;
    Failure f{s.Entity, id, s.Version, *why, FormatRFC3339UTC(at->time)};
    size_t len = entryJSON(f).size() + 1;
    // After the first entry that does not fit, the later ones are left out too, even small ones,
    // so the list stays an unbroken run from the front.
    if (left_out > 0 || size + len > kMaxEntryBytes) {
      ++left_out;
      continue;
    }
    size += len;
    out.push_back(std::move(f));
  }
  if (left_out > 0) {
    logging::L().Infof("catalogpull: apply-failures report left out the {} oldest entries to fit the cloud's body limit",
                       left_out);
  }
  return out;
}

// True means sent and recorded, false means there was nothing new to send.
Result<bool> ReportFailures(const Context& ctx, db::DB& db, std::string_view scope, const Reporter& report) {
  cloud::CloudLinkRepo links;
  settings::SettingsRepo s(db);
  auto stored = links.ListFailures(ctx, db, 500);
  if (!stored) return Fail(stored.error());
  std::vector<Failure> list = reportable(*stored);
  std::string print = fingerprint(scope, failuresJSON(list));
  auto read = [&](std::string_view key) -> Result<std::string> {
    auto v = s.Get(ctx, db, key);
    if (!v) return Fail(Wrap(v.error(), fmt::format("catalogpull: read {}", key)));
    return v->value_or("");
  };
  auto reported = read(kReportedKey);
  if (!reported) return Fail(reported.error());
  // An empty list is skipped only if nothing was ever reported; after a real report it is sent, to
  // say the failures are gone.
  if (*reported == print || (reported->empty() && list.empty())) return false;
  auto rejected = read(kRejectedKey);
  if (!rejected) return Fail(rejected.error());
  if (*rejected == print) return false;
  if (auto st = report(ctx, list); !st) {
    // Only this error marks the set as refused. Others leave both settings as they were, so the
    // next call sends the set again.
    if (As<ReportRejectedError>(st.error())) {
      if (auto w = s.Set(ctx, db, kRejectedKey, print); !w) {
        return Fail(Errorw(fmt::format("catalogpull: store {}: {} (after {})", kRejectedKey, w.error().message(),
                                       st.error().message()),
                           {w.error(), st.error()}));
      }
    }
    return Fail(st.error());
  }
  if (auto w = s.Set(ctx, db, kReportedKey, print); !w) {
    return Fail(Wrap(w.error(), fmt::format("catalogpull: store {}", kReportedKey)));
  }
  // A success ends the memory of an earlier refusal, so that older set would be sent again if it
  // came back.
  if (!rejected->empty()) {
    if (auto w = s.Set(ctx, db, kRejectedKey, ""); !w) {
      return Fail(Wrap(w.error(), fmt::format("catalogpull: clear {}", kRejectedKey)));
    }
  }
  return true;
}

}  // namespace cv::catalogpull
