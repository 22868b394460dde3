// The main till's held-sale routes: the shop's list of parked orders, which
// every till parks into and resumes from. Of two tills resuming one order
// exactly one gets it; a till whose claim answer got lost claims again and
// gets the same order back.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/sync_apply.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

namespace {

using nlohmann::json;
namespace hs = ::cv::heldsales;

constexpr int64_t kUpsertCap = 4 * 1024 * 1024;
constexpr int64_t kSmallCap = 64 * 1024;

// s as a JSON string: plain ASCII escaped here, anything else (where bad
// UTF-8 is replaced) by the JSON library.
void appendJSONString(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<int>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

json rowJSON(const hs::HeldSale& h) {
  return json{{"id", h.ID},         {"label", h.Label},          {"table_id", h.TableID},
              {"payload", h.Payload}, {"line_count", h.LineCount}, {"total_minor", h.TotalMinor},
              {"created_at", h.CreatedAt}, {"updated_at", h.UpdatedAt}};
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? std::string(TrimSpace(it->get<std::string>())) : std::string();
}

// The calling till and the decoded body, or nothing with the refusal written.
std::optional<std::pair<fleet::TillRow, json>> heldRequest(http::ResponseWriter& w, http::Request& r,
                                                           const Deps& deps, int64_t cap) {
  auto till = acceptApplyTill(w, r, deps, true);
  if (!till) return std::nullopt;
  auto body = http::ReadAll(r.body(), cap);
  json in = body ? json::parse(*body, nullptr, false) : json();
  if (!in.is_object()) {
    writeSyncRefusal(w, 400, "invalid body");
    return std::nullopt;
  }
  return std::pair{std::move(*till), std::move(in)};
}

void nudgeHeld(const Deps& deps) {
  static const std::vector<std::string> kHeld{"held_sales", "tables"};
  deps.NudgeLink(kHeld);
}

void list(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!acceptApplyTill(w, r, deps, true)) return;
  auto rows = hs::HeldSalesRepo().List(r.context(), *deps.Db);
  if (!rows) {
    logging::L().Errorf("sync held sales list: {}", rows.error());
    return writeSyncRefusal(w, 500, "server error");
  }
  // Written as text: a shop's list is read by every till at every refresh,
  // and a document of 500 rows built first costs several times their read.
  std::string out = R"({"data":[)";
  size_t size = 32;
  for (const auto& h : *rows) size += h.Payload.size() + h.Label.size() + 200;
  out.reserve(size);
  auto field = [&out](std::string_view key, const std::string& v) {
    out += key;
    appendJSONString(out, v);
  };
  for (const auto& h : *rows) {
    out += out.back() == '[' ? "{" : ",{";
    field(R"("created_at":)", h.CreatedAt);
    field(R"(,"id":)", h.ID);
    field(R"(,"label":)", h.Label);
    out += fmt::format(R"(,"line_count":{})", h.LineCount);
    field(R"(,"payload":)", h.Payload);
    field(R"(,"table_id":)", h.TableID);
    out += fmt::format(R"(,"total_minor":{})", h.TotalMinor);
    field(R"(,"updated_at":)", h.UpdatedAt);
    out += '}';
  }
  out += "],\"error\":null}\n";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(out);
}

void upsert(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto in = heldRequest(w, r, deps, kUpsertCap);
  if (!in) return;
  auto& [till, body] = *in;
  hs::HeldSale h{.ID = text(body, "id"), .Label = body.value("label", json()).is_string() ? body["label"].get<std::string>() : "",
                 .Payload = body.value("payload", json()).is_string() ? body["payload"].get<std::string>() : "",
                 .TableID = text(body, "table_id"), .CreatedAt = text(body, "created_at"),
                 .UpdatedAt = text(body, "updated_at")};
  for (auto [key, out] : {std::pair{"line_count", &h.LineCount}, {"total_minor", &h.TotalMinor}}) {
    if (body.contains(key) && !body[key].is_number_integer()) return writeSyncRefusal(w, 400, "invalid body");
    *out = body.value(key, int64_t{0});
  }
  if (h.ID.empty() || h.Payload.empty()) return writeSyncRefusal(w, 400, "id and payload required");
  std::string now = hs::heldSaleTimeText(clock::Now());
  if (h.UpdatedAt.empty()) h.UpdatedAt = now;
  if (h.CreatedAt.empty()) h.CreatedAt = now;
  auto applied = hs::HeldSalesRepo().UpsertIfNewer(r.context(), *deps.Db, h);
  if (!applied) {
    logging::L().Errorf("sync held sale upsert {} from {}: {}", h.ID, till.Name, applied.error());
    // A time that is no time is the caller's fault, not the store's.
    if (applied.error().message().find("invalid time") != std::string::npos) return writeSyncRefusal(w, 400, "invalid body");
    return writeSyncRefusal(w, 500, "server error");
  }
  if (*applied) {
    nudgeHeld(deps);
  } else {
    logging::L().Debugf("sync held sale upsert {} from {}: refused, a newer write already holds the row", h.ID,
                        till.Name);
  }
  writeSyncData(w, json{{"applied", *applied}, {"updated_at", h.UpdatedAt}, {"created_at", h.CreatedAt}});
}

void remove(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto in = heldRequest(w, r, deps, kSmallCap);
  if (!in) return;
  auto& [till, body] = *in;
  std::string id = text(body, "id");
  if (id.empty()) return writeSyncRefusal(w, 400, "id required");
  if (auto st = hs::HeldSalesRepo().DeleteAndTombstone(r.context(), *deps.Db, id, till.ID); !st) {
    logging::L().Errorf("sync held sale delete {} from {}: {}", id, till.Name, st.error());
    return writeSyncRefusal(w, 500, "server error");
  }
  nudgeHeld(deps);
  writeSyncData(w, json{{"deleted", true}});
}

void claim(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto in = heldRequest(w, r, deps, kSmallCap);
  if (!in) return;
  auto& [till, body] = *in;
  std::string id = text(body, "id");
  if (id.empty()) return writeSyncRefusal(w, 400, "id required");
  auto c = hs::HeldSalesRepo().ClaimAndTombstone(r.context(), *deps.Db, id, till.ID);
  if (!c) {
    logging::L().Errorf("sync held sale claim {} from {}: {}", id, till.Name, c.error());
    return writeSyncRefusal(w, 500, "server error");
  }
  FaultPoint("heldsale.after_claim_commit");
  if (c->Claimed) {
    nudgeHeld(deps);
  } else if (c->Known) {
    logging::L().Infof("sync held sale claim {} from {}: refused, already resolved on another till", id, till.Name);
  }
  writeSyncData(w, json{{"claimed", c->Claimed}, {"known", c->Known}, {"row", c->Claimed ? rowJSON(c->Sale) : json()}});
}

}  // namespace

void registerSyncHeldSales(auth::Router& router, const Deps& deps) {
  auto route = [&](std::string_view pattern, void (*h)(http::ResponseWriter&, http::Request&, const Deps&),
                   int64_t cap) {
    router.Handle(pattern, [d = &deps, h](http::ResponseWriter& w, http::Request& r) { h(w, r, *d); },
                  auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = cap});
  };
  route("GET /api/sync/held-sales", list, kSmallCap);
  route("POST /api/sync/held-sales/upsert", upsert, kUpsertCap);
  route("POST /api/sync/held-sales/delete", remove, kSmallCap);
  route("POST /api/sync/held-sales/claim", claim, kSmallCap);
}

}  // namespace cv::pages::replication
