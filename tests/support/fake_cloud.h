#pragma once
// A stand-in for the vendor cloud on 127.0.0.1: the registration and
// signing-key routes answer with the replies set for them; the check-in
// answers 304 to the entity tag of its link version and 200 with the version
// otherwise; the sync route answers the answers queued for it in turn (then
// an empty one) and the directive results are kept; the backup routes
// keep backups with their parts and digests, the shop's key state and restore
// requests the test approves, denies or expires, and answer a scripted reply
// (a status, "Retry-After", a cut body, a dropped connection) where a test
// asks for one. The enrolment side registers devices and hands out redeem
// codes, takes approval keys, pairs tills by the codes a test sets up, moves
// them, redeems codes and takes terms; it checks every proof of possession
// and signed decision against the key the till presented, with the labels
// the till signs with. The catalogue routes serve a feed of rows in pages by
// "since", take changes (accepted into the feed unless the test answers them
// itself) and failure reports, and serve pictures by their SHA-256; the
// routes of the after-sync pushes answer 200 (or what a test's handler
// answers). Keeps every request. Header-only.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/cloud/enrol/labels.h"
#include "internal/offsite/labels.h"
#include "tests/support/loopback_http.h"

namespace cv::testsupport {

class FakeCloud {
 public:
  using Reply = LoopbackHTTP::Reply;
  FakeCloud()
      : http_([this](const std::string& head, const std::string& body) { return answer(head, body); },
              LoopbackHTTP::WithBody{}) {
    http_.CloseMidBodyWhere([this](const std::string& head) { return dropMidBody(head); });
  }

  // The endpoint as a till is configured with it.
  std::string Endpoint() const { return http_.URL() + "/api"; }

  void SetRegister(Reply r) {
    std::lock_guard lock(mu_);
    register_ = std::move(r);
  }
  void SetSigningKey(Reply r) {
    std::lock_guard lock(mu_);
    signing_key_ = std::move(r);
  }
  // A registration answer with these values.
  static Reply Registered(const std::string& store, const std::string& merchant, const std::string& token,
                          int status = 200) {
    std::string data = "\"store_id\":\"" + store + "\",\"token\":\"" + token + "\"";
    if (!merchant.empty()) data += ",\"merchant_id\":\"" + merchant + "\"";
    return {status, "{\"data\":{" + data + "}}"};
  }
  static Reply Refused(int status, const std::string& code, const std::string& data = "{}") {
    return {status, "{\"error\":{\"code\":\"" + code + "\",\"message\":\"no\"},\"data\":" + data + "}"};
  }

  // The paths asked for, in order.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& p : paths_) n += p == path;
    return n;
  }
  std::string LastBody() { return http_.last_body(); }
  LoopbackHTTP& http() { return http_; }

  // ---- the backup side ----

  // One request as it arrived.
  struct Seen {
    std::string method, path, query;  // query as sent, without "?"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Part {
    std::string bytes, sha256;
  };
  struct Backup {
    std::string status = "open";  // "open", "complete", "deleted"
    nlohmann::json begin, complete;
    std::map<int64_t, Part> parts;
    // The whole sealed file once completed.
    std::string File() const {
      std::string f;
      for (const auto& [n, p] : parts) f += p.bytes;
      return f;
    }
  };
  struct Key {
    std::optional<int64_t> generation;
    std::optional<std::string> fingerprint;
    std::string dek_b64;  // the copy the cloud holds; empty for none
    bool escrow_blocked = false;
  };
  struct RestoreRequest {
    std::string backup_id;      // empty for a key link
    std::string status = "pending";  // "pending", "approved", "denied", "expired", "consumed"
    bool poll_no_content = false;    // poll answers 204 while pending
  };

  // The shop the till must name, and its bearer.
  void SetShop(std::string store_id, std::string token) {
    std::lock_guard lock(mu_);
    store_id_ = std::move(store_id);
    token_ = std::move(token);
  }
  std::string Base() const { return http_.URL(); }
  // Forgets every backup, key, request and script, as a new fake would.
  void Reset() {
    std::lock_guard lock(mu_);
    part_max_ = max_bytes_ = 0;
    next_id_ = 0;
    scripts_.clear();
    mid_body_drops_.clear();
    seen_.clear();
    backups_.clear();
    key_ = {};
    restores_.clear();
    sync_answers_.clear();
    results_.clear();
  }
  void SetPartMax(int64_t part_max, int64_t max_bytes = 0) {
    std::lock_guard lock(mu_);
    part_max_ = part_max;
    max_bytes_ = max_bytes;
  }
  // The next request whose method is method and whose path starts with prefix
  // gets this reply instead of the fake's own, times times.
  void Script(std::string method, std::string prefix, Reply r, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) scripts_.push_back({method, prefix, r});
  }
  // The next times requests with that method and path start lose their
  // connection halfway through their body; the fake keeps nothing of them.
  void DropMidBody(std::string method, std::string prefix, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) mid_body_drops_.push_back({method, prefix, {}});
  }
  // A refusal with the cloud's error form; data is a JSON object text.
  static Reply Refusal(int status, const std::string& code, const std::string& data = "null",
                     const std::string& extra_error = "") {
    return {status, "{\"error\":{\"code\":\"" + code + "\",\"message\":\"refused\"" + extra_error + "},\"data\":" + data + "}"};
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The requests whose method and path start match, in order.
  std::vector<Seen> Requests(const std::string& method, const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& r : seen_) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  std::map<std::string, Backup> Backups() {
    std::lock_guard lock(mu_);
    return backups_;
  }
  void SetBackupStatus(const std::string& id, const std::string& status) {
    std::lock_guard lock(mu_);
    backups_[id].status = status;
  }
  // Forgets the parts from n on, as if they had never arrived.
  void DropParts(const std::string& id, int64_t from) {
    std::lock_guard lock(mu_);
    auto& parts = backups_[id].parts;
    parts.erase(parts.lower_bound(from), parts.end());
  }
  Key CloudKey() {
    std::lock_guard lock(mu_);
    return key_;
  }
  void SetCloudKey(Key k) {
    std::lock_guard lock(mu_);
    key_ = std::move(k);
  }
  std::map<std::string, RestoreRequest> Restores() {
    std::lock_guard lock(mu_);
    return restores_;
  }
  void SetRestore(const std::string& request_id, const std::string& status, bool poll_no_content = false) {
    std::lock_guard lock(mu_);
    restores_[request_id].status = status;
    restores_[request_id].poll_no_content = poll_no_content;
  }
  // The key fingerprint as the till computes it.
  static std::string FingerprintOf(const std::string& key) {
    std::string in(cv::offsite::kFingerprintLabel);
    in += key;
    return cv::SHA256Hex(in).substr(0, 32);
  }
  static std::string Sha256Hex(const std::string& s) { return cv::SHA256Hex(s); }

 private:
  struct ScriptedReply {
    std::string method, prefix;
    Reply reply;
  };

  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  }

  bool dropMidBody(const std::string& head) {
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(line.find(' ') + 1);
    std::lock_guard lock(mu_);
    for (auto it = mid_body_drops_.begin(); it != mid_body_drops_.end(); ++it) {
      if (it->method == method && target.starts_with(it->prefix)) {
        mid_body_drops_.erase(it);
        return true;
      }
    }
    return false;
  }

  Reply answer(const std::string& head, const std::string& body) {
    std::string line = head.substr(0, head.find("\r\n"));
    size_t sp = line.find(' ');
    std::string method = line.substr(0, sp);
    std::string target = line.substr(sp + 1, line.rfind(' ') - sp - 1);
    std::unique_lock lock(mu_);
    paths_.push_back(target);
    if (target == "/ui/api/signing-key") return signing_key_;
    Seen s{method, target.substr(0, target.find('?')), "", {}, body};
    if (auto q = target.find('?'); q != std::string::npos) s.query = target.substr(q + 1);
    std::string heads = head.substr(0, head.find("\r\n\r\n"));
    for (size_t at = heads.find("\r\n"); at != std::string::npos;) {
      size_t next = heads.find("\r\n", at + 2);
      std::string h = heads.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      if (auto c = h.find(':'); c != std::string::npos) {
        s.headers[Lower(h.substr(0, c))] = h.substr(h.find_first_not_of(' ', c + 1));
      }
      at = next;
    }
    seen_.push_back(s);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->method == method && s.path.starts_with(it->prefix)) {
        Reply r = it->reply;
        scripts_.erase(it);
        return r;
      }
    }
    if (target == "/api/v1/stores/register") return registerRoute(s);
    if (s.path.starts_with("/v1/stores/backups")) return backupRoute(s);
    if (s.path == "/version") return version_;
    if (auto r = enrolRoute(s)) return *r;
    if (s.path == "/v1/stores/checkin" || s.path == "/v1/stores/sync" || s.path == "/v1/stores/directives/result") {
      return syncRoute(s);
    }
    if (pushRoute(s.path)) return pushAnswer(s, lock);
    if (s.path.starts_with("/v1/stores/catalog")) return catalogRoute(s);
    return {404, "{}"};
  }

  static bool pushRoute(const std::string& p) {
    for (const char* r : {"/v1/stores/catalog-snapshot", "/v1/stores/order-tracking-snapshot",
                          "/v1/stores/sales-aggregates", "/v1/stores/report-archives", "/v1/stores/stock/levels",
                          "/v1/stores/channel/orders/actions", "/v1/stores/issue-reports",
                          "/v1/stores/diagnostics/batch", "/v1/stores/diagnostics/activate"}) {
      if (p == r) return true;
    }
    return false;
  }
  // The handler runs without the fake's lock, so it may wait for the test.
  Reply pushAnswer(const Seen& s, std::unique_lock<std::mutex>& lock) {
    using nlohmann::json;
    if (!ShopBearer(s)) return Refusal(401, "unauthorized");
    auto handler = on_push_;
    std::vector<json> issue_statuses = issue_statuses_;
    lock.unlock();
    if (handler) {
      if (auto r = handler(s)) return *r;
    }
    if (s.path == "/v1/stores/sales-aggregates") {
      json day = json::parse(s.body, nullptr, false);
      if (!day.is_object()) return Refusal(400, "bad_request");
      std::lock_guard relock(mu_);
      aggregates_[{day.value("business_date", ""), day.value("till_id", "")}] = day;
    }
    json body = json::parse(s.body, nullptr, false);
    json results = json::array();
    if (s.path == "/v1/stores/stock/levels" && body.is_object()) {
      for (const auto& row : body.value("rows", json::array())) results.push_back({{"seq", row["seq"]}, {"status", "applied"}});
    } else if (s.path == "/v1/stores/channel/orders/actions" && body.is_object()) {
      for (const auto& a : body.value("actions", json::array())) {
        results.push_back({{"action_id", a["action_id"]}, {"status", "applied"}, {"revision", 0}});
      }
    } else if (s.method == "GET" && s.path == "/v1/stores/issue-reports") {
      size_t offset = std::stoul("0" + QueryValue(s, "offset")), limit = std::stoul("0" + QueryValue(s, "limit"));
      json page = json::array();
      for (size_t i = offset; i < issue_statuses.size() && i < offset + limit; ++i) page.push_back(issue_statuses[i]);
      return {200, json{{"data", {{"reports", page}, {"total", issue_statuses.size()}}}}.dump()};
    } else if (s.path == "/v1/stores/diagnostics/activate") {
      return {200, R"({"data":{"session_id":"diag-1"}})"};
    } else {
      return {200, "{}"};
    }
    return {200, json{{"data", {{"results", results}}}}.dump()};
  }

  Reply syncRoute(const Seen& s) {
    using nlohmann::json;
    if (!ShopBearer(s)) return Refusal(401, "unauthorized");
    if (s.path == "/v1/stores/checkin") {
      if (QueryValue(s, "store_id") != store_id_) return Refusal(403, "wrong_store");
      std::string tag = "\"" + store_id_ + ":" + std::to_string(link_version_) + "\"";
      if (s.headers.count("if-none-match") && s.headers.at("if-none-match") == tag) return {304, ""};
      return {200, json{{"data", {{"link_version", link_version_}}}}.dump()};
    }
    json body = json::parse(s.body, nullptr, false);
    if (!body.is_object() || body.value("store_id", "") != store_id_) return Refusal(403, "wrong_store");
    if (s.path == "/v1/stores/directives/result") {
      results_.push_back(body);
      return {200, "{}"};
    }
    if (sync_answers_.empty()) return {200, R"({"data":{"directives":[]}})"};
    Reply r = sync_answers_.front();
    sync_answers_.pop_front();
    return r;
  }
 public:
  // ---- the sync side ----

  void SetLinkVersion(int64_t v) {
    std::lock_guard lock(mu_);
    link_version_ = v;
  }
  // The next sync post answers this; later ones the next queued, then an empty answer.
  void QueueSync(Reply r) {
    std::lock_guard lock(mu_);
    sync_answers_.push_back(std::move(r));
  }
  // A sync answer {"data": data} with the given object text.
  static Reply SyncAnswer(const std::string& data) { return {200, "{\"data\":" + data + "}"}; }
  // The directive results posted, in order.
  std::vector<nlohmann::json> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

  // ---- the pushes ----
  // The routes of the after-sync work keep every request and answer 200:
  // stock levels and channel actions "applied" for each row, the issue-report
  // list from SetIssueReportStatuses, diagnostics activation session "diag-1".
  // A handler set here answers first where it returns a reply; it runs on the
  // request's own thread and may wait.
  void OnPush(std::function<std::optional<Reply>(const Seen&)> f) {
    std::lock_guard lock(mu_);
    on_push_ = std::move(f);
  }
  void SetIssueReportStatuses(std::vector<nlohmann::json> reports) {
    std::lock_guard lock(mu_);
    issue_statuses_ = std::move(reports);
  }

  // ---- the enrolment side ----

  // A pairing code and what it pairs with: a shop, or a refusal.
  struct PairCode {
    std::string store_id, merchant_id = "m-1", token;
    std::string store_json = "null";  // the shop profile
    std::optional<Reply> refusal;
  };
  struct Move {
    std::string move_id, source, target, target_name, nonce, expires_at;
    std::string token = "tok-moved-0123456789";  // the credential an approval answers
    std::optional<Reply> refusal;  // instead of the decision's answer
  };
  struct Decision {
    std::string move_id, decision;
    bool verified = false;
  };
  void AddPairCode(std::string code, PairCode p) {
    std::lock_guard lock(mu_);
    pair_codes_[std::move(code)] = std::move(p);
  }
  // The answer of a pair request with "move" (the default refuses with 409).
  void SetPairMove(Reply r) {
    std::lock_guard lock(mu_);
    pair_move_ = std::move(r);
  }
  void AddMove(Move m) {
    std::lock_guard lock(mu_);
    moves_[m.move_id] = std::move(m);
  }
  void SetVersion(Reply r) {
    std::lock_guard lock(mu_);
    version_ = std::move(r);
  }
  // Registration answers 409 "key_required" with this challenge until the
  // request carries a signature that verifies, then the reply.
  void SetRegisterChallenge(std::string challenge, Reply then) {
    std::lock_guard lock(mu_);
    challenge_ = std::move(challenge);
    register_ = std::move(then);
  }
  // The device registrations, redemptions and decisions the fake took.
  std::vector<nlohmann::json> DeviceRegistrations() {
    std::lock_guard lock(mu_);
    return device_registrations_;
  }
  std::vector<Decision> Decisions() {
    std::lock_guard lock(mu_);
    return decisions_;
  }
  // Whether every approval key the fake saw came with a pop that verifies.
  int BadProofs() {
    std::lock_guard lock(mu_);
    return bad_proofs_;
  }
  // The approval key reports, as (device id, kid) pairs.
  std::vector<std::pair<std::string, std::string>> KeyReports() {
    std::lock_guard lock(mu_);
    return key_reports_;
  }
  // A device the till holds already (its key reports then verify).
  void KnowDevice(std::string device) {
    std::lock_guard lock(mu_);
    known_devices_.push_back(std::move(device));
  }
  // The credential a redeemed code gave.
  std::string RedeemedToken(const std::string& device) {
    std::lock_guard lock(mu_);
    return redeemed_.count(device) ? redeemed_[device] : std::string();
  }
  // The day's rollups the cloud holds, by business date and till: a rollup
  // posted again for the same day and till replaces the one before.
  std::map<std::pair<std::string, std::string>, nlohmann::json> SalesAggregates() {
    std::lock_guard lock(mu_);
    return aggregates_;
  }

  // Ed25519 over msg with the URL-safe Base64 public key and signature.
  static bool Verifies(const std::string& pub_b64, const std::string& msg, const std::string& sig_b64) {
    auto pub = Unbase64URL(pub_b64), sig = Unbase64URL(sig_b64);
    if (!pub || !sig || pub->size() != 32 || sig->size() != 64) return false;
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub->data()), 32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = k && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, k) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    return ok;
  }

 private:
  static std::optional<std::string> Unbase64URL(std::string b) {
    for (char& c : b) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b.size() % 4) b += '=';
    return Unbase64(b);
  }
  static std::string Str(const nlohmann::json& j, const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
  }
  // Checks the report's proof for the device and store; remembers the key.
  bool Proves(const nlohmann::json& key, const std::string& device, const std::string& store) {
    known_devices_.push_back(device);
    std::string pub = Str(key, "public_key");
    std::string msg = std::string(cv::enroll::kPopLabel) + "\n" + device + "\n" + store + "\n" + pub;
    bool ok = Verifies(pub, msg, Str(key, "pop"));
    if (!ok) ++bad_proofs_;
    if (ok) pinned_[device] = pub;
    return ok;
  }
  bool Bearer(const Seen& s) {
    return s.headers.count("authorization") && s.headers.at("authorization") == "Bearer " + token_;
  }
  // The shop's credential, or one a till redeemed with the code its main till got for it.
  bool ShopBearer(const Seen& s) {
    if (Bearer(s)) return true;
    auto h = s.headers.find("authorization");
    if (h == s.headers.end()) return false;
    for (const auto& [device, token] : redeemed_) {
      if (h->second == "Bearer " + token) return true;
    }
    return false;
  }

  Reply registerRoute(const Seen& s) {
    using nlohmann::json;
    json body = json::parse(s.body, nullptr, false);
    if (body.is_object() && body.contains("approval_key")) Proves(body["approval_key"], Str(body, "device_id"), "");
    if (challenge_.empty()) return register_;
    const json key = body.is_object() ? body.value("approval_key", json::object()) : json::object();
    const json re = key.value("reregister", json::object());
    std::string msg = std::string(cv::enroll::kReregisterLabel) + "\n" + Str(body, "device_id") + "\n" +
                      Str(key, "public_key") + "\n" + challenge_;
    if (Str(re, "challenge") == challenge_ && Verifies(Str(key, "public_key"), msg, Str(re, "sig"))) return register_;
    return Refusal(409, "key_required", json{{"challenge", challenge_}}.dump());
  }

  std::optional<Reply> enrolRoute(const Seen& s) {
    using nlohmann::json;
    // The till's endpoint may end in "/api".
    const std::string path = s.path.starts_with("/api/") ? s.path.substr(4) : s.path;
    json body = s.body.empty() ? json::object() : json::parse(s.body, nullptr, false);
    if (path == "/v1/stores/pair") {
      if (body.is_object() && body.value("move", false)) {
        if (!Bearer(s)) return Refusal(401, "unauthorized");
        if (body.contains("approval_key")) Proves(body["approval_key"], Str(body, "device_id"), "");
        return pair_move_;
      }
      if (body.is_object() && body.contains("approval_key")) Proves(body["approval_key"], Str(body, "device_id"), "");
      auto it = pair_codes_.find(Str(body, "code"));
      if (it == pair_codes_.end()) return Refusal(404, "invalid_code");
      if (it->second.refusal) return *it->second.refusal;
      return Reply{200, "{\"data\":{\"store_id\":\"" + it->second.store_id + "\",\"merchant_id\":\"" +
                            it->second.merchant_id + "\",\"device_token\":\"" + it->second.token +
                            "\",\"store\":" + it->second.store_json + "}}"};
    }
    if (path == "/v1/stores/devices/redeem") {
      auto it = redeem_codes_.find(Str(body, "code"));
      if (it == redeem_codes_.end() || it->second.first != Str(body, "store_id") ||
          it->second.second != Str(body, "device_id")) {
        return Refusal(403, "invalid_code");
      }
      std::string device = it->second.second;
      redeem_codes_.erase(it);
      redeemed_[device] = "tok-own-0123456789-" + device;
      return Reply{200, json{{"data", {{"store_id", store_id_}, {"device_id", device}, {"device_token", redeemed_[device]}}}}.dump()};
    }
    if (!path.starts_with("/v1/stores/devices") && !path.starts_with("/v1/stores/claim-code") &&
        !path.starts_with("/v1/stores/move-approvals/") && path != "/v1/stores/terms") {
      return std::nullopt;
    }
    if (!Bearer(s)) return Refusal(401, "unauthorized");
    if (path == "/v1/stores/devices" && s.method == "GET") {
      json list = json::array();
      for (const auto& r : device_registrations_) {
        list.push_back({{"device_id", r["device_id"]}, {"name", r["device_name"]}, {"version", r["version"]},
                        {"first_seen", "2026-01-01T00:00:00Z"}, {"last_seen", "2026-01-02T00:00:00Z"}});
      }
      return Reply{200, json{{"data", {{"devices", list}}}}.dump()};
    }
    std::string store = Str(body, "store_id");
    if (path == "/v1/stores/devices/register") {
      if (store != store_id_) return Refusal(403, "wrong_store");
      device_registrations_.push_back(body);
      known_devices_.push_back(Str(body, "device_id"));
      std::string code = "redeem-" + std::to_string(device_registrations_.size());
      redeem_codes_[code] = {store, Str(body, "device_id")};
      return Reply{200, json{{"data", {{"redeem_code", code}}}}.dump()};
    }
    if (path == "/v1/stores/devices/approval-key") {
      if (store != store_id_ || !body.contains("approval_key")) return Refusal(400, "bad_request");
      for (const auto& d : known_devices_) {
        std::string pub = Str(body["approval_key"], "public_key");
        std::string msg = std::string(cv::enroll::kPopLabel) + "\n" + d + "\n" + store + "\n" + pub;
        if (Verifies(pub, msg, Str(body["approval_key"], "pop"))) {
          key_reports_.push_back({d, Str(body["approval_key"], "kid")});
          pinned_[d] = pub;
          return Reply{200, "{}"};
        }
      }
      ++bad_proofs_;
      return Refusal(400, "bad_proof");
    }
    if (path == "/v1/stores/claim-code") {
      if (store != store_id_) return Refusal(403, "wrong_store");
      ++claims_;
      return Reply{200, json{{"data", {{"code", "CLAIM-" + std::to_string(claims_)}, {"expires_at", "2099-01-01T00:00:00Z"},
                                       {"claim_path", "/claim/" + std::to_string(claims_)}}}}.dump()};
    }
    if (path == "/v1/stores/terms") return Reply{store == store_id_ ? 200 : 403, "{}"};
    // A move decision, signed by the device whose key the fake pinned.
    std::string id = path.substr(std::string("/v1/stores/move-approvals/").size());
    auto it = moves_.find(id);
    if (it == moves_.end()) return Refusal(404, "move_not_found");
    const Move& m = it->second;
    std::string decision = Str(body, "decision");
    bool verified = false;
    for (const auto& [device, pub] : pinned_) {
      std::string msg = std::string(cv::enroll::kMoveDecisionLabel) + "\n" + decision + "\n" + m.move_id + "\n" +
                        device + "\n" + m.source + "\n" + m.target + "\n" + m.nonce + "\n" + m.expires_at;
      verified = verified || Verifies(pub, msg, Str(body, "signature"));
    }
    decisions_.push_back({id, decision, verified});
    if (!verified) return Refusal(403, "bad_signature");
    if (m.refusal) return *m.refusal;
    if (decision == "decline") return Reply{200, "{}"};
    return Reply{200, json{{"data", {{"store_id", m.target}, {"merchant_id", "m-" + m.target}, {"device_id", ""},
                                     {"device_token", m.token}}}}.dump()};
  }

  std::string QueryValue(const Seen& s, const std::string& name) {
    for (size_t at = 0; at <= s.query.size();) {
      size_t amp = s.query.find('&', at);
      std::string kv = s.query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      if (kv.starts_with(name + "=")) return kv.substr(name.size() + 1);
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    return {};
  }

  static std::optional<std::string> Unbase64(const std::string& b64) { return Base64Decode(b64); }

  Reply backupRoute(const Seen& s) {
    using nlohmann::json;
    if (s.headers.count("authorization") == 0 || s.headers.at("authorization") != "Bearer " + token_) {
      return Refusal(401, "unauthorized");
    }
    json body = s.body.empty() ? json::object() : json::parse(s.body, nullptr, false);
    bool post = s.method == "POST";
    std::string store = post ? (body.is_object() && body.contains("store_id") && body["store_id"].is_string()
                                    ? body["store_id"].get<std::string>()
                                    : "")
                             : QueryValue(s, "store_id");
    if (store != store_id_) return Refusal(403, "wrong_store");

    std::vector<std::string> seg;
    for (size_t at = 1; at <= s.path.size();) {
      size_t slash = s.path.find('/', at);
      seg.push_back(s.path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    // seg: v1 stores backups ...
    std::vector<std::string> rest(seg.begin() + 3, seg.end());
    if (rest.empty() && s.method == "POST") {
      char id[40];
      ++next_id_;
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", next_id_, static_cast<unsigned long long>(next_id_));
      backups_[id].begin = body;
      json a = {{"backup_id", id}, {"dek_generation", body.value("dek_generation", 0)},
                {"part_max_bytes", part_max_}, {"max_bytes", max_bytes_}, {"expires_at", "2099-01-01T00:00:00Z"}};
      return {200, a.dump()};
    }
    if (rest.empty() && s.method == "GET") {
      json list = json::array();
      for (const auto& [id, b] : backups_) {
        if (b.status == "complete") list.push_back({{"backup_id", id}, {"taken_at", b.begin.value("taken_at", "")}});
      }
      return {200, json{{"backups", list}, {"delete_after", nullptr}}.dump()};
    }
    if (rest.size() == 1 && rest[0] == "key") {
      if (s.method == "GET") {
        json k = {{"generation", key_.generation ? json(*key_.generation) : json(nullptr)},
                  {"fingerprint", key_.fingerprint ? json(*key_.fingerprint) : json(nullptr)},
                  {"key_in_cloud", !key_.dek_b64.empty()},
                  {"escrow_blocked", key_.escrow_blocked}};
        return {200, k.dump()};
      }
      if (s.method == "PUT" && QueryValue(s, "store_id") == store_id_ && body.value("store_id", "") == store_id_) {
        int64_t gen = body.value("generation", int64_t{0});
        std::string fp = body.value("fingerprint", "");
        std::string dek = body.value("dek_b64", "");
        json held = {{"key_in_cloud", !key_.dek_b64.empty()}};
        if (gen < 1) return Refusal(400, "bad_generation");
        if (!dek.empty()) {
          auto raw = Unbase64(dek);
          if (!raw || raw->size() != 32 || FingerprintOf(*raw) != fp) return Refusal(400, "fingerprint_mismatch");
          if (key_.escrow_blocked) return Refusal(409, "escrow_blocked");
        }
        if (key_.generation && (gen < *key_.generation || (gen == *key_.generation && fp != key_.fingerprint))) {
          return Refusal(409, "key_exists", held.dump());
        }
        if (!key_.generation || gen > *key_.generation) key_.dek_b64.clear();
        key_.generation = gen;
        key_.fingerprint = fp;
        if (!dek.empty()) key_.dek_b64 = dek;
        return {200, "{}"};
      }
      return Refusal(400, "bad_request");
    }
    if (rest.size() == 1 && rest[0] == "key-requests" && post) {
      std::string id = "kr-" + std::to_string(restores_.size() + 1);
      restores_[id] = {};
      return {200, json{{"request_id", id}, {"code", "ABCD"}, {"approve_url", "https://owner.invalid/a"},
                        {"expires_at", "2099-01-01T00:00:00Z"}}.dump()};
    }
    if (rest.size() >= 2 && rest[0] == "restore-requests") {
      auto it = restores_.find(rest[1]);
      if (it == restores_.end()) return Refusal(404, "not_found");
      if (rest.size() == 3 && rest[2] == "result" && post) {
        it->second.status = "consumed";
        return {200, "{}"};
      }
      if (it->second.status == "pending" && it->second.poll_no_content) return {204, ""};
      json poll = {{"status", it->second.status}};
      if (it->second.status == "approved") {
        poll["key_released"] = !key_.dek_b64.empty();
        poll["key_in_cloud"] = !key_.dek_b64.empty();
        if (!key_.dek_b64.empty()) poll["dek_b64"] = key_.dek_b64;
        if (key_.generation) poll["dek_generation"] = *key_.generation;
        if (key_.fingerprint) poll["dek_fingerprint"] = *key_.fingerprint;
        if (!it->second.backup_id.empty()) {
          poll["backup_id"] = it->second.backup_id;
          json parts = json::array();
          for (const auto& [n, p] : backups_[it->second.backup_id].parts) {
            parts.push_back({{"n", n}, {"bytes", p.bytes.size()}, {"sha256", p.sha256}});
          }
          poll["parts"] = parts;
        }
      }
      return {200, poll.dump()};
    }
    auto b = backups_.find(rest[0]);
    if (b == backups_.end()) return Refusal(404, "not_found");
    Backup& bk = b->second;
    if (rest.size() == 1 && s.method == "GET") {
      json parts = json::array();
      for (const auto& [n, p] : bk.parts) parts.push_back({{"n", n}, {"bytes", p.bytes.size()}, {"sha256", p.sha256}});
      return {200, json{{"status", bk.status}, {"parts", parts}}.dump()};
    }
    if (bk.status == "deleted") return Refusal(410, "expired");
    if (rest.size() == 3 && rest[1] == "parts" && s.method == "PUT") {
      int64_t n = std::stoll(rest[2]);
      std::string want = s.headers.count("x-cv-part-sha256") ? s.headers.at("x-cv-part-sha256") : "";
      if (want != Sha256Hex(s.body)) return Refusal(400, "digest_mismatch");
      bk.parts[n] = {s.body, want};
      return {200, "{}"};
    }
    if (rest.size() == 3 && rest[1] == "parts" && s.method == "GET") {
      auto p = bk.parts.find(std::stoll(rest[2]));
      if (p == bk.parts.end()) return Refusal(404, "not_found");
      return {200, p->second.bytes};
    }
    if (rest.size() == 2 && rest[1] == "complete" && post) {
      int64_t total = 0;
      for (int64_t n = 1; n <= body.value("parts", int64_t{0}); ++n) {
        if (!bk.parts.count(n)) return Refusal(400, "parts_missing");
        total += static_cast<int64_t>(bk.parts[n].bytes.size());
      }
      if (total != body.value("ciphertext_bytes", int64_t{-1})) return Refusal(400, "size_mismatch");
      bk.status = "complete";
      bk.complete = body;
      return {200, "{}"};
    }
    if (rest.size() == 2 && rest[1] == "restore-requests" && post) {
      std::string id = "rr-" + std::to_string(restores_.size() + 1);
      restores_[id] = {rest[0]};
      return {200, json{{"request_id", id}, {"code", "WXYZ"}, {"approve_url", "https://owner.invalid/r"},
                        {"expires_at", "2099-01-01T00:00:00Z"}}.dump()};
    }
    return Refusal(400, "bad_request");
  }

 public:
  // ---- the catalogue side ----

  // A feed row {"kind", "cloud_id", "version", "deleted", "data"}; versions
  // must not go down from one call to the next.
  void AddCatalogRow(nlohmann::json row) {
    std::lock_guard lock(mu_);
    feed_high_ = std::max<int64_t>(feed_high_, row.value("version", int64_t{0}));
    feed_.push_back(std::move(row));
  }
  // The feed a resync serves: no rows until new ones are added; versions go on.
  void ClearCatalogFeed() {
    std::lock_guard lock(mu_);
    feed_.clear();
  }
  int64_t CatalogHighWater() {
    std::lock_guard lock(mu_);
    return feed_high_;
  }
  // Answers each posted change; without one a change is accepted, its row
  // (the feed's latest data of that record with the change's after values)
  // joins the feed at the next version and comes back as "current".
  void SetCatalogAnswerer(std::function<nlohmann::json(const nlohmann::json& change)> f) {
    std::lock_guard lock(mu_);
    answerer_ = std::move(f);
  }
  // The accepting answer of one change, for an answerer that keeps it for some.
  nlohmann::json AcceptIntoFeed(const nlohmann::json& change) {
    using nlohmann::json;
    json data = json::object();
    for (const auto& r : feed_) {
      if (r["kind"] == change["kind"] && r["cloud_id"] == change["cloud_id"] && r.contains("data") &&
          r["data"].is_object()) {
        data = r["data"];
      }
    }
    if (change.contains("after")) {
      for (auto it = change["after"].begin(); it != change["after"].end(); ++it) {
        if (it.key() != "barcodes") data[it.key()] = it.value();
      }
    }
    json row = {{"kind", change["kind"]}, {"cloud_id", change["cloud_id"]}, {"version", ++feed_high_},
                {"deleted", change.value("op", "") == "delete"}, {"data", data}};
    feed_.push_back(row);
    return {{"change_id", change["change_id"]}, {"status", "accepted"}, {"version", row["version"]},
            {"current", json::array({row})}};
  }
  std::vector<nlohmann::json> CatalogChanges() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  std::vector<nlohmann::json> FailureReports() {
    std::lock_guard lock(mu_);
    return failure_reports_;
  }
  void SetCatalogImage(const std::string& sha256, std::string bytes) {
    std::lock_guard lock(mu_);
    images_[sha256] = std::move(bytes);
  }

 private:
  Reply catalogRoute(const Seen& s) {
    using nlohmann::json;
    if (s.headers.count("authorization") == 0 || s.headers.at("authorization") != "Bearer " + token_) {
      return Refusal(401, "unauthorized");
    }
    if (s.method == "GET" && s.path.starts_with("/v1/stores/catalog-images/")) {
      auto it = images_.find(s.path.substr(std::string("/v1/stores/catalog-images/").size()));
      if (it == images_.end()) return Refusal(404, "not_found");
      return {200, it->second};
    }
    if (s.method == "GET" && s.path == "/v1/stores/catalog") {
      if (QueryValue(s, "store_id") != store_id_) return Refusal(403, "wrong_store");
      int64_t since = std::stoll("0" + QueryValue(s, "since"));
      size_t limit = static_cast<size_t>(std::stoll("0" + QueryValue(s, "limit")));
      json rows = json::array();
      size_t i = 0;
      while (i < feed_.size() && feed_[i]["version"].get<int64_t>() <= since) ++i;
      int64_t next = std::max(since, feed_high_);
      while (i < feed_.size()) {
        int64_t v = feed_[i]["version"].get<int64_t>();
        size_t end = i;
        while (end < feed_.size() && feed_[end]["version"].get<int64_t>() == v) ++end;
        if (!rows.empty() && rows.size() + (end - i) > limit) {
          next = rows.back()["version"].get<int64_t>();
          break;
        }
        for (; i < end; ++i) rows.push_back(feed_[i]);
        if (rows.size() >= limit && i < feed_.size()) {
          next = v;
          break;
        }
      }
      return {200, json{{"data", {{"rows", rows}, {"next", next}, {"high_water", feed_high_}}}}.dump()};
    }
    json body = json::parse(s.body, nullptr, false);
    if (!body.is_object() || body.value("store_id", "") != store_id_) return Refusal(403, "wrong_store");
    if (s.method == "POST" && s.path == "/v1/stores/catalog/changes") {
      json results = json::array();
      for (const json& c : body.value("changes", json::array())) {
        changes_.push_back(c);
        json a = answerer_ ? answerer_(c) : AcceptIntoFeed(c);
        if (!a.is_null()) results.push_back(a);
      }
      return {200, json{{"data", {{"results", results}}}}.dump()};
    }
    if (s.method == "POST" && s.path == "/v1/stores/catalog/apply-failures") {
      failure_reports_.push_back(body);
      return {200, "{}"};
    }
    return {404, "{}"};
  }

  std::vector<nlohmann::json> feed_;
  int64_t feed_high_ = 0;
  std::function<nlohmann::json(const nlohmann::json&)> answerer_;
  std::vector<nlohmann::json> changes_, failure_reports_;
  std::map<std::string, std::string> images_;

  std::mutex mu_;
  std::string store_id_ = "store-1";
  std::string token_ = "tok-1";
  int64_t part_max_ = 0;
  int64_t max_bytes_ = 0;
  unsigned next_id_ = 0;
  std::deque<ScriptedReply> scripts_;
  std::deque<ScriptedReply> mid_body_drops_;
  std::vector<Seen> seen_;
  std::map<std::string, Backup> backups_;
  Key key_;
  std::map<std::string, RestoreRequest> restores_;
  int64_t link_version_ = 1;
  std::deque<Reply> sync_answers_;
  std::vector<nlohmann::json> results_;
  std::function<std::optional<Reply>(const Seen&)> on_push_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> aggregates_;
  std::vector<nlohmann::json> issue_statuses_;
  Reply register_{500, "{}"};
  std::string challenge_;
  std::map<std::string, PairCode> pair_codes_;
  Reply pair_move_{409, "{\"error\":{\"code\":\"move_unavailable\"}}"};
  std::map<std::string, Move> moves_;
  Reply version_{404, "{}"};
  std::vector<nlohmann::json> device_registrations_;
  std::map<std::string, std::pair<std::string, std::string>> redeem_codes_;  // code -> (store, device)
  std::map<std::string, std::string> redeemed_;
  std::map<std::string, std::string> pinned_;  // device -> public key
  std::vector<std::string> known_devices_;
  std::vector<std::pair<std::string, std::string>> key_reports_;
  std::vector<Decision> decisions_;
  int bad_proofs_ = 0;
  int claims_ = 0;
  Reply signing_key_{404, "{}"};
  std::vector<std::string> paths_;
  LoopbackHTTP http_;
};

}  // namespace cv::testsupport
