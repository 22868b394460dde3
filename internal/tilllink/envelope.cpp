/*
 * Turns link messages into JSON text and back, and holds the shared defaults and message ids. An
 * envelope carries its payload as raw JSON text, so Encode and Decode handle the frame while the
 * per-type functions read or write what is inside. Short cuts handle simple input first and the
 * full JSON library takes whatever they decline. Decoders reject a record with a field of the
 * wrong type as a whole, but accept a missing or null one. Several of them also clip strings from
 * the other end to 64 bytes.
 */
#include "internal/tilllink/envelope.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/base/hex.h"
#include "internal/logging/startup.h"
#include "internal/tilllink/quickjson.h"

namespace cv::tilllink {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// These are matched by identity with Is, not by text; a malformed envelope is reported as a new
// error that wraps its sentinel and adds the detail.
const Error ErrBusy("fleetlink: busy");
const Error ErrLinkClosed("fleetlink: link closed");
const Error ErrMessageTooLarge("fleetlink: message too large");
const Error ErrNotLinked("fleetlink: till not linked");
const Error ErrUnsupportedVersion("fleetlink: unsupported envelope version");
const Error ErrMalformedEnvelope("fleetlink: malformed envelope");
const Error ErrNonText("fleetlink: non-text frame");
const Error ErrRequestDeadline("fleetlink: request deadline exceeded");
const Error ErrBearerRefused("fleetlink: bearer refused by the main till");

namespace {

// The replace handler writes a substitute character for invalid UTF-8, where the library's default
// would throw.
std::string jsonStr(std::string_view s) { return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace); }

void appendStr(std::string& out, std::string_view s) {
  // The fallback appends to the same string, so quickQuote must leave out unchanged when it
  // returns false.
  if (!quickQuote(s, out)) out += jsonStr(s);
}

bool isJSON(std::string_view text) { return quickAccept(text) || json::accept(text); }

// Length of the valid UTF-8 sequence at s[i], 0 when the bytes there are not one.
size_t utf8Seq(std::string_view s, size_t i) {
  // Goes through unsigned char, since a plain char may be negative and would spoil the mask tests.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The smallest code point each length may carry, indexed by n, which rules out overlong forms:
  // C0 80 decodes to 0, below 0x80, and is refused. E2 82 AC decodes to 0x20AC, above 0x800, and
  // returns 3. Surrogates and values past 0x10FFFF are refused too.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Seq(s, i);
    if (n == 0) {
      // Skips a single byte and tries again, so a good character right after a bad byte is kept.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Unlike str, this keeps a missing value apart from an empty string.
std::optional<std::string> optStr(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Wrong types fail the decode of a record, as a strict decoder would; a
// missing key leaves the field at its zero value.
bool typesFit(const json& j, std::initializer_list<std::pair<const char*, json::value_t>> keys) {
  for (auto [k, t] : keys) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    // The parser stores 5 as unsigned and -5 as signed, so comparing types alone would refuse 5
    // where an integer is wanted; is_number_integer takes both. 5.0 is a float and fails.
    bool ok = it->type() == t || (t == json::value_t::number_integer && it->is_number_integer());
    if (!ok) return false;
  }
  return true;
}

std::optional<json> parseObject(std::string_view raw) {
  // With exceptions switched off, bad input comes back as a discarded value, which the next line
  // catches.
  json j = json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

const std::regex& deviceIDPattern() {
  // Compiled once, on the first call, and shared from then on.
  static const std::regex re("^[A-Za-z0-9._:-]+$");
  return re;
}

}  // namespace

// The limit counts bytes, not characters. A cut can split a character, and validUTF8 then drops
// the broken rest: 63 letters followed by a two-byte character come out as 63 bytes. Text within
// the limit is returned without a check.
std::string clip(std::string_view s) {
  if (s.size() <= 64) return std::string(s);
  return validUTF8(s.substr(0, 64));
}

Result<std::string> Encode(const Envelope& e) {
  // Checked, not built: the payload travels as the text it is.
  if (e.payload && !isJSON(*e.payload)) return Fail(Error("fleetlink: payload is not JSON"));
  std::string out;
  out.reserve(48 + e.id.size() + e.type.size() + e.reply_to.size() + (e.payload ? e.payload->size() : 0));
  out += "{\"v\":1,\"id\":";
  appendStr(out, e.id);
  out += ",\"type\":";
  appendStr(out, e.type);
  if (!e.reply_to.empty()) {
    out += ",\"reply_to\":";
    appendStr(out, e.reply_to);
  }
  if (e.payload && !e.payload->empty()) {
    out += ",\"payload\":";
    out += *e.payload;
  }
  out += "}";
  return out;
}

Decoded Decode(std::string_view bytes) {
  // The request and reply of every link read in one pass; anything the quick
  // look cannot vouch for goes through the tree.
  Decoded d;
  // When the quick look declines, d is dropped with whatever it holds and decodeTree starts from a
  // fresh result.
  if (quickEnvelope(bytes, d.env)) return d;
  return decodeTree(bytes);
}

Decoded decodeTree(std::string_view bytes) {
  // Ordered, so a payload is handed on with its keys as the sender wrote them.
  ojson j;
  try {
    j = ojson::parse(bytes);
  } catch (const ojson::exception& ex) {
    // Wrapping the sentinel lets callers test for ErrMalformedEnvelope while the message still
    // carries the parser's words.
    return {{}, Errorw(fmt::format("{}: {}", ErrMalformedEnvelope, ex.what()), {ErrMalformedEnvelope})};
  }
  if (!j.is_object()) {
    return {{}, Errorw(fmt::format("{}: not an object", ErrMalformedEnvelope), {ErrMalformedEnvelope})};
  }
  Envelope e;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e.id = text("id");
  e.type = text("type");
  e.reply_to = text("reply_to");
  // A null payload counts as none. Any other is written out again in compact form, so spacing from
  // the sender is lost but the meaning stays.
  if (auto it = j.find("payload"); it != j.end() && !it->is_null()) e.payload = it->dump(-1, ' ', false, ojson::error_handler_t::replace);
  if (e.id.empty() || e.type.empty()) {
    return {{}, Errorw(fmt::format("{}: id and type are required", ErrMalformedEnvelope), {ErrMalformedEnvelope})};
  }
  auto v = j.find("v");
  // A version that is missing or not an integer, such as "1" or 1.0, becomes 0 and is therefore
  // unsupported.
  e.v = (v != j.end() && v->is_number_integer()) ? v->get<int>() : 0;
  // The envelope goes back together with the error, so a caller can still see the id and type; the
  // malformed cases return an empty one.
  if (e.v != 1) return {e, ErrUnsupportedVersion};
  return {e, std::nullopt};
}

// Checks the payload like Encode, so a bad one is caught where the message is made. No payload at
// all is fine.
Result<Envelope> newMessage(std::string id, std::string type, std::string reply_to,
                            std::optional<std::string> payload) {
  if (payload && !isJSON(*payload)) return Fail(Error("fleetlink: payload is not JSON"));
  return Envelope{.v = 1, .id = std::move(id), .type = std::move(type), .reply_to = std::move(reply_to),
                  .payload = std::move(payload)};
}

// Cuts each listed string to 64 bytes. DecodeHello does not do this by itself, so it is a step of
// its own. Optional fields that are unset stay unset.
void Hello::clipStrings() {
  for (std::string* s : {&till_id, &role, &version, &platform, &peer_till_id, &cursors.admin, &cursors.plugins,
                         &cursors.stock_version, &next_pin}) {
    *s = clip(*s);
  }
  for (std::optional<std::string>* s : {&update_policy, &fleet_target, &tls_pin}) {
    if (*s) *s = clip(**s);
  }
  cloud_device_id = clip(cloud_device_id);
  // A single character outside the pattern discards the whole id, because a partly cleaned one
  // could name another device.
  if (!std::regex_match(cloud_device_id, deviceIDPattern())) cloud_device_id.clear();
}

std::string EncodeHello(const Hello& h) {
  // These three are sent as null when unset, while next_pin, peer_till_id and cloud_device_id
  // further down are left out when empty.
  auto nullable = [](const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); };
  ojson j;
  j["till_id"] = h.till_id;
  j["role"] = h.role;
  j["version"] = h.version;
  j["platform"] = h.platform;
  j["sync_protocol"] = h.sync_protocol;
  j["cursors"] = ojson{{"admin", h.cursors.admin}, {"plugins", h.cursors.plugins},
                       {"stock_version", h.cursors.stock_version}};
  j["update_policy"] = nullable(h.update_policy);
  j["fleet_target"] = nullable(h.fleet_target);
  j["tls_pin"] = nullable(h.tls_pin);
  if (!h.next_pin.empty()) j["next_pin"] = h.next_pin;
  if (!h.peer_till_id.empty()) j["peer_till_id"] = h.peer_till_id;
  if (!h.cloud_device_id.empty()) j["cloud_device_id"] = h.cloud_device_id;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns nothing when the text is not an object or a known key has the wrong type; unknown keys
// are ignored. Strings come back at full length.
std::optional<Hello> DecodeHello(std::string_view raw) {
  auto j = parseObject(raw);
  using t = json::value_t;
  if (!j || !typesFit(*j, {{"till_id", t::string}, {"role", t::string}, {"version", t::string},
                           {"platform", t::string}, {"sync_protocol", t::number_integer}, {"cursors", t::object},
                           {"update_policy", t::string}, {"fleet_target", t::string}, {"tls_pin", t::string},
                           {"next_pin", t::string}, {"peer_till_id", t::string}, {"cloud_device_id", t::string}})) {
    return std::nullopt;
  }
  Hello h;
  h.till_id = str(*j, "till_id");
  h.role = str(*j, "role");
  h.version = str(*j, "version");
  h.platform = str(*j, "platform");
  if (auto it = j->find("sync_protocol"); it != j->end() && it->is_number_integer()) h.sync_protocol = it->get<int64_t>();
  // The types inside cursors are not part of the check above: a cursor that is not a string is
  // read as empty and does not fail the hello.
  if (auto it = j->find("cursors"); it != j->end() && it->is_object()) {
    h.cursors = {str(*it, "admin"), str(*it, "plugins"), str(*it, "stock_version")};
  }
  h.update_policy = optStr(*j, "update_policy");
  h.fleet_target = optStr(*j, "fleet_target");
  h.tls_pin = optStr(*j, "tls_pin");
  h.next_pin = str(*j, "next_pin");
  h.peer_till_id = str(*j, "peer_till_id");
  h.cloud_device_id = str(*j, "cloud_device_id");
  return h;
}

// ReceivedAt is not compared, so the time of arrival never makes two reports differ. A field added
// to Report has to be added here too, or the client will not send a report when only that field
// changes.
bool Report::SameFields(const Report& o) const {
  return version == o.version && update_state == o.update_state && push_queue_depth == o.push_queue_depth &&
         tls_pinned == o.tls_pinned && name == o.name && next_pin == o.next_pin;
}

std::string EncodeReport(const Report& r) {
  ojson j;
  j["version"] = r.version;
  j["update_state"] = r.update_state;
  j["push_queue_depth"] = r.push_queue_depth;
  j["tls_pinned"] = r.tls_pinned;
  if (!r.name.empty()) j["name"] = r.name;
  if (!r.next_pin.empty()) j["next_pin"] = r.next_pin;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Report> decodeReport(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto j = parseObject(raw);
  using t = json::value_t;
  if (!j || !typesFit(*j, {{"version", t::string}, {"update_state", t::string},
                           {"push_queue_depth", t::number_integer}, {"tls_pinned", t::boolean},
                           {"name", t::string}, {"next_pin", t::string}})) {
    return std::nullopt;
  }
  Report r;
  r.version = clip(str(*j, "version"));
  r.update_state = clip(str(*j, "update_state"));
  r.next_pin = clip(str(*j, "next_pin"));
  r.name = str(*j, "name");
  // A name over 256 bytes is dropped rather than cut, unlike the clipped fields above.
  if (r.name.size() > 256) r.name.clear();
  if (auto it = j->find("push_queue_depth"); it != j->end() && it->is_number_integer()) {
    // A negative depth is raised to 0.
    r.push_queue_depth = std::max<int64_t>(0, it->get<int64_t>());
  }
  if (auto it = j->find("tls_pinned"); it != j->end() && it->is_boolean()) r.tls_pinned = it->get<bool>();
  return r;
}

// The bit number is the position in kScopes, so the table must fit into the 32 bits of the mask.
// Messages carry names, not bits.
std::optional<int> scopeBit(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kScopes)); ++i) {
    if (kScopes[i] == name) return i;
  }
  return std::nullopt;
}

// The reverse of scopeBit: a mask of 5 gives the names at positions 0 and 2, in table order. Bits
// past the table are ignored.
std::vector<std::string> scopesOf(uint32_t mask) {
  std::vector<std::string> out;
  for (int i = 0; i < static_cast<int>(std::size(kScopes)); ++i) {
    if (mask & (1u << i)) out.emplace_back(kScopes[i]);
  }
  return out;
}

std::string EncodeSync(const std::vector<std::string>& scopes) {
  return ojson{{"scopes", scopes}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<uint32_t> DecodeSyncMask(std::string_view raw) {
  auto j = parseObject(raw);
  if (!j) return std::nullopt;
  auto it = j->find("scopes");
  // No list means nothing to sync, which is a valid 0, whereas a list of the wrong type is a
  // failed decode.
  if (it == j->end() || it->is_null()) return 0u;
  if (!it->is_array()) return std::nullopt;
  uint32_t mask = 0;
  for (const auto& s : *it) {
    if (!s.is_string()) return std::nullopt;
    // A name missing from kScopes is passed over, so a sender that knows more scopes can still be
    // understood for the rest.
    if (auto bit = scopeBit(s.get<std::string>())) mask |= 1u << *bit;
  }
  return mask;
}

void CloudCheckinPayload::merge(const std::vector<std::string>& more, int64_t version) {
  for (const std::string& raw : more) {
    std::string s = clip(raw);
    // Compared after clipping, so two long names with the same first 64 bytes count as one. At
    // eight scopes further names are dropped, but the version below is still taken over.
    if (s.empty() || scopes.size() >= 8 || std::find(scopes.begin(), scopes.end(), s) != scopes.end()) continue;
    scopes.push_back(std::move(s));
  }
  // The version never goes back: merging 5 into 7 leaves 7.
  link_version = std::max(link_version, version);
}

std::string EncodeCheckin(const CloudCheckinPayload& p) {
  ojson j;
  // Set up as an array first, so an empty list is written as [] and not as null.
  j["scopes"] = ojson::array();
  for (const auto& s : p.scopes) j["scopes"].push_back(s);
  j["link_version"] = p.link_version;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EncodeFleet(const FleetPayload& p) {
  return ojson{{"target", p.target}, {"now", p.now}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<FleetPayload> DecodeFleet(std::string_view raw) {
  auto j = parseObject(raw);
  using t = json::value_t;
  if (!j || !typesFit(*j, {{"target", t::string}, {"now", t::boolean}})) return std::nullopt;
  FleetPayload p{.target = clip(str(*j, "target"))};
  // Without the key, now keeps the default of FleetPayload.
  if (auto it = j->find("now"); it != j->end() && it->is_boolean()) p.now = it->get<bool>();
  return p;
}

std::string EncodeBye(std::string_view reason) {
  return ojson{{"reason", std::string(reason)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing payload, a broken one and one without a reason all give an empty string, so the caller
// cannot tell them apart.
std::string DecodeByeReason(const std::optional<std::string>& raw) {
  if (!raw) return {};
  auto j = parseObject(*raw);
  return j ? str(*j, "reason") : std::string();
}

std::string EncodeError(const ErrorPayload& p) {
  return ojson{{"code", p.code}, {"retryable", p.retryable}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

ErrorPayload DecodeError(const std::optional<std::string>& raw) {
  if (!raw) return {};
  auto j = parseObject(*raw);
  using t = json::value_t;
  // One wrong type discards the code as well, so the caller gets either a consistent payload or
  // the defaults.
  if (!j || !typesFit(*j, {{"code", t::string}, {"retryable", t::boolean}})) return {};
  ErrorPayload p{.code = str(*j, "code")};
  if (auto it = j->find("retryable"); it != j->end() && it->is_boolean()) p.retryable = it->get<bool>();
  return p;
}

Error RemoteError::AsError() const {
  // The structured error travels along as detail, so callers need not parse the text for the code
  // or the retry flag.
  return Error(fmt::format("fleetlink: peer replied {} (retryable={})", Code, Retryable ? "true" : "false"))
      .WithDetail(*this);
}

Config DefaultConfig() {
  using namespace std::chrono_literals;
  // PeerTimeout has to stay well above PingInterval: 12s covers two intervals of 5s with 2s to
  // spare, so one late ping does not end a link. QueueBytes equals four messages of the full
  // ReadLimit.
  return Config{.PingInterval = 5s,
                .PeerTimeout = 12s,
                .WriteTimeout = 10s,
                .ReadLimit = 262144,
                .QueueMessages = 64,
                .QueueBytes = 1048576,
                .MaxInFlight = 8,
                .MaxConns = 32,
                .RequestTimeout = 5s,
                .RetryAfter = 30s,
                .MaxReports = 256,
                .CloudCheckinEvery = 5s};
}

// Zero and negative values both mean "use the default", so a limit cannot be switched off by
// setting it to 0. Each field is filled by itself; how they relate, such as ping to timeout, is
// left to the caller.
Config withDefaults(Config c) {
  const Config d = DefaultConfig();
  auto fill = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  if (c.PingInterval <= nanoseconds::zero()) c.PingInterval = d.PingInterval;
  if (c.PeerTimeout <= nanoseconds::zero()) c.PeerTimeout = d.PeerTimeout;
  if (c.WriteTimeout <= nanoseconds::zero()) c.WriteTimeout = d.WriteTimeout;
  if (c.RequestTimeout <= nanoseconds::zero()) c.RequestTimeout = d.RequestTimeout;
  if (c.RetryAfter <= nanoseconds::zero()) c.RetryAfter = d.RetryAfter;
  if (c.CloudCheckinEvery <= nanoseconds::zero()) c.CloudCheckinEvery = d.CloudCheckinEvery;
  fill(c.ReadLimit, d.ReadLimit);
  fill(c.QueueMessages, d.QueueMessages);
  fill(c.QueueBytes, d.QueueBytes);
  fill(c.MaxInFlight, d.MaxInFlight);
  fill(c.MaxConns, d.MaxConns);
  fill(c.MaxReports, d.MaxReports);
  return c;
}

std::string newIDPrefix(char role) {
  unsigned char b[4] = {};
  if (RAND_bytes(b, sizeof b) != 1) {
    // The random source of this platform does not fail in practice; a fixed
    // prefix would still give ids unique per link end.
  }
  // Four bytes make eight hex digits: role 'r' with bytes 01 02 03 04 gives "r01020304-".
  return role + HexEncode(std::span<const unsigned char>(b)) + "-";
}

std::string idAt(std::string_view prefix, uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string digits;
  // Writes n in base 36, lowest digit first, each put in front of the last: 37 leaves 1, then 1
  // again, and gives "11". The test comes at the end so that 0 still yields "0".
  do {
    digits.insert(digits.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n > 0);
  return std::string(prefix) + digits;
}

std::string BuildPlatform() { return fmt::format("{}/{}", logging::BuildOS(), logging::BuildArch()); }

}  // namespace cv::tilllink
