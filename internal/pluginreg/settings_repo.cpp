#include "internal/pluginreg/settings_repo.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/uuid.h"
#include "internal/pluginreg/pluginreg_internal.h"
#include "internal/secrets/keystore.h"
#include "internal/secrets/secret_key.h"

namespace cv::pluginreg {

namespace {

bool isSealed(std::string_view v) { return v.starts_with(secrets::kSealedPrefix); }

Result<std::string> sealSettingValue(const Context& ctx, std::string_view key, std::string_view value,
                                     bool declared_secret) {
  if (!declared_secret && !secrets::IsSecretSettingKey(key)) return std::string(value);
  auto sealed = secrets::SealWithDefault(ctx, value);
  if (!sealed) return Fail(Errorw(fmt::format("seal plugin setting {}: {}", key, sealed.error()), {sealed.error()}));
  return sealed;
}

struct Opened {
  std::string value;
  bool readable = true;
  std::string error;
};

Opened openStoredSettingValue(const Context& ctx, std::string_view stored) {
  if (!isSealed(stored)) return {std::string(stored), true, ""};
  auto v = secrets::OpenWithDefault(ctx, stored);
  if (!v) return {"", false, v.error().message()};
  return {std::move(*v), true, ""};
}

// The register or user a write belongs to; nothing for "global".
Result<std::optional<std::string>> scopeIDOf(std::string_view key, std::string_view scope, std::string_view id) {
  if (scope == kScopeGlobal) return std::optional<std::string>();
  if ((scope == kScopeRegister || scope == kScopeUser) && id.empty()) {
    return Fail(Errorf("plugin setting {}: scope {} needs its {} id", key, scope, scope));
  }
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id));
}

// Writes one value of (key, scope, scope id); whether the stored text changed.
Result<bool> upsertPluginSettingTx(const Context& ctx, db::Querier& q, std::string_view plugin_id, std::string_view key,
                                   std::string_view stored, std::string_view scope,
                                   const std::optional<std::string>& scope_id) {
  std::string old;
  auto st = q.QueryRow(ctx,
                       "SELECT value_json FROM plugin_settings WHERE plugin_id = ? AND key = ? AND scope = ? "
                       "AND scope_id IS ? ORDER BY rowid LIMIT 1",
                       plugin_id, key, scope, scope_id)
                .Scan(old);
  bool found = true;
  if (!st) {
    if (!Is(st.error(), db::ErrNoRows)) return Fail(st.error());
    found = false;
  }
  bool changed = !found || old != stored;
  auto up = q.Exec(ctx,
                   "UPDATE plugin_settings SET value_json = ?, updated_at = ? WHERE plugin_id = ? AND key = ? "
                   "AND scope = ? AND scope_id IS ?",
                   stored, nowText(), plugin_id, key, scope, scope_id);
  if (!up) return Fail(up.error());
  if (up->rows_affected > 0) return changed;
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  auto ins = q.Exec(ctx,
                    "INSERT INTO plugin_settings (id, plugin_id, key, value_json, scope, scope_id, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    *id, plugin_id, key, stored, scope, scope_id, nowText());
  if (!ins) return Fail(ins.error());
  return true;
}

struct StoredSetting {
  std::string id;
  std::string key;
  std::string value;
  std::string scope;
  std::optional<std::string> scope_id;
  Time updated{};
};

}  // namespace

void PluginSettingsRepo::notify(bool own, bool changed) const {
  if (own && changed && changed_) changed_();
}

Status PluginSettingsRepo::ReconcilePluginSettings(const Context& ctx, db::Querier& outer, std::string_view plugin_id,
                                                   std::span<const PluginSettingRow> declared) const {
  return inTx(ctx, outer, "reconcile_settings", [&](db::Querier& q) -> Status {
    auto fail = [](const Error& e) { return Fail(opError(e, "reconcile_settings")); };
    std::vector<StoredSetting> stored;
    {
      auto rows = q.Query(ctx,
                          "SELECT id, key, value_json, scope, scope_id, updated_at FROM plugin_settings "
                          "WHERE plugin_id = ? ORDER BY rowid",
                          plugin_id);
      if (!rows) return fail(rows.error());
      while (rows->Next()) {
        StoredSetting s;
        std::string updated;
        if (auto st = rows->Scan(s.id, s.key, s.value, s.scope, s.scope_id, updated); !st) return fail(st.error());
        s.updated = parseStoredTime(updated).value_or(Time{});
        stored.push_back(std::move(s));
      }
      if (auto st = rows->Err(); !st) return fail(st.error());
    }
    std::unordered_map<std::string, const PluginSettingRow*> decl;
    for (const auto& d : declared) decl[d.Key] = &d;
    std::map<std::string, std::vector<const StoredSetting*>> by_key;
    for (const auto& s : stored) by_key[s.key].push_back(&s);

    auto del = [&](const StoredSetting& s) -> Status {
      if (auto r = q.Exec(ctx, "DELETE FROM plugin_settings WHERE id = ?", s.id); !r) return fail(r.error());
      return Ok();
    };
    // Seals a kept plain value that is now secret; a sealed value stays sealed.
    auto reseal = [&](const StoredSetting& s, const PluginSettingRow& d) -> Status {
      if (isSealed(s.value)) return Ok();
      auto sealed = sealSettingValue(ctx, d.Key, s.value, d.DeclaredSecret);
      if (!sealed) {
        return Fail(Errorw(fmt::format("reseal existing value for {}: {}", d.Key, sealed.error()), {sealed.error()}));
      }
      if (*sealed == s.value) return Ok();
      if (auto r = q.Exec(ctx, "UPDATE plugin_settings SET value_json = ?, updated_at = ? WHERE id = ?", *sealed,
                          nowText(), s.id);
          !r) {
        return fail(r.error());
      }
      return Ok();
    };

    std::set<std::string> defaulted;  // declared keys left without a scope-wide value
    for (const auto& [key, rows] : by_key) {
      auto it = decl.find(key);
      if (it == decl.end()) {
        for (const auto* s : rows) {
          if (auto st = del(*s); !st) return st;
        }
        continue;
      }
      const PluginSettingRow& d = *it->second;
      bool per_id_scope = d.Scope == kScopeRegister || d.Scope == kScopeUser;
      const StoredSetting* keeper = nullptr;
      std::vector<const StoredSetting*> others;
      for (const auto* s : rows) {
        // A register's (or user's) own value under a setting of that scope is
        // that register's, not a rival of the scope-wide value.
        if (per_id_scope && s->scope == d.Scope && s->scope_id) {
          if (auto st = reseal(*s, d); !st) return st;
          continue;
        }
        if (!keeper) {
          keeper = s;
          continue;
        }
        bool cand_set = s->value != d.ValueJSON, keep_set = keeper->value != d.ValueJSON;
        bool replace = (cand_set && !keep_set) || (cand_set == keep_set && s->updated > keeper->updated);
        others.push_back(replace ? keeper : s);
        if (replace) keeper = s;
      }
      for (const auto* s : others) {
        if (auto st = del(*s); !st) return st;
      }
      if (!keeper) {
        defaulted.insert(key);
        continue;
      }
      if (keeper->scope != d.Scope) {
        if (auto r = q.Exec(ctx, "UPDATE plugin_settings SET scope = ?, scope_id = NULL, updated_at = ? WHERE id = ?",
                            d.Scope, nowText(), keeper->id);
            !r) {
          return fail(r.error());
        }
      }
      if (auto st = reseal(*keeper, d); !st) return st;
    }

    std::set<std::string> done;
    for (const auto& d : declared) {
      if ((by_key.contains(d.Key) && !defaulted.contains(d.Key)) || done.contains(d.Key)) continue;
      const PluginSettingRow& last = *decl[d.Key];  // a later declaration of a key wins
      done.insert(d.Key);
      auto value = sealSettingValue(ctx, last.Key, last.ValueJSON, last.DeclaredSecret);
      if (!value) {
        return Fail(Errorw(fmt::format("seal default for {}: {}", last.Key, value.error()), {value.error()}));
      }
      std::string id = last.ID;
      if (id.empty()) {
        auto u = db::NewUUID();
        if (!u) return fail(u.error());
        id = *u;
      }
      if (auto r = q.Exec(ctx,
                          "INSERT INTO plugin_settings (id, plugin_id, key, value_json, scope, scope_id, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?)",
                          id, plugin_id, last.Key, *value, last.Scope, last.ScopeID, FormatRFC3339UTC(last.UpdatedAt));
          !r) {
        return fail(r.error());
      }
    }
    return Ok();
  });
}

namespace {

Result<std::vector<PluginSettingRow>> listSettingRows(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                                      std::string_view scopes) {
  auto rows = q.Query(ctx,
                      fmt::format("SELECT id, plugin_id, key, value_json, scope, scope_id, updated_at FROM "
                                  "plugin_settings WHERE plugin_id = ? AND scope IN ({}) ORDER BY key, scope, scope_id",
                                  scopes),
                      plugin_id);
  if (!rows) return Fail(opError(rows.error(), "list_settings"));
  std::vector<PluginSettingRow> out;
  while (rows->Next()) {
    PluginSettingRow r;
    std::string updated;
    if (auto st = rows->Scan(r.ID, r.PluginID, r.Key, r.ValueJSON, r.Scope, r.ScopeID, updated); !st) {
      return Fail(opError(st.error(), "scan_setting"));
    }
    r.UpdatedAt = parseStoredTime(updated).value_or(Time{});
    auto opened = openStoredSettingValue(ctx, r.ValueJSON);
    r.ValueJSON = std::move(opened.value);
    r.Unreadable = !opened.readable;
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "list_settings"));
  return out;
}

}  // namespace

Result<std::vector<PluginSettingRow>> PluginSettingsRepo::ListPluginSettings(const Context& ctx, db::Querier& q,
                                                                             std::string_view plugin_id) const {
  return listSettingRows(ctx, q, plugin_id, "'global', 'register'");
}

Result<std::vector<PluginSettingRow>> PluginSettingsRepo::ListPluginSettingsFor(const Context& ctx, db::Querier& q,
                                                                                std::string_view plugin_id,
                                                                                const SettingReader& reader) const {
  auto all = listSettingRows(ctx, q, plugin_id, "'global', 'register', 'user'");
  if (!all) return all;
  std::vector<PluginSettingRow> out;
  // Rows come by key then scope: each scoped group yields one row.
  for (size_t i = 0; i < all->size();) {
    auto& first = (*all)[i];
    size_t end = i;
    while (end < all->size() && (*all)[end].Key == first.Key && (*all)[end].Scope == first.Scope) ++end;
    if (first.Scope == kScopeGlobal) {
      for (size_t k = i; k < end; ++k) out.push_back(std::move((*all)[k]));
    } else {
      const std::string& own = first.Scope == kScopeRegister ? reader.RegisterID : reader.UserID;
      PluginSettingRow* pick = nullptr;
      for (size_t k = i; k < end; ++k) {
        auto& r = (*all)[k];
        if (!own.empty() && r.ScopeID == own) pick = &r;
        if (!pick && (!r.ScopeID || r.ScopeID->empty())) pick = &r;
      }
      if (pick) {
        if (!own.empty()) pick->ScopeID = own;
        out.push_back(std::move(*pick));
      }
    }
    i = end;
  }
  return out;
}

Result<SettingLookup> PluginSettingsRepo::GetPluginSetting(const Context& ctx, db::Querier& q,
                                                           std::string_view plugin_id, std::string_view key,
                                                           const SettingReader& reader) const {
  auto rows = q.Query(ctx,
                      "SELECT scope, scope_id, value_json FROM plugin_settings WHERE plugin_id = ? AND key = ? "
                      "ORDER BY rowid",
                      plugin_id, key);
  if (!rows) return Fail(opError(rows.error(), "get_setting"));
  // Lower ranks answer first; rows of another register or user never do.
  auto rank = [&](const std::string& scope, const std::optional<std::string>& id) -> int {
    auto own = [&](int exact, const std::string& mine) {
      if (!id) return exact + 1;
      return (!mine.empty() && *id == mine) ? exact : -1;
    };
    if (scope == kScopeRegister) return own(0, reader.RegisterID);
    if (scope == kScopeUser) return own(2, reader.UserID);
    return 4;
  };
  int best = -1;
  std::string value;
  while (rows->Next()) {
    std::string scope, v;
    std::optional<std::string> id;
    if (auto st = rows->Scan(scope, id, v); !st) return Fail(opError(st.error(), "get_setting"));
    int r = rank(scope, id);
    if (r < 0 || (best >= 0 && r >= best)) continue;
    best = r;
    value = std::move(v);
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "get_setting"));
  if (best < 0) return SettingLookup{};
  auto opened = openStoredSettingValue(ctx, value);
  if (!opened.readable) return SettingLookup{"", false, true, opened.error};
  return SettingLookup{std::move(opened.value), true, false, ""};
}

Status PluginSettingsRepo::UpsertPluginSettingScoped(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                                     const PluginSettingWrite& w) const {
  auto scope_id = scopeIDOf(w.Key, w.Scope, w.ScopeID);
  if (!scope_id) return Fail(scope_id.error());
  auto stored = sealSettingValue(ctx, w.Key, w.ValueJSON, w.DeclaredSecret);
  if (!stored) return Fail(stored.error());
  auto fail = [](const Error& e) { return Fail(opError(e, "upsert_setting")); };
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return fail(tx.error());
  auto changed = upsertPluginSettingTx(ctx, *tx, plugin_id, w.Key, *stored, w.Scope, *scope_id);
  if (!changed) return fail(changed.error());
  if (auto st = tx->Commit(); !st) return fail(st.error());
  notify(tx->Own(), *changed);
  return Ok();
}

Result<std::vector<std::string>> PluginSettingsRepo::SavePluginSettingsBatch(
    const Context& ctx, db::Querier& q, std::string_view plugin_id, std::span<const PluginSettingWrite> writes) const {
  if (writes.empty()) return std::vector<std::string>{};
  // Sealing draws on the key store, which may be slow: done before the write lock.
  std::vector<std::string> stored;
  std::vector<std::optional<std::string>> ids;
  for (const auto& w : writes) {
    auto id = scopeIDOf(w.Key, w.Scope, w.ScopeID);
    if (!id) return Fail(id.error());
    auto s = sealSettingValue(ctx, w.Key, w.ValueJSON, w.DeclaredSecret);
    if (!s) return Fail(s.error());
    stored.push_back(std::move(*s));
    ids.push_back(std::move(*id));
  }
  auto fail = [](const Error& e) { return Fail(opError(e, "save_settings_batch")); };
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return fail(tx.error());
  std::set<std::string> changed;
  for (size_t i = 0; i < writes.size(); ++i) {
    auto c = upsertPluginSettingTx(ctx, *tx, plugin_id, writes[i].Key, stored[i], writes[i].Scope, ids[i]);
    if (!c) return fail(c.error());
    if (*c) changed.insert(writes[i].Key);
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
  notify(tx->Own(), !changed.empty());
  return std::vector<std::string>(changed.begin(), changed.end());
}

Result<int> PluginSettingsRepo::MergeAdditiveJSONMapSetting(const Context& ctx, db::Querier& q,
                                                            std::string_view plugin_id, std::string_view key,
                                                            const std::map<std::string, int64_t>& additions) const {
  if (additions.empty()) return 0;
  auto fail = [](const Error& e) { return Fail(opError(e, "merge_additive_json_map_setting")); };
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return fail(tx.error());
  std::optional<std::string> current;
  {
    std::string v;
    auto st = tx->QueryRow(ctx, "SELECT value_json FROM plugin_settings WHERE plugin_id = ? AND key = ? AND scope = ?",
                           plugin_id, key, kScopeGlobal)
                  .Scan(v);
    if (st) {
      current = std::move(v);
    } else if (!Is(st.error(), db::ErrNoRows)) {
      return fail(st.error());
    }
  }
  nlohmann::json obj = nlohmann::json::object();
  if (current) {
    auto opened = openStoredSettingValue(ctx, *current);
    if (!opened.readable) {
      return Fail(Errorf("existing value for {}/{} is sealed and cannot be opened", plugin_id, key));
    }
    if (!TrimSpace(opened.value).empty()) {
      auto bad = [&](std::string why) {
        return Fail(Errorf("existing value for {}/{} is not valid JSON: {}", plugin_id, key, why));
      };
      auto parsed = nlohmann::json::parse(DecodeMapSettingValue(opened.value), nullptr, false);
      if (parsed.is_discarded()) return bad("syntax error");
      if (!parsed.is_null()) {
        if (!parsed.is_object()) return bad("not an object");
        for (const auto& [k, v] : parsed.items()) {
          if (!v.is_number_integer()) return bad(fmt::format("member {} is not an integer", Quote(k)));
        }
        obj = std::move(parsed);
      }
    }
  }
  int added = 0;
  for (const auto& [k, v] : additions) {
    if (obj.contains(k)) continue;
    obj[k] = v;
    ++added;
  }
  if (added == 0) return 0;  // the scope's end rolls back an own transaction
  auto text = EncodeMapSettingValue(obj);
  if (!text) {
    return Fail(
        Errorw(fmt::format("marshal merged value for {}/{}: {}", plugin_id, key, text.error()), {text.error()}));
  }
  auto stored = sealSettingValue(ctx, key, *text, false);
  if (!stored) return Fail(stored.error());
  auto up = tx->Exec(ctx,
                     "UPDATE plugin_settings SET value_json = ?, updated_at = ? WHERE plugin_id = ? AND key = ? "
                     "AND scope = ?",
                     *stored, nowText(), plugin_id, key, kScopeGlobal);
  if (!up) return fail(up.error());
  if (up->rows_affected == 0) {
    auto id = db::NewUUID();
    if (!id) return fail(id.error());
    if (auto r = tx->Exec(ctx,
                          "INSERT INTO plugin_settings (id, plugin_id, key, value_json, scope, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          *id, plugin_id, key, *stored, kScopeGlobal, nowText());
        !r) {
      return fail(r.error());
    }
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
  notify(tx->Own(), true);
  return added;
}

Result<std::string> EncodeMapSettingValue(const nlohmann::json& value) {
  try {
    return nlohmann::json(value.dump()).dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::string DecodeMapSettingValue(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.starts_with('"')) return std::string(text);
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return std::string(text);
  return j.get<std::string>();
}

}  // namespace cv::pluginreg
