/*
 * Reads and writes the byte values that plug-ins keep under text keys, each statement limited to
 * one plug-in id. StorageSet checks sizes first and then counts and writes in one transaction; the
 * other methods run a single statement on the caller's Querier. A missing key and an exceeded
 * limit come back as the two fixed errors, other failures wrapped with their operation.
 * ReservedStorageKey only answers a question: StorageSet stores a reserved key like any other.
 */
#include "internal/pluginreg/storage_repo.h"

#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_like.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

// The prefix constant is in lower case, so only the key is folded. "FISCAL_REGISTER:1" is
// reserved; "fiscal_register" without the colon is one byte short and is not.
bool ReservedStorageKey(std::string_view key) {
  if (key.size() < kFiscalRegisterPrefix.size()) return false;
  for (size_t i = 0; i < kFiscalRegisterPrefix.size(); ++i) {
    char c = key[i];
    // Folds ASCII letters only, whatever the locale, which agrees with how LIKE compares keys in
    // DeleteStorageExceptPrefix.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFiscalRegisterPrefix[i]) return false;
  }
  return true;
}


// Both are returned unwrapped; callers recognise them with Is.
const Error ErrStorageNotFound("plugin storage: key not found");
const Error ErrStorageLimit("plugin storage: key/value over size cap or key quota reached");

Result<std::string> PluginStorageRepo::StorageGet(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                                  std::string_view key) const {
  std::vector<uint8_t> v;
  auto st = q.QueryRow(ctx, "SELECT value FROM plugin_storage WHERE plugin_id = ? AND key = ?", plugin_id, key).Scan(v);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrStorageNotFound);
    return Fail(opError(st.error(), "storage_get"));
  }
  return std::string(v.begin(), v.end());
}

Status PluginStorageRepo::StorageSet(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                     std::string_view key, std::string_view value) const {
  // Sizes count bytes, not characters, and are checked before a transaction is opened. An empty
  // value is allowed, an empty key is not.
  if (key.empty() || key.size() > kStorageMaxKeyBytes || value.size() > kStorageMaxValueBytes) {
    return Fail(ErrStorageLimit);
  }
  auto fail = [](const Error& e) { return Fail(opError(e, "storage_set")); };
  // The write lock is taken before the count, so two writers can never both
  // see room for the last key.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return fail(tx.error());
  // Leaving out the key being written is what allows overwriting at the quota: with 1,024 keys
  // stored, rewriting one of them counts 1,023 and passes, while a new key counts 1,024 and is
  // refused.
  auto n = tx->QueryRow(ctx, "SELECT count(*) FROM plugin_storage WHERE plugin_id = ? AND key <> ?", plugin_id, key)
               .Get<int64_t>();
  if (!n) return fail(n.error());
  if (*n >= kStorageMaxKeys) return Fail(ErrStorageLimit);
  // One statement covers both a new key and an overwrite. The value is bound as a blob because it
  // may hold any bytes, zero included.
  if (auto r = tx->Exec(ctx,
                        "INSERT INTO plugin_storage (plugin_id, key, value, updated_at) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (plugin_id, key) DO UPDATE SET value = excluded.value, "
                        "updated_at = excluded.updated_at",
                        plugin_id, key, db::Blob{value}, nowText());
      !r) {
    return fail(r.error());
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
  return Ok();
}

Result<std::vector<StorageEntry>> PluginStorageRepo::ListStorageByPrefix(const Context& ctx, db::Querier& q,
                                                                         std::string_view plugin_id,
                                                                         std::string_view prefix) const {
  // The escaped prefix is followed by a real wildcard: "a_" becomes "a\_%", which finds "a_b" but
  // not "axb". An empty prefix leaves just "%" and lists every key.
  auto rows = q.Query(ctx,
                      "SELECT key, value FROM plugin_storage WHERE plugin_id = ? AND key LIKE ? ESCAPE '\\' "
                      "ORDER BY key",
                      plugin_id, db::EscapeLike(prefix) + "%");
  if (!rows) return Fail(opError(rows.error(), "storage_list_prefix"));
  std::vector<StorageEntry> out;
  while (rows->Next()) {
    StorageEntry e;
    std::vector<uint8_t> v;
    if (auto st = rows->Scan(e.Key, v); !st) return Fail(opError(st.error(), "storage_list_prefix"));
    e.Value.assign(v.begin(), v.end());
    out.push_back(std::move(e));
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "storage_list_prefix"));
  return out;
}

Status PluginStorageRepo::DeleteStorageExceptPrefix(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                                    std::string_view prefix) const {
  // The exact opposite of the pattern in ListStorageByPrefix, so what that lists is what stays. An
  // empty prefix therefore deletes nothing.
  auto r = q.Exec(ctx, "DELETE FROM plugin_storage WHERE plugin_id = ? AND key NOT LIKE ? ESCAPE '\\'", plugin_id,
                  db::EscapeLike(prefix) + "%");
  if (!r) return Fail(opError(r.error(), "storage_delete_except_prefix"));
  return Ok();
}

}  // namespace cv::pluginreg
