// The check-in and the sync exchange: a cheap conditional GET keyed by the
// shop's link version, and the sync post with this till's device record only
// when there is a reason to make it.
#include <sys/stat.h>

#include "internal/base/sha256.h"
#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/link/cloudlink.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/cloud/change_events.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/relayed_values.h"
#include "internal/cloud/notice_repo.h"
#include "internal/cloud/operator_window.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/diagnostics/session.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/netaccess/http.h"

namespace cv::cloudsync {

namespace {

using namespace std::chrono_literals;

// Taken from the steady clock, so setting the wall clock does not change the reported uptime.
const std::chrono::steady_clock::time_point kPackageStart = std::chrono::steady_clock::now();

// What the till remembers of its check-ins; process memory only.
struct CheckinState {
  // Guards all fields below. It is held only to copy or store them, not during a request.
  std::mutex mu;
  // The endpoint and store that the other fields belong to; when it changes they are worthless and
  // get reset.
  std::string key;
  // Says whether version holds a version that may be quoted to the cloud.
  bool known = false;
  int64_t version = 0;
  std::optional<Time> last_post_at;
  // The stateHash of the record in the last post, compared to see whether the record has changed
  // since.
  std::array<unsigned char, 32> last_post_sum{};
  // Until this time no check-in GET is made and every tick posts, because the endpoint gave an
  // answer that the check-in cannot use.
  Time old_until{};
};
// Allocated once and never freed, so it can still be used while other static objects are being
// destroyed at exit.
CheckinState& checkinState() {
  static auto* s = new CheckinState();
  return *s;
}

// Trailing slashes are dropped so that two spellings of the same endpoint share one state. The
// token is not part of the key, so a new credential keeps what is remembered.
std::string identityKey(const config::Config& eff) {
  std::string base = eff.Marketplace.EndpointURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "|" + eff.Marketplace.StoreID;
}

// A failed read looks the same as a missing value here. Code that has to tell them apart calls Get
// itself, as lanDiscoveryTillID does.
std::string setting(const Context& ctx, enroll::Settings& s, std::string_view key) {
  auto v = s.Get(ctx, key);
  return v ? v->value_or("") : std::string();
}

// Bytes that are not valid UTF-8 are replaced; with the library's default handler the dump would
// throw.
std::string dump(const auto& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool isReplica(const Context& ctx, enroll::Settings& s) { return !TrimSpace(setting(ctx, s, "sync.primary_url")).empty(); }

}  // namespace

Result<std::optional<std::string>> KVOver::Get(const Context& ctx, std::string_view key) const {
  return s_->Get(ctx, key);
}
Status KVOver::Set(const Context& ctx, std::string_view key, std::string_view value) const {
  return s_->Set(ctx, key, value);
}

Result<std::string> lanDiscoveryTillID(const Context& ctx, enroll::Settings& s) {
  auto v = s.Get(ctx, "lan_discovery.till_id");
  // A failed read ends here instead of counting as "no id yet", so it cannot lead to a second id
  // for the same till.
  if (!v) return Fail(v.error());
  if (std::string id(TrimSpace(v->value_or(""))); !id.empty()) return id;
  // Created once, whoever asks first (see ReportedTillID).
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  // Returns what GetOrCreate answers and not the id made above, so this caller goes by what the
  // settings hold.
  return s.GetOrCreate(ctx, "lan_discovery.till_id", *id);
}

// Clears the key as well as the fields that planCheckin resets when the store changes. A new field
// in the state has to be added in both places.
void resetCheckinStateForTest() {
  CheckinState& s = checkinState();
  std::lock_guard lock(s.mu);
  s.key.clear();
  s.known = false;
  s.version = 0;
  s.last_post_at.reset();
  s.last_post_sum = {};
  s.old_until = Time{};
}

// A hash of the device records without the parts that change by themselves. Nothing is returned
// when the input is not a list of objects, and the callers then post as if something had changed.
std::optional<std::array<unsigned char, 32>> stateHash(const ojson& devices) {
  if (!devices.is_array()) return std::nullopt;
  json sorted = json::array();
  for (const auto& rec : devices) {
    // The round trip through text gives an object with its keys in byte order, so the order in
    // which the record was filled does not affect the hash. A text that does not parse gives a
    // value that is no object.
    json r = json::parse(dump(rec), nullptr, false);
    if (!r.is_object()) return std::nullopt;
    // Events are not part of the till's state; runExchange posts for them anyway.
    r.erase("events");
    // The uptime grows every minute and would make nearly every record look changed. The database
    // size stays in, so growth into the next whole megabyte does count as a change.
    if (r.contains("health") && r["health"].is_object()) r["health"].erase("uptime_min");
    sorted.push_back(std::move(r));
  }
  std::string text = dump(sorted);
  return SHA256Of(text);
}

// Builds the one device record of this till. The order matters: its own fields come first, then
// the extras that may not replace them, then the removals for a replica, and last the cut to a few
// fields when registration is stopped.
syncRequest buildSyncRequest(const Context& ctx, const config::Config& cfg, enroll::Settings& settings,
                             const Services& services) {
  config::Config eff = enroll::Effective(cfg);
  bool replica = isReplica(ctx, settings);
  ojson rec;
  rec["device_id"] = enroll::CurrentStatus().DeviceID;
  std::string name = enroll::DeviceName(ctx, settings);
  rec["name"] = name.empty() ? "Till" : name;
  rec["version"] = std::string(buildinfo::Version());
  rec["platform"] = fmt::format("{}/{}", logging::BuildOS(), logging::BuildArch());
  rec["channel"] = buildinfo::CurrentChannel();
  // The display mode is asked first, so a back office that also has a primary URL reports
  // "backoffice".
  rec["role"] = TrimSpace(setting(ctx, settings, "display.mode")) == "backoffice" ? "backoffice"
                : replica                                                       ? "replica"
                                                                                : "primary";
  ojson health;
  health["uptime_min"] =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - kPackageStart).count();
  struct stat st {};
  // Whole megabytes, rounded down: 5000000 bytes give 4. If the file cannot be examined the field
  // is left out and the report still goes out.
  if (!cfg.DBPath.empty() && ::stat(cfg.DBPath.c_str(), &st) == 0) health["db_mb"] = st.st_size / 1048576;
  rec["health"] = health;
  if (auto till = enroll::ReportedTillID(ctx, settings); !till) {
    logging::L().Warnf("cloudsync: resolve till id: {}", till.error());
  } else if (!till->empty()) {
    rec["till_id"] = *till;
  }
  if (services.Till) {
    ojson extra = services.Till->DeviceExtra(ctx);
    if (extra.is_object()) {
      for (auto it = extra.begin(); it != extra.end(); ++it) {
        // The extras can add fields but not overwrite one set above, such as device_id or role.
        if (!rec.contains(it.key())) rec[it.key()] = it.value();
      }
    }
  }
  // Has to come after the extras are merged, since they may have brought these two fields in.
  if (replica) {
    rec.erase("lan_address");
    rec.erase("guest_tables");
  }
  bool stopped = setting(ctx, settings, "registration.auto_registered") == "true" &&
                 enroll::registrationStopped(ctx, settings);
  syncRequest req{.store_id = eff.Marketplace.StoreID};
  if (!stopped) {
    if (auto report = diagnostics::StopReport(ctx, KVOver(settings))) {
      ojson d;
      for (const auto& [k, v] : *report) d[k] = v;
      rec["diagnostics"] = d;
      // Tells pushSync to clear the stored marker once this request has been delivered.
      req.stop_report = true;
    }
  } else {
    ojson kept;
    // A list of what may stay, so a field added to the record above is not sent in this state
    // unless it is named here as well. The name, the role, the till id and the database size are
    // dropped.
    for (const char* k : {"device_id", "version", "platform", "channel", "country", "locale", "approval_kid"}) {
      if (rec.contains(k)) kept[k] = rec[k];
    }
    kept["health"] = {{"uptime_min", rec["health"]["uptime_min"]}};
    rec = std::move(kept);
  }
  req.devices.push_back(std::move(rec));
  return req;
}

// Puts the waiting events into the single device record and returns their ids, which the caller
// acknowledges after a successful post. Without permission to report, or when the events cannot be
// read, the request stays as it was.
sentEvents attachChangeEvents(const Context& ctx, db::DB& db, enroll::Settings& settings, syncRequest& req) {
  sentEvents sent;
  if (req.devices.size() != 1 || !enroll::ReportingAllowed(ctx, settings)) return sent;
  // At most 50 go out with one post; the others are not acknowledged and so stay for a later
  // exchange.
  auto events = cloud::ChangeEventsRepo(db).ListPending(ctx, 50);
  if (!events) {
    logging::L().Debugf("cloudsync: change events not read: {}", events.error());
    return sent;
  }
  if (events->empty()) return sent;
  ojson list = ojson::array();
  for (const auto& e : *events) {
    ojson entry = {{"id", e.ID}, {"kind", e.Kind}, {"at", FormatRFC3339UTC(e.At)}};
    for (auto [k, v] : {std::pair{"plugin_id", &e.PluginID}, {"action", &e.Action}, {"from", &e.From}, {"to", &e.To}}) {
      if (!v->empty()) entry[k] = *v;
    }
    list.push_back(std::move(entry));
    sent.ids.push_back(e.ID);
  }
  req.devices[0]["events"] = std::move(list);
  return sent;
}

void sentEvents::ack(const Context& ctx, db::DB& db) const {
  if (ids.empty()) return;
  if (auto st = cloud::ChangeEventsRepo(db).Ack(ctx, ids); !st) {
    logging::L().Warnf("cloudsync: change events delivered but not cleared (they will be re-sent and deduplicated): {}",
                       st.error());
  }
}

// To be called only after a successful post. It stores the time, the hash and the new link version
// together, so after a failed post the till still quotes the older version.
void checkinPlan::done(const config::Config& cfg) {
  std::string key = identityKey(enroll::Effective(cfg));
  CheckinState& s = checkinState();
  std::lock_guard lock(s.mu);
  // The endpoint or store may have changed while the post was under way; its outcome must not be
  // stored under the new identity.
  if (s.key != key) return;
  s.last_post_at = clock::Now();
  s.last_post_sum = sum;
  if (version_set) {
    s.known = true;
    s.version = version;
  }
}

// Asks whether the shop's link version has moved. A 200 without a whole-number link_version is
// answered as status 0, which planCheckin treats like an endpoint that does not know the check-in.
Result<checkinAnswer> getCheckin(const Context& ctx, const config::Config& eff, bool known, int64_t version,
                                 std::string_view notices_revision) {
  auto base = endpointBase(eff);
  if (!base) return Fail(base.error());
  const auto& m = eff.Marketplace;
  std::string url = *base + "/v1/stores/checkin?store_id=" + PercentEncode(m.StoreID);
  if (!notices_revision.empty()) url += "&notices=" + PercentEncode(notices_revision);
  netaccess::Request req{.method = "GET",
                         .url = url,
                         .headers = {{"Authorization", "Bearer " + m.MerchantToken}},
                         .max_response_body = kErrorBodyLimit};
  // For store s1 at version 7 the header reads "s1:7", quotes included. Without a known version it
  // is left out, so the request is unconditional.
  if (known) req.headers.push_back({"If-None-Match", fmt::format("\"{}:{}\"", m.StoreID, version)});
  auto resp = storeClient().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status == 200) {
    json j = parseCapped(resp->body);
    if (!j.is_object() || !j.contains("data") || !j["data"].is_object() || !j["data"].contains("link_version") ||
        !j["data"]["link_version"].is_number_integer()) {
      return checkinAnswer{0, 0};
    }
    return checkinAnswer{200, j["data"]["link_version"].get<int64_t>()};
  }
  // These three become errors, so the exchange ends without a post. Any other status is handed
  // back, and planCheckin then falls back to posting.
  if (resp->status == 401 || resp->status == 429 || resp->status == 503) {
    return Fail(refusalOf("/v1/stores/checkin", *resp));
  }
  return checkinAnswer{resp->status, 0};
}

// Decides whether this tick posts and which link version the post will confirm. plan.sum has to be
// filled in before, unless hash_failed says there is none.
Status planCheckin(const Context& ctx, const config::Config& cfg, enroll::Settings* settings, db::DB* db,
                   bool hash_failed, int64_t link_version, checkinPlan& plan) {
  if (settings) enroll::retryUnsaved(ctx, *settings);
  config::Config eff = enroll::Effective(cfg);
  std::string key = identityKey(eff);
  Time now = clock::Now();
  CheckinState& s = checkinState();
  bool known;
  int64_t version;
  std::optional<Time> last_at;
  std::array<unsigned char, 32> last_sum;
  Time old_until;
  {
    // The lock covers only the reset and the copying; the GET below works on the copies, so a slow
    // network does not block others who need the state.
    std::lock_guard lock(s.mu);
    if (s.key != key) {
      s.key = key;
      s.known = false;
      s.version = 0;
      s.last_post_at.reset();
      s.last_post_sum = {};
      s.old_until = Time{};
    }
    known = s.known;
    version = s.version;
    last_at = s.last_post_at;
    last_sum = s.last_post_sum;
    old_until = s.old_until;
  }
  // Posting is the default, and only the branch for 304 can take it back.
  plan.post = true;
  plan.version_set = false;
  // A newer version reported over the link makes the GET needless. With 7 remembered, 8 posts at
  // once, while 7 goes on to ask. A version of 0 means that there is no link.
  if (link_version > 0 && (!known || link_version > version)) {
    plan.version = link_version;
    plan.version_set = true;
    return Ok();
  }
  if (now < old_until) return Ok();
  bool notices = settings && noticesOn(ctx, *settings);
  auto answer = getCheckin(ctx, eff, known, version, notices ? setting(ctx, *settings, "notices.rev") : "");
  if (!answer) return Fail(answer.error());
  if (answer->status == 304) {
    if (settings) confirmEntitlement(ctx, *settings, now);
    // After a 304 the till still posts when its record changed, when there is no earlier post,
    // when the last one is 600 seconds old or more, or while the operator window is open. The same
    // record posted 599 seconds ago stays quiet.
    bool changed = hash_failed || plan.sum != last_sum || !last_at || now - *last_at >= 600s ||
                   cloud::OperatorWindowOpen(now);
    if (!changed) {
      bool acks = false;
      if (notices && db) {
        // Asks for a single entry, as only its existence matters. A failed read counts as none and
        // does not force a post.
        auto pending = cloud::CloudNoticeRepo(*db, 100, 262144).PendingAcks(ctx, 1);
        acks = pending && !pending->empty();
      }
      plan.post = acks;
    }
    return Ok();
  }
  if (answer->status == 200) {
    // Kept in the plan only; done() remembers it once the post has gone through.
    plan.version = answer->link_version;
    plan.version_set = true;
    return Ok();
  }
  {
    std::lock_guard lock(s.mu);
    // The key is compared again because the lock was released during the GET, and the pause must
    // not hit a store that was set in the meantime.
    if (s.key == key) s.old_until = now + 3600s;
  }
  logging::L().Infof("cloudsync: check-in GET answered {}; posting every tick, asking again in {}", answer->status,
                     FormatDuration(3600s));
  return Ok();
}

// Only moves an existing confirmation forward. Where none is stored a 304 does not create the
// first one.
void confirmEntitlement(const Context& ctx, enroll::Settings& settings, Time now) {
  auto v = settings.Get(ctx, "entitlement.last_confirmed_at");
  if (!v || TrimSpace(v->value_or("")).empty()) return;
  if (auto st = settings.Set(ctx, "entitlement.last_confirmed_at", FormatRFC3339UTC(now)); !st) {
    logging::L().Warnf("cloudsync: entitlement confirmation not recorded (will retry next tick): {}", st.error());
  }
}

// A null block or one that cannot be decoded leaves the cached values as they are.
void cacheEntitlement(const Context& ctx, enroll::Settings& settings, const json& block, Time now) {
  if (block.is_null()) return;
  auto b = enroll::Block::Decode(dump(block));
  if (!b) {
    logging::L().Warnf("cloudsync: ignoring malformed entitlement block (cache kept): {}", b.error());
    return;
  }
  if (auto st = settings.SetMany(ctx, b->Values(now)); !st) {
    logging::L().Warnf("cloudsync: entitlement cache not updated (will retry next tick): {}", st.error());
  }
}

void recordLastCheckin(const Context& ctx, enroll::Settings& settings, Time t) {
  std::string at = FormatRFC3339UTC(t);
  // Times that give the same text are not written again.
  if (auto v = settings.Get(ctx, "registration.last_checkin_at"); v && v->value_or("") == at) return;
  if (auto st = settings.Set(ctx, "registration.last_checkin_at", at); !st) {
    logging::L().Debugf("cloudsync: last check-in not recorded: {}", st.error());
  }
}

// All or nothing: one malformed directive fails the whole list, so no part of a broken answer is
// carried out. A missing or null list is simply empty.
Result<std::vector<directive>> decodeDirectives(const json& data) {
  std::vector<directive> out;
  if (!data.contains("directives") || data["directives"].is_null()) return out;
  const json& list = data["directives"];
  if (!list.is_array()) return Fail(Error("directives is not a list"));
  for (const json& d : list) {
    if (!d.is_object()) return Fail(Error("a directive is not an object"));
    directive x;
    // Answers false only for a value of the wrong type. An absent or null field leaves the
    // directive's text unchanged.
    auto text = [&](const char* k, std::string& into) {
      if (!d.contains(k) || d[k].is_null()) return true;
      if (!d[k].is_string()) return false;
      into = d[k].get<std::string>();
      return true;
    };
    if (!text("id", x.ID) || !text("type", x.Type) || !text("created_by", x.CreatedBy)) {
      return Fail(Error("a directive's id, type or created_by is not a text"));
    }
    if (d.contains("payload") && !d["payload"].is_null()) {
      if (!d["payload"].is_object()) return Fail(Errorf("the payload of directive {} is not an object", x.ID));
      x.Payload = d["payload"];
    }
    out.push_back(std::move(x));
  }
  return out;
}

// Posts the request and applies what the answer carries for the till itself; the directives are
// only returned, for the caller to carry out. A caller that passes no notices_block does not get
// the notices of the answer.
Result<std::vector<directive>> pushSync(const Context& ctx, const config::Config& cfg, enroll::Settings& settings,
                                        const syncRequest& req, std::string* notices_block) {
  ojson body = {{"store_id", req.store_id}, {"devices", req.devices}};
  if (req.notices) body["notices"] = *req.notices;
  auto answer = postBody(ctx, cfg, "/v1/stores/sync", dump(body), kSyncAnswerLimit);
  if (!answer) return Fail(answer.error());
  // Cleared before the answer is decoded: the report has been delivered even if the answer turns
  // out to be unreadable.
  if (req.stop_report) {
    if (auto st = settings.Set(ctx, "diagnostics.stop_report", ""); !st) {
      logging::L().Warnf("cloudsync: diagnostics stop report delivered but marker not cleared: {}", st.error());
    }
  }
  json j = parseCapped(*answer);
  if (j.is_discarded() || !j.is_object() || (j.contains("data") && !j["data"].is_object() && !j["data"].is_null())) {
    return Fail(Error("cloudsync: decode sync response: not a JSON object of at most 64 levels"));
  }
  json data = j.contains("data") && j["data"].is_object() ? j["data"] : json::object();
  // Decoded before anything below is stored, so a malformed list leaves the entitlement, the
  // credential and the moves untouched.
  auto directives = decodeDirectives(data);
  if (!directives) return Fail(Errorw(fmt::format("cloudsync: decode sync response: {}", directives.error()),
                                      {directives.error()}));
  Time now = clock::Now();
  if (data.contains("entitlement")) cacheEntitlement(ctx, settings, data["entitlement"], now);
  if (data.contains("server_time") && data["server_time"].is_string()) {
    if (auto t = ParseRFC3339(data["server_time"].get<std::string>())) {
      // Every directive gets the server's time together with the till's own time for the same
      // moment. If the server time is missing or unreadable, both stay unset.
      for (auto& d : *directives) {
        d.ServerTime = t->time;
        d.ReceivedAt = now;
      }
    }
  }
  auto text = [&](const char* k) { return data.contains(k) && data[k].is_string() ? data[k].get<std::string>() : ""; };
  enroll::ApplyRotatedCredential(ctx, settings, text("device_id"), text("device_token"));
  auto raw = [&](const char* k) { return data.contains(k) ? dump(data[k]) : std::string(); };
  enroll::ApplySyncMoves(ctx, settings, raw("pending_moves"), raw("ended_moves"));
  if (notices_block && data.contains("notices") && !data["notices"].is_null()) *notices_block = raw("notices");
  return directives;
}

// One full exchange: build the record, attach notices and events, plan, and post if needed.
// Acknowledging, recording and remembering come only after the post, so a failed one returns early
// and leaves the events pending for the next try.
Result<exchangeResult> runExchange(const Context& ctx, const config::Config& cfg, db::DB& db,
                                   enroll::Settings& settings, const Services& services) {
  Time started = clock::Now();
  syncRequest req = buildSyncRequest(ctx, cfg, settings, services);
  auto notices = attachNotices(ctx, db, settings, services, req);
  sentEvents events = attachChangeEvents(ctx, db, settings, req);
  exchangeResult out;
  auto sum = stateHash(req.devices);
  checkinPlan plan;
  if (sum) {
    out.sum = plan.sum = *sum;
    out.sum_valid = true;
  }
  int64_t link_version = services.Link ? services.Link->LinkVersion() : 0;
  if (auto st = planCheckin(ctx, cfg, &settings, &db, !sum, link_version, plan); !st) return Fail(st.error());
  // Waiting events are worth a post even when the plan is quiet. The plan is still made first,
  // because it also finds the link version that done() stores.
  if (!events.ids.empty()) plan.post = true;
  if (!plan.post) {
    // A quiet tick counts as a check-in too, with the time at which the exchange began.
    recordLastCheckin(ctx, settings, started);
    return out;
  }
  std::string notices_block;
  auto directives = pushSync(ctx, cfg, settings, req, notices ? &notices_block : nullptr);
  if (!directives) return Fail(directives.error());
  if (notices && !notices_block.empty()) applyNotices(ctx, db, settings, *notices, notices_block);
  events.ack(ctx, db);
  recordLastCheckin(ctx, settings, started);
  plan.done(cfg);
  out.posted = true;
  out.directives = std::move(*directives);
  return out;
}

// Sends the record again if it differs from the earlier hash. When either hash is missing nothing
// can be compared and it is sent. Notices and change events are not attached here; they wait for
// runExchange.
Status pushDeviceReportIfChanged(const Context& ctx, const config::Config& cfg, enroll::Settings& settings,
                                 bool earlier_valid, const Services& services, const std::array<unsigned char, 32>& earlier) {
  syncRequest req = buildSyncRequest(ctx, cfg, settings, services);
  auto sum = stateHash(req.devices);
  if (sum && earlier_valid && *sum == earlier) return Ok();
  // The directives of this answer wait for the next tick's sync.
  auto answer = pushSync(ctx, cfg, settings, req);
  if (!answer) return Fail(answer.error());
  checkinPlan plan;
  if (sum) plan.sum = *sum;
  // Remembers the new hash and time, so the next check-in does not take the record just sent for a
  // change.
  plan.done(cfg);
  return Ok();
}

}  // namespace cv::cloudsync
