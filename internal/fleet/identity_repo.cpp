#include "internal/fleet/identity_repo.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/db/settings_prefixes.h"
#include "internal/db/uuid.h"
#include "internal/fleet/tills_repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::fleet {

namespace {

constexpr std::string_view kClearLabel = "settings.clear_replica_identity";
constexpr std::string_view kRepairLabel = "settings.repair_inherited_discovery_id";

// A setting's trimmed value; a missing row reads as empty.
Result<std::string> readTrimmed(const Context& ctx, db::Querier& q, std::string_view key) {
  std::string v;
  auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
  if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(st.error());
  return std::string(TrimUnicodeSpace(v));
}

// A new discovery id, marked as minted by this till itself. The errors name
// the setting ("set setting lan_discovery.till_id: ...").
Result<std::string> upsertFreshDiscoveryID(const Context& ctx, db::Querier& q, const settings::SettingsRepo& s) {
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "set setting lan_discovery.till_id"));
  if (auto st = s.Set(ctx, q, "lan_discovery.till_id", *id); !st) return Fail(st.error());
  if (auto st = s.Set(ctx, q, "till_identity.discovery_id_own", *id); !st) return Fail(st.error());
  return *id;
}

// The id the main till this till follows posted its sales under: of the
// ids the main till proved it had ("sync.former_till_ids") and those its
// copy of the main till's roster records, the first.
Result<std::string> cloudIDOf(const Context& ctx, db::Querier& q, const std::string& till_id) {
  auto listed = readTrimmed(ctx, q, "sync.former_till_ids");
  if (!listed) return Fail(Wrap(listed.error(), "read sync.former_till_ids"));
  std::vector<std::string> former;
  auto j = nlohmann::json::parse(*listed, nullptr, false);
  if (j.is_array()) {
    for (const auto& v : j) {
      if (v.is_string()) former.push_back(std::string(TrimUnicodeSpace(v.get<std::string>())));
    }
  }
  return TillsRepo().CloudTillID(ctx, q, till_id, former);
}

}  // namespace

Status IdentityRepo::ClearReplicaIdentity(const Context& ctx, db::Querier& q) const {
  return clearReplicaIdentity(ctx, q, nullptr);
}

Status IdentityRepo::clearReplicaIdentity(const Context& ctx, db::Querier& q, const LeaveHook& hook) const {
  settings::SettingsRepo s(*db_);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), kClearLabel));
  auto name = readTrimmed(ctx, *tx, "sync.till_name");
  if (!name) return Fail(Wrap(name.error(), "read sync.till_name"));
  // Also when empty: a till its main till never named leaves without a name.
  if (auto st = s.Set(ctx, *tx, "till.name", *name); !st) return st;
  auto till_id = readTrimmed(ctx, *tx, "sync.till_id");
  if (!till_id) return Fail(Wrap(till_id.error(), "read sync.till_id"));
  if (!till_id->empty()) {
    // The cloud holds this till's sales under the first id of its line of
    // re-joins, as the main till posted them, not under the one it joined
    // under last.
    auto cloud_id = cloudIDOf(ctx, *tx, *till_id);
    if (!cloud_id) return Fail(Wrap(cloud_id.error(), kClearLabel));
    if (auto st = s.Set(ctx, *tx, "till_identity.cloud_id", *cloud_id); !st) return st;
  }
  if (auto id = upsertFreshDiscoveryID(ctx, *tx, s); !id) return Fail(id.error());
  // The receipt prefix stays, so this till's receipt numbers stay unique.
  if (auto r = tx->Exec(ctx, "DELETE FROM settings WHERE key LIKE 'sync.%' AND key != 'sync.receipt_prefix'"); !r) {
    return Fail(Wrap(r.error(), "clear replica identity"));
  }
  // A till that followed a main till made no off-site copy: what it holds of
  // them came with the main till's books (from a build that still sent them)
  // and is not its own.
  if (auto st = db::DeleteSettingsPrefixes(ctx, *tx, db::OffsiteCopyPrefixes); !st) {
    return Fail(Wrap(st.error(), kClearLabel));
  }
  // The main till's roster as this till copied it names this till and the
  // others under the identities that main till gave them, none with a
  // credential this till knows: none of them can link here, so they go, and
  // the tills that follow this one join it and are listed as they do. They
  // stay known as retired tills: a manager here says which of them a
  // joining till replaces.
  if (auto st = TillsRepo().DropRosterCopy(ctx, *tx, *till_id); !st) return Fail(Wrap(st.error(), kClearLabel));
  if (hook) {
    if (auto st = hook(ctx, *tx); !st) return Fail(Wrap(st.error(), "mark unsent promoted fields"));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), kClearLabel));
  if (auto st = s.Delete(ctx, *db_, "sync.bearer"); !st) return Fail(Wrap(st.error(), kClearLabel));
  return Ok();
}

Result<DiscoveryIDRepair> IdentityRepo::RepairInheritedDiscoveryID(const Context& ctx, db::Querier& q,
                                                                   std::string_view mirror_main_till_id,
                                                                   Time now) const {
  settings::SettingsRepo s(*db_);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), kRepairLabel));
  auto read = [&](std::string_view key, std::string_view detail) -> Result<std::string> {
    auto v = readTrimmed(ctx, *tx, key);
    if (!v) return Fail(Wrap(v.error(), detail));
    return v;
  };
  auto primary = read("sync.primary_url", "read sync.primary_url");
  if (!primary) return Fail(primary.error());
  if (!primary->empty()) return DiscoveryIDRepair{};
  auto d = read("lan_discovery.till_id", "read discovery id");
  if (!d) return Fail(d.error());
  if (d->empty()) return DiscoveryIDRepair{};
  auto c = read("till_identity.cloud_id", "read cloud id");
  if (!c) return Fail(c.error());
  auto own = read("till_identity.discovery_id_own", "read marker");
  if (!own) return Fail(own.error());
  auto inherited = read("till_identity.discovery_id_inherited", "read inherited id");
  if (!inherited) return Fail(inherited.error());

  DiscoveryIDRepair out;
  std::string_view mirror = TrimUnicodeSpace(mirror_main_till_id);
  if (!mirror.empty() && mirror == *d) {
    out.Signal = "mirror";  // the id of the main till this till used to follow
  } else if (!c->empty() && own->empty()) {
    out.Signal = "cloud_id";  // a cloud identity, but never a discovery id of its own
  } else if (!inherited->empty() && *inherited == *d) {
    out.Signal = "restored";  // a restore brought back an id already replaced once
  } else {
    return DiscoveryIDRepair{};
  }
  out.OldID = *d;

  // Other tills trust this till under the old id while they hold credentials.
  int64_t credentialed = 0;
  if (auto st = tx->QueryRow(ctx, "SELECT COUNT(*) FROM tills WHERE bearer_hash IS NOT NULL OR "
                                  "bearer_prev_hash IS NOT NULL")
                    .Scan(credentialed);
      !st) {
    return Fail(Wrap(st.error(), "count credentialed tills"));
  }
  if (credentialed > 0) {
    out.Deferred = "joined_tills";
    return out;
  }
  int64_t pairings = 0;
  if (auto st = tx->QueryRow(ctx,
                             "SELECT COUNT(*) FROM pending_pairings WHERE status IN ('pending','approved') "
                             "AND expires_at >= ?",
                             FormatRFC3339UTC(now))
                    .Scan(pairings);
      !st) {
    return Fail(Wrap(st.error(), "count pairings"));
  }
  if (pairings > 0) {
    out.Deferred = "pairing_in_flight";
    return out;
  }

  if (c->empty()) {
    if (auto st = s.Set(ctx, *tx, "till_identity.cloud_id", *d); !st) return Fail(st.error());
  }
  auto fresh = upsertFreshDiscoveryID(ctx, *tx, s);
  if (!fresh) return Fail(fresh.error());
  if (auto st = s.Set(ctx, *tx, "till_identity.discovery_id_inherited", *d); !st) return Fail(st.error());
  nlohmann::json details = {{"reason", "cv-docs#5897"}, {"old_id", *d}, {"new_id", *fresh}, {"signal", out.Signal}};
  std::string at = FormatRFC3339UTC(now);
  if (auto st = audit::AuditRepo().InsertAudit(ctx, *tx,
                                                {.ActorID = "system",
                                                 .EntityType = "till",
                                                 .EntityID = "-",
                                                 .Action = "discovery_id_repaired",
                                                 .CreatedAt = at},
                                                details);
      !st) {
    return Fail(Wrap(st.error(), kRepairLabel));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), kRepairLabel));
  out.Repaired = true;
  out.NewID = *fresh;
  return out;
}

Result<std::string> MirrorMainTillID(const Context& ctx, db::Querier& q) {
  // Until the sales-copy store exists its table is absent: no state to read.
  int64_t tables = 0;
  if (auto st = q.QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'mirror_state'")
                    .Scan(tables);
      !st) {
    return Fail(Wrap(st.error(), "read mirror state"));
  }
  if (tables == 0) return std::string();
  std::string v;
  auto st = q.QueryRow(ctx, "SELECT value FROM mirror_state WHERE key = 'main_till_id'").Scan(v);
  if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(Wrap(st.error(), "read mirror state"));
  return v;
}

}  // namespace cv::fleet
