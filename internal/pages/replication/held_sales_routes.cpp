// The main till's held-sale routes: the shop's list of parked orders, which
// every till parks into and resumes from. Of two tills resuming one order
// exactly one gets it; a till whose claim answer got lost claims again and
// gets the same order back.

#include <charconv>
#include <memory>
#include <mutex>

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

// 4 MiB, or 4194304 bytes, for the route that carries a payload; the others get 64 KiB. The
// constants serve both the route policy and the handler's own read, so the two limits agree.
constexpr int64_t kUpsertCap = 4 * 1024 * 1024;
constexpr int64_t kSmallCap = 64 * 1024;

// s as a JSON string: plain ASCII escaped here in runs, anything else (where
// bad UTF-8 is replaced) by the JSON library.
void appendJSONString(std::string& out, std::string_view s) {
  // Remembers where this string begins, so that the fallback below can drop a half-written copy
  // without touching earlier output.
  const size_t start = out.size();
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Plain characters are not copied one by one; they just lengthen the run that starts at run.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    if (c >= 0x80) {
      out.resize(start);
      out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
    // For a"b the quote at index 1 first flushes a, then \" is written and run becomes 2; the
    // append after the loop adds b.
    out.append(s.data() + run, i - run);
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<int>(c));
    } else {
      out += '\\';
      out += static_cast<char>(c);
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// The longest int64_t is -9223372036854775808, 20 characters, so to_chars cannot run out of room
// in 24. It writes no terminator; r.ptr marks the end.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Holds the same eight keys that writeHeldList writes by hand, so a new field has to go into both.
json rowJSON(const hs::HeldSale& h) {
  return json{{"id", h.ID},         {"label", h.Label},          {"table_id", h.TableID},
              {"payload", h.Payload}, {"line_count", h.LineCount}, {"total_minor", h.TotalMinor},
              {"created_at", h.CreatedAt}, {"updated_at", h.UpdatedAt}};
}

// A missing key, a value that is not a string and a blank string all come back empty, so callers
// need just one test.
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
  // With exceptions off, bad JSON parses to a discarded value, and a failed read leaves null.
  // Neither is an object, so both get the same 400.
  json in = body ? json::parse(*body, nullptr, false) : json();
  if (!in.is_object()) {
    writeSyncRefusal(w, 400, "invalid body");
    return std::nullopt;
  }
  return std::pair{std::move(*till), std::move(in)};
}

// Called after the store has accepted a change, so that whoever reacts to the nudge can already
// read the new state.
void nudgeHeld(const Deps& deps) {
  static const std::vector<std::string> kHeld{"held_sales", "tables"};
  deps.NudgeLink(kHeld);
}

// The shop's list as last written, with the database handle and the
// held sales' version it was read at: every till reads it at every refresh,
// and between changes it is the same text.
struct heldListCache {
  // Guards the three fields below, which change together. The text itself is const and shared, so
  // a request can go on sending it unlocked while another swaps in a newer one.
  std::mutex mu;
  uint64_t db = 0;
  int64_t version = -1;
  std::shared_ptr<const std::string> text;
};
heldListCache& listCache() {
  static heldListCache c;
  return c;
}

// The list written as text as the rows are read, with the version of the
// same read: a document of 500 rows built first cost several times their read.
Result<std::pair<int64_t, std::string>> writeHeldList(const Context& ctx, db::DB& db) {
  // One read transaction covers both the version and the rows. Read separately, a write in between
  // could file the rows under a version they do not match, and the cache would serve them as such.
  auto tx = db::TxScope::BeginRead(ctx, db);
  if (!tx) return Fail(tx.error());
  auto version = hs::HeldSalesRepo().Version(ctx, *tx);
  if (!version) return Fail(version.error());
  std::string out = R"({"data":[)";
  // 131072 bytes up front spare most regrowth; a longer list still grows as needed.
  out.reserve(128 << 10);
  auto field = [&out](std::string_view key, std::string_view v) {
    out += key;
    appendJSONString(out, v);
  };
  auto st = hs::HeldSalesRepo().Each(ctx, *tx, [&](const hs::HeldSale& h) {
    // The last character is '[' just before the first row; after that it is the '}' of the row
    // before, so a comma is due.
    out += out.back() == '[' ? "{" : ",{";
    // The key literals carry their own commas, and the order is alphabetical, as the JSON library
    // would write an object.
    field(R"("created_at":)", h.CreatedAt);
    field(R"(,"id":)", h.ID);
    field(R"(,"label":)", h.Label);
    out += R"(,"line_count":)";
    appendInt(out, h.LineCount);
    field(R"(,"payload":)", h.Payload);
    field(R"(,"table_id":)", h.TableID);
    out += R"(,"total_minor":)";
    appendInt(out, h.TotalMinor);
    field(R"(,"updated_at":)", h.UpdatedAt);
    out += '}';
  });
  if (!st) return Fail(st.error());
  out += "],\"error\":null}\n";
  return std::pair{*version, std::move(out)};
}

// The version is read first, and a match with the cache avoids reading the rows at all. Otherwise
// the list is rebuilt, sent and offered to the cache.
void list(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!acceptApplyTill(w, r, deps, true)) return;
  auto& cache = listCache();
  std::shared_ptr<const std::string> text;
  auto version = hs::HeldSalesRepo().Version(r.context(), *deps.Db);
  if (!version) {
    logging::L().Errorf("sync held sales list: {}", version.error());
    return writeSyncStoreError(w, version.error());
  }
  {
    // Held just for the comparison and the pointer copy. The rebuild runs unlocked, so two
    // requests may both rebuild, but neither waits for the other's read.
    std::lock_guard lock(cache.mu);
    if (cache.db == deps.Db->ID() && cache.version == *version) text = cache.text;
  }
  if (!text) {
    auto fresh = writeHeldList(r.context(), *deps.Db);
    if (!fresh) {
      logging::L().Errorf("sync held sales list: {}", fresh.error());
      return writeSyncStoreError(w, fresh.error());
    }
    text = std::make_shared<const std::string>(std::move(fresh->second));
    std::lock_guard lock(cache.mu);
    // A slow rebuild must not replace a newer one: if version 8 is cached and this one read 7, the
    // cache stays and 7 is still sent here. Versions of different databases do not compare, so
    // another ID replaces the entry outright.
    if (cache.db != deps.Db->ID() || fresh->first > cache.version) {
      cache.db = deps.Db->ID();
      cache.version = fresh->first;
      cache.text = text;
    }
  }
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(text->size()));
  w.WriteHeader(200);
  w.Write(*text).Ignore("the client hung up; there is no one left to answer");
}

void upsert(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto in = heldRequest(w, r, deps, kUpsertCap);
  if (!in) return;
  auto& [till, body] = *in;
  // The ids and times are trimmed, while label and payload are kept exactly as sent. A label or
  // payload that is not a string counts as empty, and an empty payload is refused below.
  hs::HeldSale h{.ID = text(body, "id"), .Label = body.value("label", json()).is_string() ? body["label"].get<std::string>() : "",
                 .Payload = body.value("payload", json()).is_string() ? body["payload"].get<std::string>() : "",
                 .TableID = text(body, "table_id"), .CreatedAt = text(body, "created_at"),
                 .UpdatedAt = text(body, "updated_at")};
  for (auto [key, out] : {std::pair{"line_count", &h.LineCount}, {"total_minor", &h.TotalMinor}}) {
    // A missing number reads as 0, but one that is present must be an integer: null, "3" and 3.0
    // are all refused.
    if (body.contains(key) && !body[key].is_number_integer()) return writeSyncRefusal(w, 400, "invalid body");
    *out = body.value(key, int64_t{0});
  }
  if (h.ID.empty() || h.Payload.empty()) return writeSyncRefusal(w, 400, "id and payload required");
  // Read once, so a sale sent without either time gets the same value for both.
  std::string now = hs::heldSaleTimeText(clock::Now());
  if (h.UpdatedAt.empty()) h.UpdatedAt = now;
  if (h.CreatedAt.empty()) h.CreatedAt = now;
  auto applied = hs::HeldSalesRepo().UpsertIfNewer(r.context(), *deps.Db, h);
  if (!applied) {
    logging::L().Errorf("sync held sale upsert {} from {}: {}", h.ID, till.Name, applied.error());
    // A time that is no time is the caller's fault, not the store's.
    if (applied.error().message().find("invalid time") != std::string::npos) return writeSyncRefusal(w, 400, "invalid body");
    return writeSyncStoreError(w, applied.error());
  }
  // Losing to a newer row is not an error: the till gets a normal answer with applied false, and
  // no nudge goes out because nothing changed.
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
  // The calling till's ID goes in with the sale's id; its name is used just for the log.
  if (auto st = hs::HeldSalesRepo().DeleteAndTombstone(r.context(), *deps.Db, id, till.ID); !st) {
    logging::L().Errorf("sync held sale delete {} from {}: {}", id, till.Name, st.error());
    return writeSyncStoreError(w, st.error());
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
    return writeSyncStoreError(w, c.error());
  }
  // Sits between the stored claim and the answer, the gap in which a till can own the order
  // without having heard so.
  FaultPoint("heldsale.after_claim_commit");
  // Claimed changes the list, so the tills are nudged. Known without Claimed is logged as a
  // refusal, and an id that is neither is answered without a log line.
  if (c->Claimed) {
    nudgeHeld(deps);
  } else if (c->Known) {
    logging::L().Infof("sync held sale claim {} from {}: refused, already resolved on another till", id, till.Name);
  }
  // The row is null unless the claim succeeded, so a refused till never receives the sale's
  // contents.
  writeSyncData(w, json{{"claimed", c->Claimed}, {"known", c->Known}, {"row", c->Claimed ? rowJSON(c->Sale) : json()}});
}

}  // namespace

void registerSyncHeldSales(auth::Router& router, const Deps& deps) {
  // The stored handler copies the function pointer and the address of deps, not deps itself, so
  // deps has to outlive the router.
  auto route = [&](std::string_view pattern, void (*h)(http::ResponseWriter&, http::Request&, const Deps&),
                   int64_t cap) {
    router.Handle(pattern, [d = &deps, h](http::ResponseWriter& w, http::Request& r) { h(w, r, *d); },
                  auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = cap});
  };
  route("GET /api/sync/held-sales", list, kSmallCap);
  // The cap here and the one upsert passes to heldRequest must change together, or the smaller of
  // the two decides.
  route("POST /api/sync/held-sales/upsert", upsert, kUpsertCap);
  route("POST /api/sync/held-sales/delete", remove, kSmallCap);
  route("POST /api/sync/held-sales/claim", claim, kSmallCap);
}

}  // namespace cv::pages::replication
