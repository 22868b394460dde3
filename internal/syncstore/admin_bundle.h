#pragma once
// The admin bundle: the shop-wide data a main till hands to the tills that
// follow it (catalogue, staff and roles, customers, payment methods,
// locations and registers, tables and kitchen stations, shop settings, the
// plug-ins' global settings, the roster of tills ...), 38 tables in a fixed
// order, parents first. Each table's rows in key order with every column but
// the till's own ones and the secrets of the roster; settings that belong to
// one till stay out. Its fingerprint names one state. The dump runs in one
// read transaction, so it never mixes two states, and is kept per admin
// generation (moved by triggers on every table), so an unchanged state costs
// one single-row read. Safe from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}

namespace cv::syncstore {

struct adminTable {
  std::string_view name;
  std::vector<std::string_view> keyCols;
  std::vector<std::string_view> localCols;   // each till keeps its own
  std::vector<std::string_view> redactCols;  // never travel
  // Retiring in place, for a row local history still refers to: the flag
  // set to 0 ("" for none), the unique display values suffixed "~<id>",
  // the columns scrubbed to the SQL values given.
  std::string_view retireCol;
  std::vector<std::string_view> uniqueCols;
  std::vector<std::pair<std::string_view, std::string_view>> scrubOnRetire;
  std::vector<std::string_view> keepIfBlankCols;  // an incoming "" keeps the local value
};
const std::vector<adminTable>& adminTables();

// Prefixes of settings keys that belong to one till (a plain byte prefix).
extern const std::array<std::string_view, 38> tillLocalSettingPrefixes;
bool isTillLocalSetting(std::string_view key);

class SyncAdminRepo {
 public:
  explicit SyncAdminRepo(db::DB& db) : db_(&db) {}

  struct Dump {
    std::string tables_json;  // the "tables" object, compact, members sorted
    std::string fingerprint;
  };
  // The current state, from the cache while the generation stands.
  Result<std::shared_ptr<const Dump>> DumpAdmin(const Context& ctx);
  Result<std::string> AdminFingerprint(const Context& ctx);
  // Nothing when it cannot be read.
  std::optional<int64_t> adminGeneration(const Context& ctx) const;

  // On a till that follows a main till only (the replica refusal, wrapped,
  // otherwise): makes this till's copy of every table the bundle names
  // (tables_json: the "tables" object) equal to it in one transaction. A
  // local row the bundle lacks is deleted, or retired in place while local
  // history refers to it; till-local settings and columns, and grants of
  // roles or actions only this till knows, stay. Answers the customers the
  // main till erased (sample customers aside).
  Result<std::vector<std::string>> ApplyAdminWithResult(const Context& ctx, std::string_view tables_json);

 private:
  db::DB* db_;
  std::mutex mu_;
  int64_t cacheGen_ = 0;
  std::shared_ptr<const Dump> cache_;
};

}  // namespace cv::syncstore
