/*
 * Speaks the cloud's backup protocol: each HTTPCloud method builds a path and a JSON or binary
 * body, and exchange sends it with the store's bearer token. Most methods go through jsonCall,
 * which adds parsing and wipes the texts that may carry a key; PutPart and GetPart call exchange
 * directly because they move raw part bytes. An answer outside 2xx becomes an APIError inside an
 * Error, while a failed transport is marked with errNetwork. The connection is resolved anew for
 * each call, so the object holds no session between calls.
 */
#include "internal/offsite/cloud_client.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/offsite/json_wipe.h"

namespace cv::offsite {

const Error ErrNotConnected("offsitebackup: this till is not connected to a cloud shop");
// Added by exchange to a transport failure, so a caller can tell with Is that no answer came from
// one where the cloud refused.
const Error errNetwork("offsitebackup: network failure");

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;
using Query = std::map<std::string, std::string>;

// Limits the answer of a call that decodes nothing, and also how much of an error answer is
// parsed.
constexpr size_t kSmallBody = 4096;
constexpr size_t kJSONBody = 1 << 20;
constexpr auto kPartDeadline = std::chrono::seconds(180);

const Error& decodeError() {
  static const Error e("offsitebackup: decode answer");
  return e;
}

// Reads Retry-After as whole seconds with blanks trimmed. A date, zero, a negative number or one
// too large gives zero seconds.
std::chrono::seconds retryAfter(std::string_view v) {
  size_t b = v.find_first_not_of(" \t");
  size_t e = v.find_last_not_of(" \t");
  if (b == std::string_view::npos) return {};
  v = v.substr(b, e - b + 1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, so p has to reach the end: "120" gives
  // 120, while "120s" stops at the s and is refused.
  if (ec != std::errc() || p != v.data() + v.size() || n <= 0 || v[0] == '+') return {};
  return std::chrono::seconds(n);
}

// Member readers: absent and null leave the value; another type is a decoding failure.
bool getStr(const json& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool getI64(const json& j, const char* k, int64_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // A positive number is held as unsigned and may exceed the signed range: 9223372036854775808
  // would turn negative in the conversion below, so it counts as a decoding failure.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  out = it->get<int64_t>();
  return true;
}
bool getBool(const json& j, const char* k, bool& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
// Lifts one of the readers above to an optional, so that a missing or null member can be told from
// a real 0, false or empty text. On a wrong type out keeps its old value.
template <class T, class F>
bool getOpt(const json& j, const char* k, std::optional<T>& out, F get) {
  auto it = j.find(k);
  // Asked here although get asks again: get reports success for a missing member too, and its
  // untouched default would then be stored as if it had been sent.
  if (it == j.end() || it->is_null()) return true;
  T v{};
  if (!get(j, k, v)) return false;
  out = std::move(v);
  return true;
}
bool getParts(const json& j, const char* k, std::vector<PartInfo>& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& p : *it) {
    if (!p.is_object()) return false;
    PartInfo pi;
    if (!getI64(p, "n", pi.n) || !getI64(p, "bytes", pi.bytes) || !getStr(p, "sha256", pi.sha256)) return false;
    // Parts before a malformed one are already in out when this returns false, so the callers drop
    // the result on failure.
    out.push_back(std::move(pi));
  }
  return true;
}

// Builds the error in two stages. The first copy holds what the status line and headers tell; the
// second adds the members of the body and is used only if all of them decode, so one member of a
// wrong type brings back the plain first copy and not a half-filled one.
Error decodeAPIError(const netaccess::Response& resp) {
  APIError a;
  a.Status = resp.status;
  a.RetryAfter = retryAfter(resp.Get("Retry-After"));
  std::string_view body(resp.body);
  body = body.substr(0, kSmallBody);
  // With exceptions turned off, a body that is not JSON, or was cut at 4096 bytes in the middle,
  // gives a discarded value instead of throwing.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return a.AsError();
  APIError full = a;
  bool ok = true;
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    ok = e->is_object() && getStr(*e, "code", full.Code) && getStr(*e, "message", full.Message) &&
         getI64(*e, "current_generation", full.CurrentGeneration) &&
         getOpt<bool>(*e, "key_in_cloud", full.KeyInCloud, getBool);
  }
  if (auto d = j.find("data"); ok && d != j.end() && !d->is_null()) {
    int64_t gen = 0;
    std::optional<bool> in_cloud;
    ok = d->is_object() && getStr(*d, "reason", full.Reason) && getI64(*d, "current_generation", gen) &&
         getOpt<bool>(*d, "key_in_cloud", in_cloud, getBool);
    // The data member, when it speaks of the key, speaks for both values together.
    if (ok && (gen != 0 || in_cloud)) {
      // Both are set even if data names just one. With generation 3 under error and only
      // key_in_cloud under data, gen is 0 and replaces the 3, so the pair never mixes two sources.
      full.CurrentGeneration = gen;
      full.KeyInCloud = in_cloud;
    }
  }
  return (ok ? full : a).AsError();
}

// Overwrites the characters in place and keeps the length. Copies made earlier are out of its
// reach, so each holder of key text wipes its own.
void wipe(std::string& s) { zero(std::span<char>(s.data(), s.size())); }

// A request body over bytes the caller keeps alive for the exchange: a part
// goes out of the uploader's one buffer without a second copy.
class ViewBody final : public netaccess::Body {
 public:
  explicit ViewBody(std::string_view b) : b_(b) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Hands out what fits and moves the view on: 10 bytes read through a 4-byte buffer come as 4,
    // 4, 2 and then 0 for the end.
    size_t k = std::min(n, b_.size());
    std::memcpy(buf, b_.data(), k);
    b_.remove_prefix(k);
    return k;
  }
  void Close() override {}

 private:
  std::string_view b_;
};

// A JSON body, wiped when it goes: a key registration carries the key.
class WipedBody final : public netaccess::Body {
 public:
  explicit WipedBody(std::string s) : s_(std::move(s)) {}
  ~WipedBody() override { wipe(s_); }
  Result<size_t> Read(char* buf, size_t n) override {
    // at_ advances and s_ stays whole, so the destructor can still wipe the part that was already
    // sent.
    size_t k = std::min(n, s_.size() - at_);
    std::memcpy(buf, s_.data() + at_, k);
    at_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::string s_;
  size_t at_ = 0;
};

// One request as the methods describe it. exchange takes it by value and moves body, headers and
// sink out, so a Call serves a single exchange.
struct Call {
  std::string method;
  std::string path;
  Query query;
  std::shared_ptr<netaccess::Body> body;
  // Becomes the content length. It stays at -1 when there is no body; callers that set a body also
  // set its exact size.
  int64_t body_size = -1;
  std::string content_type;
  std::vector<netaccess::Header> headers;
  size_t max_body = kSmallBody;
  Sink sink;  // where the body of a success goes, when not kept
};

// Builds and exchanges one request over the connection resolved for it; an
// answer outside 2xx becomes its APIError.
Result<netaccess::Response> exchange(const HTTPCloud& c, const Context& ctx, const Conn& conn, Call call) {
  if (!conn.Complete()) return Fail(ErrNotConnected);
  // Trailing slashes are dropped because each path starts with one.
  std::string base = conn.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The bearer and the key travel only over https, or plain http to this machine.
  if (!base.starts_with("https://") && !(base.starts_with("http://") && config::isLoopbackURL(base))) {
    return Fail(enroll::ErrInsecureEndpoint);
  }
  // These methods name the store in the query, while POST callers put it in their JSON body.
  // PutKey ends up with it in both places.
  if (call.method == "GET" || call.method == "PUT" || call.method == "DELETE") call.query["store_id"] = conn.StoreID;
  std::string url = base + call.path;
  if (!call.query.empty()) {
    // The first pair follows a question mark and later ones an ampersand. The map is sorted by
    // key, so request_id r1 with store_id s1 gives ?request_id=r1&store_id=s1.
    char sep = '?';
    for (const auto& [k, v] : call.query) {
      url += sep + PercentEncode(k) + "=" + PercentEncode(v);
      sep = '&';
    }
  }
  netaccess::Request req{.method = call.method, .url = url, .max_response_body = call.max_body};
  req.headers.push_back({"Authorization", "Bearer " + conn.Token});
  if (!call.content_type.empty()) req.headers.push_back({"Content-Type", call.content_type});
  for (auto& h : call.headers) req.headers.push_back(std::move(h));
  req.body = std::move(call.body);
  req.content_length = call.body_size;
  req.body_sink = std::move(call.sink);
  auto resp = c.HTTP.Do(ctx, req);
  if (!resp) {
    // When the caller's context has ended, its error goes back as it is and is not counted as a
    // network failure. Any other transport error keeps its text and its cause and gains
    // errNetwork.
    if (ctx.Done()) return Fail(resp.error());
    return Fail(Errorw(resp.error().message(), {resp.error(), errNetwork}));
  }
  if (resp->status < 200 || resp->status > 299) return Fail(decodeAPIError(*resp));
  return resp;
}

// A JSON exchange: with decode, the answer (unless 204) is one JSON value of
// at most 1 MiB. Bodies both ways are wiped once read: they may carry the key.
Status jsonCall(const HTTPCloud& c, const Context& ctx, const Conn& conn, std::string method, std::string path,
                Query query, const ojson* body, const std::function<bool(const json&)>& decode) {
  // A null body sends none, and an empty decode accepts any 2xx answer without looking at its
  // content.
  Call call{.method = std::move(method), .path = std::move(path), .query = std::move(query)};
  if (body) {
    std::string text = body->dump();
    // The size has to be taken before the text is moved into the body on the next line.
    call.body_size = static_cast<int64_t>(text.size());
    call.body = std::make_shared<WipedBody>(std::move(text));
    call.content_type = "application/json";
  }
  if (decode) call.max_body = kJSONBody;
  auto resp = exchange(c, ctx, conn, std::move(call));
  if (!resp) return Fail(resp.error());
  // A 204 is a success with nothing decoded, so the caller's result keeps its default values.
  if (!decode || resp->status == 204) return Ok();
  json j = json::parse(resp->body, nullptr, false);
  // The parsed tree has its own copies of the strings, so the raw text can go at once. The tree
  // itself is wiped only after decode has read it, and on failure as well.
  wipe(resp->body);
  bool ok = !j.is_discarded() && j.is_object() && decode(j);
  wipeJSONStrings(j);
  if (!ok) return Fail(decodeError());
  return Ok();
}

}  // namespace

// The text shows just status and code. The whole APIError travels along as a detail, which
// AsAPIError finds again by its type, with the reason, the retry delay and the key state.
Error APIError::AsError() const {
  return Error(fmt::format("offsitebackup: cloud answered {} {}", Status, Code)).WithDetail(*this);
}
const APIError* AsAPIError(const Error& e) { return As<APIError>(e); }

// A std::string frees its memory without clearing it, so the key text has to be overwritten first.
KeyPut::~KeyPut() { wipe(dek_b64); }
RestorePoll::~RestorePoll() {
  if (dek_b64) wipe(*dek_b64);
}

std::string escapeSegment(std::string_view s) { return PercentEncode(s); }

// Asked again for each call, so a changed connection takes effect with the next one. With no
// Resolve set the result is an empty Conn, which exchange tests for completeness before it sends
// anything.
Conn HTTPCloud::conn() const { return Resolve ? Resolve() : Conn{}; }

Result<BeginResponse> HTTPCloud::Begin(const Context& ctx, const BeginRequest& r) {
  // Resolved once and used for both the body and the exchange, so the store_id in the JSON and the
  // token in the header come from the same connection even if it changes meanwhile.
  const Conn conn = this->conn();
  ojson body = {{"store_id", conn.StoreID},        {"snapshot_bytes", r.snapshot_bytes},
                {"taken_at", r.taken_at},          {"app_version", r.app_version},
                {"schema_version", r.schema_version}, {"format", r.format},
                {"dek_generation", r.dek_generation}, {"key_fingerprint", r.key_fingerprint}};
  BeginResponse out;
  // Missing members are no error here: an empty JSON object succeeds and leaves the defaults in
  // out, so the caller has to check the values it relies on.
  auto st = jsonCall(*this, ctx, conn, "POST", "/v1/stores/backups", {}, &body, [&](const json& j) {
    return getStr(j, "backup_id", out.backup_id) && getI64(j, "dek_generation", out.dek_generation) &&
           getI64(j, "part_max_bytes", out.part_max_bytes) && getI64(j, "max_bytes", out.max_bytes) &&
           getStr(j, "expires_at", out.expires_at);
  });
  if (!st) return Fail(st.error());
  return out;
}

Status HTTPCloud::PutPart(const Context& ctx, std::string_view backup_id, int64_t n, std::string_view bytes,
                          std::string_view sha256_hex) {
  // Each part gets its own 180 s under the caller's context, so one stalled part cannot use up the
  // time of a whole backup.
  auto [part_ctx, cancel] = WithTimeout(ctx, kPartDeadline);
  // The body only points at bytes, so the caller must leave that buffer alone until this returns.
  Call call{.method = "PUT",
            .path = "/v1/stores/backups/" + escapeSegment(backup_id) + "/parts/" + std::to_string(n),
            .body = std::make_shared<ViewBody>(bytes),
            .body_size = static_cast<int64_t>(bytes.size()),
            .content_type = "application/octet-stream",
            .headers = {{"X-CV-Part-SHA256", std::string(sha256_hex)}}};
  auto resp = exchange(*this, part_ctx, conn(), std::move(call));
  cancel();
  if (!resp) return Fail(resp.error());
  return Ok();
}

Result<BackupStatus> HTTPCloud::Status(const Context& ctx, std::string_view backup_id) {
  BackupStatus out;
  auto st = jsonCall(*this, ctx, conn(), "GET", "/v1/stores/backups/" + escapeSegment(backup_id), {}, nullptr,
                     [&](const json& j) { return getStr(j, "status", out.status) && getParts(j, "parts", out.parts); });
  if (!st) return Fail(st.error());
  return out;
}

Status HTTPCloud::Complete(const Context& ctx, std::string_view backup_id, const CompleteRequest& r) {
  const Conn conn = this->conn();
  ojson body = {{"store_id", conn.StoreID},
                {"parts", r.parts},
                {"ciphertext_bytes", r.ciphertext_bytes},
                {"plaintext_bytes", r.plaintext_bytes}};
  // No decoder is passed: any 2xx status means the backup is complete, and the content of the
  // answer is not read.
  return jsonCall(*this, ctx, conn, "POST", "/v1/stores/backups/" + escapeSegment(backup_id) + "/complete", {}, &body,
                  nullptr);
}

Result<ListResponse> HTTPCloud::List(const Context& ctx) {
  ListResponse out;
  auto st = jsonCall(*this, ctx, conn(), "GET", "/v1/stores/backups", {}, nullptr, [&](const json& j) {
    if (!getOpt<std::string>(j, "delete_after", out.delete_after, getStr)) return false;
    auto it = j.find("backups");
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& b : *it) {
      // One malformed entry fails the whole list, so a caller never takes a shortened list for the
      // full one.
      BackupEntry e;
      if (!b.is_object() || !getStr(b, "backup_id", e.backup_id) || !getStr(b, "taken_at", e.taken_at) ||
          !getStr(b, "completed_at", e.completed_at) || !getI64(b, "ciphertext_bytes", e.ciphertext_bytes) ||
          !getI64(b, "plaintext_bytes", e.plaintext_bytes) || !getStr(b, "app_version", e.app_version) ||
          !getI64(b, "schema_version", e.schema_version) || !getStr(b, "tier", e.tier)) {
        return false;
      }
      out.backups.push_back(std::move(e));
    }
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

namespace {
// Shared by RequestRestore and RequestKeyLink, whose answers carry the same members.
bool decodeRequest(const json& j, RestoreRequestResponse& out) {
  return getStr(j, "request_id", out.request_id) && getStr(j, "code", out.code) &&
         getStr(j, "approve_url", out.approve_url) && getStr(j, "expires_at", out.expires_at);
}
}  // namespace

Result<RestoreRequestResponse> HTTPCloud::RequestRestore(const Context& ctx, std::string_view backup_id,
                                                         const std::optional<HaveKey>& have) {
  const Conn conn = this->conn();
  ojson body = {{"store_id", conn.StoreID}};
  // Without a key at hand the member is left out altogether, not sent as null.
  if (have) body["have_key"] = {{"generation", have->generation}, {"fingerprint", have->fingerprint}};
  RestoreRequestResponse out;
  auto st = jsonCall(*this, ctx, conn, "POST", "/v1/stores/backups/" + escapeSegment(backup_id) + "/restore-requests", {},
                     &body, [&](const json& j) { return decodeRequest(j, out); });
  if (!st) return Fail(st.error());
  return out;
}

Result<KeyState> HTTPCloud::GetKey(const Context& ctx) {
  KeyState out;
  auto st = jsonCall(*this, ctx, conn(), "GET", "/v1/stores/backups/key", {}, nullptr, [&](const json& j) {
    // Generation and fingerprint stay empty when the cloud sends none, which keeps a missing
    // generation apart from 0; the two flags just keep their defaults.
    return getOpt<int64_t>(j, "generation", out.generation, getI64) &&
           getOpt<std::string>(j, "fingerprint", out.fingerprint, getStr) &&
           getBool(j, "key_in_cloud", out.key_in_cloud) && getBool(j, "escrow_blocked", out.escrow_blocked);
  });
  if (!st) return Fail(st.error());
  return out;
}

Status HTTPCloud::PutKey(const Context& ctx, const KeyPut& put) {
  const Conn conn = this->conn();
  ojson body = {{"store_id", conn.StoreID}, {"generation", put.generation}};
  // An empty dek_b64 leaves the member out, so the request carries only generation and
  // fingerprint.
  if (!put.dek_b64.empty()) body["dek_b64"] = put.dek_b64;
  body["fingerprint"] = put.fingerprint;
  auto st = jsonCall(*this, ctx, conn, "PUT", "/v1/stores/backups/key", {}, &body, nullptr);
  // The tree still holds a copy of the key text after the request body has wiped its own. The
  // status is kept in st so that this runs whether the call succeeded or not.
  wipeJSONStrings(body);
  return st;
}

Result<RestoreRequestResponse> HTTPCloud::RequestKeyLink(const Context& ctx) {
  const Conn conn = this->conn();
  ojson body = {{"store_id", conn.StoreID}};
  RestoreRequestResponse out;
  auto st = jsonCall(*this, ctx, conn, "POST", "/v1/stores/backups/key-requests", {}, &body,
                     [&](const json& j) { return decodeRequest(j, out); });
  if (!st) return Fail(st.error());
  return out;
}

Result<RestorePoll> HTTPCloud::PollRestore(const Context& ctx, std::string_view request_id) {
  RestorePoll out;
  auto st = jsonCall(*this, ctx, conn(), "GET", "/v1/stores/backups/restore-requests/" + escapeSegment(request_id), {},
                     nullptr, [&](const json& j) {
                       std::vector<PartInfo> parts;
                       bool ok = getOpt<std::string>(j, "status", out.status, getStr) &&
                                 getOpt<std::string>(j, "dek_b64", out.dek_b64, getStr) &&
                                 getOpt<int64_t>(j, "dek_generation", out.dek_generation, getI64) &&
                                 getOpt<bool>(j, "key_released", out.key_released, getBool) &&
                                 getOpt<bool>(j, "key_in_cloud", out.key_in_cloud, getBool) &&
                                 getOpt<std::string>(j, "dek_fingerprint", out.dek_fingerprint, getStr) &&
                                 getOpt<std::string>(j, "backup_id", out.backup_id, getStr) &&
                                 getParts(j, "parts", parts) &&
                                 getOpt<std::string>(j, "download_expires_at", out.download_expires_at, getStr);
                       // getParts succeeds for a missing member too, so its presence is asked once
                       // more: an empty array is stored as an empty list, while a missing or null
                       // one leaves out.parts untouched.
                       if (ok && j.contains("parts") && !j["parts"].is_null()) out.parts = std::move(parts);
                       return ok;
                     });
  if (!st) return Fail(st.error());
  return out;
}

Status HTTPCloud::GetPart(const Context& ctx, std::string_view backup_id, int64_t n, std::string_view request_id,
                          const Sink& out, int64_t limit) {
  // The body of a success streams into out, while exchange still decodes an error answer. The
  // limit is clamped before the cast, because -1 as a size_t would be the largest size there is;
  // it becomes 0, and a value above kMaxPartBytes becomes kMaxPartBytes. No deadline is added as
  // in PutPart, so the caller's context has to bound the download.
  Call call{.method = "GET",
            .path = "/v1/stores/backups/" + escapeSegment(backup_id) + "/parts/" + std::to_string(n),
            .query = {{"request_id", std::string(request_id)}},
            .max_body = static_cast<size_t>(std::clamp<int64_t>(limit, 0, kMaxPartBytes)),
            .sink = out};
  auto resp = exchange(*this, ctx, conn(), std::move(call));
  if (!resp) return Fail(resp.error());
  // A transport that kept the body after all hands it on here.
  if (!resp->body.empty()) return out(resp->body);
  return Ok();
}

Status HTTPCloud::Result(const Context& ctx, std::string_view request_id, std::string_view outcome,
                         std::string_view error_code) {
  const Conn conn = this->conn();
  // error_code is sent even when it is empty, so the body has the same members for each outcome.
  ojson body = {{"store_id", conn.StoreID}, {"outcome", outcome}, {"error_code", error_code}};
  return jsonCall(*this, ctx, conn, "POST", "/v1/stores/backups/restore-requests/" + escapeSegment(request_id) + "/result",
                  {}, &body, nullptr);
}

std::function<Conn()> ConnFromConfig(const config::Config& cfg) {
  // The function keeps a reference, so cfg must outlive it. The settings are read again on each
  // call, so a till connected later is seen without building a new client.
  return [&cfg] {
    auto m = enroll::Effective(cfg).Marketplace;
    return Conn{m.EndpointURL, m.StoreID, m.MerchantToken};
  };
}

std::function<std::string()> StoreIDFromConfig(const config::Config& cfg) {
  // Borrows cfg in the same way and also reads it afresh on each call.
  return [&cfg] { return enroll::Effective(cfg).Marketplace.StoreID; };
}

// The 210 s here are longer than the 180 s of PutPart, so a slow part meets its own deadline
// first. Raising that one past 210 s would turn the order round.
netaccess::Client NewCloudHTTP() { return netaccess::NewClient(std::chrono::seconds(210)); }

}  // namespace cv::offsite
