#pragma once
// The package's own routines, shared with its tests and benchmark: the run
// record every operation works on, the page order, the row field reader, the
// upload bases and the outbox sealing.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/catalog/barcodes.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/category_save.h"
#include "internal/catalog/item_delete.h"
#include "internal/catalog/item_save.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/cloud/catalogsync/catalogpull.h"
#include "internal/cloud/link_repo.h"
#include "internal/cloud/outbox_repo.h"
#include "internal/db/db.h"
#include "internal/settings/settings_repo.h"

namespace cv::catalogpull {

using json = nlohmann::json;

inline constexpr int kPageLimit = 500;
inline constexpr int kMaxPages = 40;
inline constexpr int64_t kCommitRows = 100;
inline constexpr int64_t kApplierVersion = 5;
inline constexpr int kBatch = 100;
inline constexpr int kMaxPosts = 250;
inline constexpr int kMaxSealDepth = 8;
// A sealed change the cloud has not settled after this many posts, or this
// long, is set aside.
inline constexpr int64_t kMaxTries = 10;
inline constexpr int kMaxSealedDays = 7;

inline constexpr std::string_view kCursorKey = "cloudsync.catalog.cursor";
inline constexpr std::string_view kGenKey = "cloudsync.catalog.gen";
inline constexpr std::string_view kResyncGenKey = "cloudsync.catalog.resync_gen";
inline constexpr std::string_view kApplierVersionKey = "cloudsync.catalog.applier_version";
inline constexpr std::string_view kReportedKey = "cloudsync.catalog.failures_reported";
inline constexpr std::string_view kRejectedKey = "cloudsync.catalog.failures_rejected";

// ---- ids ----

// A UUID in the 36-character hyphenated form, any letter case, answered in
// lower case; the nil UUID is refused ("cloud_id %q is not a UUID").
Result<std::string> canonicalID(std::string_view text);
// The same rule for the failure report: nothing when refused.
std::optional<std::string> canonicalUUID(std::string_view text);
// The id as a refusal names it: its first 64 bytes, or "invalid".
std::string shownID(std::string_view text);

// ---- page order ----

Status validatePage(const std::vector<Row>& rows, int64_t next, int64_t high, int64_t since, int limit);
Status checkProgress(const std::vector<Row>& rows, int64_t next, int64_t high, int64_t since);
std::vector<Row> dependencyOrder(std::vector<Row> rows);
std::vector<Row> orderGroup(std::vector<Row> rows);
std::vector<Row> parentsFirst(std::vector<Row> rows);
std::string parentCloudID(const Row& row);

// ---- the row's fields ----

// A text read: whether the key was there and whether it held null.
struct textField {
  std::string text;
  bool present = false, null = false;
};
struct intValue {
  int64_t value = 0;
  bool present = false, null = false;
};

class fields {
 public:
  std::map<std::string, json> m;

  const json* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }
  void erase(std::string_view key) { m.erase(std::string(key)); }
  Result<textField> str(std::string_view key) const;
  Result<intValue> int64(std::string_view key) const;
  Result<std::optional<bool>> boolPtr(std::string_view key) const;
  Result<std::optional<std::string>> requiredStr(std::string_view key) const;
  Result<std::optional<std::string>> clearableStr(std::string_view key) const;
  Result<std::optional<std::string>> keepIfBlankStr(std::string_view key) const;
  Result<std::optional<int64_t>> intField(std::string_view key) const;
};
Result<fields> decodeFields(std::string_view data);

// ---- upload bases ----

// Field -> compact JSON text.
using values = std::map<std::string, std::string>;
std::optional<values> parseBase(std::string_view text);
std::string encode(const values& v);
std::string rawJSON(const json& v);
std::string norm(std::string_view raw);
bool hasBase(std::string_view kind);
const std::vector<std::string>& uploadFields(std::string_view kind);

struct baseBarcode {
  std::string code, key;
};
std::vector<baseBarcode> barcodesOf(std::string_view raw);
std::string barcodesJSON(const std::vector<baseBarcode>& list);
std::string keyList(const std::vector<std::string>& keys);
std::string baseKeys(std::string_view raw);

struct ref {
  std::string kind, localID;
};
struct localValues {
  values vals;
  std::vector<std::string> barcodeKeys;
  bool found = false;
  std::vector<ref> unresolved;
};

std::vector<std::string> changedFields(std::string_view kind, const values& base, const localValues& local);
std::vector<std::string> coupleNetQuantity(std::string_view kind, std::vector<std::string> changed,
                                           const values& base);
values baseFromRow(std::string_view kind, const fields& f, const std::optional<values>& old);
void settleSeededSKU(values& base, bool row_had_sku, bool row_sku_blank);
std::string beforeValue(std::string_view field, const std::string& base_value);

// ---- the run ----

struct replacedPhoto {
  std::string itemID, path;
};
struct barcodeResolution {
  catalog::ResolvedBarcode res;
  std::optional<Error> err;
};
struct deferredRow {
  Row row;
  Error err{""};
};
struct pullState {
  int64_t cursor = 0, gen = 0, resyncGen = 0;
};
struct appliedRow {
  bool created = false;
  std::vector<std::string> changed;
  std::string localID;  // the barcode's new placement
  std::string clearedImage;
};

// An error of the till's surroundings rather than of the row: it stops the run.
Error infraError(Error err);
// A reference whose cloud row has not reached the till yet.
Error notReachedError(std::string msg);
bool isNotReached(const Error& err);
bool isInfra(const Context& ctx, const Error& err);
// The error's text cut to 300 code points.
std::string reason(const Error& err);
// "catalogpull: " over err, with the context's error on a second line.
Error joined(const Context& ctx, const Error& err);

struct runner {
  explicit runner(db::DB& d, Options o = {});

  db::DB* db;
  settings::SettingsRepo settings;
  catalog::CatalogRepo cat;
  catalog::ItemSaveRepo items;
  catalog::CategorySaveRepo cats;
  catalog::BarcodeRepo codes;
  catalog::ModifierRepo mods;
  catalog::OptionSetRepo sets;
  cloud::CloudLinkRepo links;
  cloud::CloudOutboxRepo outbox;
  Options opt;
  bool answering = false, forced = false, resyncing = false, lastPass = false;
  std::vector<replacedPhoto> photos;
  std::map<std::string, barcodeResolution> barcodes;
  std::vector<deferredRow> deferred;
  // Rows whose create the cloud refused in this push: sealed again at the next.
  std::set<std::pair<std::string, std::string>> reminted;

  // The pull (pull.cpp).
  Status pull(const Context& ctx, const Fetcher& fetch, PullResult& res);
  Status takePage(const Context& ctx, const Page& page, pullState& st, PullResult& res);
  Status applyPage(const Context& ctx, const Page& page, pullState& st, PullResult& res);
  Status retryDeferred(const Context& ctx, PullResult& res);
  Status confirmAndPrune(const Context& ctx, const Fetcher& fetch, int64_t high, pullState& st, PullResult& res);
  Status prune(const Context& ctx, pullState& st, PullResult& res);
  void afterCommit();

  // One row (frame.cpp).
  Result<bool> applyRow(const Context& ctx, db::Querier& tx, int64_t gen, PullResult& res, bool second,
                        const Row& row);
  Result<std::vector<replacedPhoto>> apply(const Context& ctx, db::Querier& tx, int64_t gen, const Row& row,
                                           const std::string& id);
  Status tombstone(const Context& ctx, db::Querier& tx, std::string_view kind, std::string_view cloud_id,
                   int64_t version, const std::string& local_id);
  Status recordRefusal(const Context& ctx, db::Querier& tx, std::string_view kind, std::string_view cloud_id,
                       int64_t version, const Error& err);
  Status audit(const Context& ctx, db::Querier& tx, std::string_view kind, std::string_view local_id,
               const json& details, std::string_view suffix);
  Result<std::pair<std::string, bool>> localID(const Context& ctx, db::Querier& tx, std::string_view kind,
                                               std::string_view cloud_id);
  Result<std::string> resolve(const Context& ctx, db::Querier& tx, std::string_view kind, std::string_view text);
  Result<std::optional<std::string>> refOf(const Context& ctx, db::Querier& tx, const fields& f,
                                           std::string_view key, std::string_view kind);
  Result<std::optional<std::vector<std::string>>> refList(const Context& ctx, db::Querier& tx, const fields& f,
                                                          std::string_view key, std::string_view kind);

  // The appliers (appliers.cpp).
  Result<appliedRow> applyKind(const Context& ctx, db::Querier& tx, std::string_view kind, const std::string& id,
                               const std::string& cloud_id, const fields& f);
  Result<appliedRow> applyTaxCode(const Context& ctx, db::Querier& tx, const std::string& id, const fields& f);
  Result<appliedRow> applyCategory(const Context& ctx, db::Querier& tx, const std::string& id, const fields& f);
  Result<appliedRow> applyItem(const Context& ctx, db::Querier& tx, const std::string& id, const fields& f);
  Result<appliedRow> applyModifierGroup(const Context& ctx, db::Querier& tx, const std::string& id,
                                        const fields& f);
  Result<appliedRow> applyOptionSet(const Context& ctx, db::Querier& tx, const std::string& id, const fields& f);
  Result<appliedRow> applyVariant(const Context& ctx, db::Querier& tx, const std::string& id, const fields& f);
  Result<appliedRow> applyBarcode(const Context& ctx, db::Querier& tx, const std::string& cloud_id,
                                  const std::string& current, const fields& f);
  Result<bool> removeBarcode(const Context& ctx, db::Querier& tx, std::string_view cloud_id,
                             const std::string& local_id);
  void resolveBarcodes(const Context& ctx, const std::vector<Row>& rows);
  Result<std::pair<std::string, bool>> adoptSeedTaxCode(const Context& ctx, db::Querier& tx, const std::string& id,
                                                        const fields& f);

  // What the pull leaves alone (skips.cpp).
  Result<std::string> skip(const Context& ctx, db::Querier& tx, const Row& row, const std::string& cloud_id);
  Result<bool> pruneExempt(const Context& ctx, db::Querier& tx, const cloud::CloudLink& link);
  Status retryRetired(const Context& ctx, db::Querier& tx);

  // Bases (bases.cpp).
  Result<localValues> readLocal(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view id,
                                const std::optional<values>& base);
  Result<std::set<std::string>> pendingFields(const Context& ctx, db::Querier& tx, std::string_view kind,
                                              std::string_view id, const cloud::CloudLinkState& state);
  Status keptSKUBase(const Context& ctx, db::Querier& tx, std::string_view id, const fields& f, values& base);
  Status setBaseBarcode(const Context& ctx, db::Querier& tx, std::string_view item_id, std::string_view code,
                        bool primary, std::string_view key);
  Status dropBaseBarcode(const Context& ctx, db::Querier& tx, std::string_view item_id, std::string_view key);
  struct seeded {
    int64_t count = 0, edited = 0;
    std::string next;
  };
  Result<seeded> seedChunk(const Context& ctx, std::string_view kind, std::string_view after);

  // The push (push.cpp, answers.cpp).
  Result<std::vector<cloud::OutboxMark>> nextBatch(const Context& ctx, int64_t gen, const std::set<int64_t>& posted);
  Result<int> sealOpen(const Context& ctx, int64_t gen, int room);
  Result<int> sealMark(const Context& ctx, db::Querier& tx, int64_t gen, int depth, const cloud::OutboxMark& mark);
  Status setAsideStuck(const Context& ctx, PushResult& res);
  Result<bool> applyAnswers(const Context& ctx, const std::vector<cloud::OutboxMark>& marks,
                            const std::vector<Answer>& answers, int64_t gen, PushResult& res);
  Status applyAnswer(const Context& ctx, db::Querier& tx, int64_t gen, PushResult& res, const cloud::OutboxMark& mark,
                     const Change& change, const Answer& answer);
  Result<bool> adoptForLocalDelete(const Context& ctx, db::Querier& tx, int64_t gen, const cloud::OutboxMark& mark,
                                   const Change& change, const Answer& answer);
  Status dropItemBarcodeLinks(const Context& ctx, db::Querier& tx, std::string_view item_id,
                              const std::set<std::string>* kept);
  Status dropLocalBarcodesNotIn(const Context& ctx, db::Querier& tx, std::string_view item_id,
                                const std::vector<Row>& current);
};

Result<pullState> loadState(const Context& ctx, db::DB& db, runner& r);
Result<int64_t> loadGen(const Context& ctx, db::Querier& q, const settings::SettingsRepo& s);
Status seedBases(const Context& ctx, db::DB& db);
Status seedBasesIfUpgrading(const Context& ctx, db::DB& db);

// A barcode link's placement: "item:<item>:<key>" or "variant:<variant>:<key>".
struct barcodePlace {
  std::string itemID, variantID, key;
};
std::optional<barcodePlace> parseBarcodeLocalID(std::string_view id);

// Change bodies as the outbox keeps them.
std::string encodeChange(const Change& c);
Result<Change> decodeChange(std::string_view body);
bool isStale(std::string_view created_at);
// The wire form of rows and answers, shared with the poster.
Result<Row> rowFromJSON(const json& j);
json rowJSON(const Row& r);

// The failure report's pieces.
std::vector<Failure> reportable(const std::vector<cloud::CloudApplyFailure>& stored);
std::optional<std::string> cleanReason(std::string_view text);
// A cloud id that is no UUID, as received, for the report: what cannot be
// seen or is not UTF-8 written as an escape ("\x..", "\u{....}", "\\"),
// cut to 64 characters with "…".
std::string receivedID(std::string_view text);
std::string failuresJSON(const std::vector<Failure>& list);

// The "code" of a {"error": {"code": ...}} body; empty otherwise.
std::string errorCode(std::string_view body);

}  // namespace cv::catalogpull
