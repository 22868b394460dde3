/*
 * Lets a client of the install API run through its calls with no cloud behind it. Registration
 * decides once whether the routes exist at all; it then builds one Shape for each kind of body and
 * passes it to post, which returns the handler. A POST goes through decodeStrict, then the check
 * for required fields, then a small function that makes the data, and leaves through answer. The
 * status route differs: it takes a GET and reads the query. Nothing is kept between requests, so
 * each answer depends on its own request alone.
 */
#include "internal/pages/pluginmgmt/market_stub.h"

#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "platform/http/request.h"

namespace cv::pages::pluginmgmt {

namespace {

using json = nlohmann::json;

// The callers here leave data or error null, so a client can tell success from refusal by either
// one. Headers must be set before WriteHeader sends them.
void answer(http::ResponseWriter& w, int status, const json& data, const json& error) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json{{"data", data}, {"error", error}}.dump() + "\n")
      .Ignore("the client hung up; there is no one left to answer");
}

// The pointers refer to string literals, which live as long as the program, so a handler can keep
// its own copy of a Shape.
struct Shape {
  std::vector<const char*> keys, required;  // the texts of keys; "error" may hold any value
  const char* missing;
};

// One JSON object with only the shape's keys, texts where the shape wants them.
Result<json> decodeStrict(http::Request& r, const Shape& s) {
  auto body = http::ReadAll(r.body(), 1 << 20);
  if (!body) return Fail(body.error());
  if (body->empty()) return Fail(Error("request body required: unexpected end of JSON input"));
  // With exceptions off, bad input yields a discarded value. A body of blanks only passes the
  // empty check and is refused here.
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Fail(Error("invalid JSON body"));
  if (!j.is_object()) return Fail(Error("request body must be a JSON object"));
  std::set<std::string> known(s.keys.begin(), s.keys.end());
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!known.contains(it.key())) return Fail(Errorf("json: unknown field \"{}\"", it.key()));
    // This check lets post call get<std::string>() without a throw. "error" is exempt, so it must
    // not join a required list.
    if (it.key() != "error" && !it->is_string()) return Fail(Errorf("json: field \"{}\" must be a string", it.key()));
  }
  return j;
}

http::Handler post(Shape shape, int status, std::function<json(const json&)> data) {
  return [shape = std::move(shape), status, data = std::move(data)](http::ResponseWriter& w, http::Request& r) {
    if (r.method() != "POST") {
      w.WriteHeader(405);
      return;
    }
    auto j = decodeStrict(r, shape);
    if (!j) return answer(w, 400, nullptr, j.error().message());
    // An absent field and an empty one count the same, and whichever is missing, the answer names
    // the whole set.
    for (const char* k : shape.required) {
      if (!j->contains(k) || (*j)[k].get<std::string>().empty()) return answer(w, 400, nullptr, shape.missing);
    }
    // An empty device_id is dropped, so the echoed data has no such key, as if it had not been
    // sent.
    if (j->contains("device_id") && (*j)["device_id"].get<std::string>().empty()) j->erase("device_id");
    answer(w, status, data(*j), nullptr);
  };
}

}  // namespace

void registerMarketplaceV1Stub(auth::Router& router, const Deps& deps) {
  if (!deps.Cfg) return;
  const char* env = std::getenv("CV_ENABLE_MARKETPLACE_STUB");
  // Read once, at registration: changing the variable later adds or removes no route. Values such
  // as "1" or "TRUE" do not count.
  if (!deps.Cfg->DevMode && !(env && std::string_view(env) == "true")) return;
  const Shape intent{{"plugin_id", "version", "merchant_id", "device_id"}, {"plugin_id", "version", "merchant_id"},
                     "plugin_id, version, and merchant_id are required"};
  const Shape bundle{{"plugin_id", "version", "checksum", "merchant_id", "device_id"},
                     {"plugin_id", "version", "checksum", "merchant_id"},
                     "plugin_id, version, checksum, and merchant_id are required"};
  const Shape telemetry{{"plugin_id", "version", "merchant_id", "state", "error", "timestamp"},
                        {"plugin_id", "version", "merchant_id", "state", "timestamp"},
                        "plugin_id, version, merchant_id, state, and timestamp are required"};
  auto p = auth::kSignedInRoute;
  router.Handle("/v1/install/intents", post(intent, 201, [](const json& j) { return j; }), p);
  router.Handle("/v1/install/bundles/export", post(bundle, 200, [](const json& j) { return j; }), p);
  router.Handle("/v1/install/bundles/import",
                post(bundle, 202, [](const json& j) { return json{{"status", "accepted"}, {"payload", j}}; }), p);
  router.Handle("/v1/telemetry/plugins", post(telemetry, 202, [](const json&) { return json{{"status", "accepted"}}; }),
                p);
  router.Handle("/v1/install/status", [](http::ResponseWriter& w, http::Request& r) {
    if (r.method() != "GET") {
      w.WriteHeader(405);
      return;
    }
    std::string plugin(r.query().Get("plugin_id")), merchant(r.query().Get("merchant_id"));
    if (plugin.empty() || merchant.empty()) return answer(w, 400, nullptr, "plugin_id and merchant_id are required");
    answer(w, 200, {{"plugin_id", plugin}, {"merchant_id", merchant}, {"status", "pending"}}, nullptr);
  }, p);
}

}  // namespace cv::pages::pluginmgmt
