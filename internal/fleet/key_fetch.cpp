/*
 * Builds the function through which a key store gets its sealing key from the main till. It has
 * three outcomes, which must stay distinct: no value lets this till make its own key, an error
 * means the key cannot be had now, and bytes are the main till's key. The function keeps a
 * reference to the database, which must outlive it.
 */
#include "internal/fleet/key_fetch.h"

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/lantls/peer_transport.h"
#include "internal/settings/settings_repo.h"
#include "platform/http/response.h"

namespace cv::fleet {

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(15);
constexpr size_t kKeyBytes = 32;

}  // namespace

secrets::KeyFetch PrimaryKeyFetch(db::DB& db) {
  return [&db](const Context& ctx) -> Result<std::optional<std::string>> {
    settings::SettingsRepo s(db);
    auto primary = s.Get(ctx, db, "sync.primary_url");
    // A failed read must not pass for a missing address, or a following till would make a key of
    // its own.
    if (!primary) return Fail(primary.error());
    std::string base(TrimSpace(primary->value_or("")));
    if (base.empty()) return std::nullopt;  // nobody to ask: this till makes the key
    auto bearer = s.Get(ctx, db, "sync.bearer");
    if (!bearer) return Fail(bearer.error());
    std::string token(TrimSpace(bearer->value_or("")));
    if (token.empty()) return Fail(Error("no bearer to ask the main till"));
    while (!base.empty() && base.back() == '/') base.pop_back();
    netaccess::Request req{.method = "GET",
                           .url = base + "/api/sync/secrets-key",
                           .headers = {{"Authorization", "Bearer " + token}},
                           .max_response_body = 64 * 1024};
    auto resp = lantls::NewPeerClient(kFetchTimeout).Do(ctx, req);
    // The transport error is kept as the cause, so callers can still recognise a pin mismatch.
    if (!resp) return Fail(Errorw(fmt::format("primary unreachable: {}", resp.error()), {resp.error()}));
    if (resp->status != 200) {
      return Fail(Errorf("primary answered {} {}", resp->status, http::StatusText(resp->status)));
    }
    // With exceptions off, malformed JSON gives a discarded value. Every level is checked before
    // it is indexed, since indexing a value of the wrong type would throw.
    auto body = nlohmann::json::parse(resp->body, nullptr, false);
    const nlohmann::json* key = nullptr;
    if (!body.is_discarded() && body.is_object() && body.contains("data") && body["data"].is_object() &&
        body["data"].contains("key") && body["data"]["key"].is_string()) {
      // Points into body, which must live until the key is decoded.
      key = &body["data"]["key"];
    }
    if (!key) return Fail(Error("bad response: no key in the answer"));
    auto bytes = Base64Decode(key->get<std::string>());
    if (!bytes) return Fail(Error("bad key encoding: not padded standard Base64"));
    // Valid Base64 can still hold the wrong length: "short" encoded decodes to 5 bytes and is
    // refused.
    if (bytes->size() != kKeyBytes) {
      return Fail(Errorf("primary returned a {}-byte key, want {}", bytes->size(), kKeyBytes));
    }
    return *bytes;
  };
}

}  // namespace cv::fleet
