/*
 * Turns raw feed rows into planned catalogue changes and, when committing, applies them in
 * batches. The rows are parsed first as a whole, because matching by name needs to know how often
 * a name occurs; then they are planned one at a time in input order. A plan finds the row's item
 * through its link, its codes or its name, and compares the item with the row. The claim maps
 * carry what earlier rows took into the planning of later ones, so row order affects the outcome.
 * A row that fails to apply is undone alone through a savepoint, while a broken transaction or a
 * cancelled context stops the run.
 */
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "catimport/catsync/runner.h"
#include "internal/base/text.h"
#include "internal/db/savepoint.h"
#include "internal/logging/logger.h"
#include "internal/stock/locations_repo.h"

namespace cv::catsync {

namespace {

// Quantities closer than this are equal: a float's noise is no stock change.
constexpr double kStockEpsilon = 0.000000001;

// Starts from a blank plan, so changes, barcodes or a localID gathered before the problem was
// found are dropped with the old one.
rowPlan issuePlan(rowIssue i) {
  rowPlan p;
  p.action = "issue";
  p.issue = std::move(i);
  return p;
}

void setIssue(Sample& s, const rowIssue& i) {
  s.Issue = i.Text();
  s.IssueCode = i.Code;
  s.IssueArgs = i.Args;
}

// The counters cover the whole run, while samples stop at kMaxSamples. An action other than the
// three named ones counts as an issue.
void add(Result& res, Sample s) {
  if (s.Action == "new") {
    ++res.New;
  } else if (s.Action == "updated") {
    ++res.Updated;
  } else if (s.Action == "unchanged") {
    ++res.Unchanged;
  } else {
    ++res.Issues;
  }
  if (res.Samples.size() < kMaxSamples) res.Samples.push_back(std::move(s));
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& e : v) {
    if (e == s) return true;
  }
  return false;
}

// Whether a claim map holds key for a row other than ext.
bool claimedByOther(const std::unordered_map<std::string, std::string>& claims, const std::string& key,
                    const std::string& ext) {
  auto it = claims.find(key);
  return it != claims.end() && it->second != ext;
}

}  // namespace

// The separator keeps level boundaries apart: {"Food", "Tea"} becomes "food", NUL, "tea", which
// differs from the single level "FoodTea".
std::string pathKey(const std::vector<std::string>& path) {
  std::string key;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) key += '\0';
    key += ToLowerASCII(path[i]);
  }
  return key;
}

// earlier_ is left empty when both sources are the same, so the checks for an empty earlier_ also
// skip a pointless second lookup under the same name.
runner::runner(db::DB& db, const RunOptions& opts)
    : db_(db),
      opts_(opts),
      earlier_(opts.LegacySource == opts.Source ? "" : opts.LegacySource),
      barcodes_(db) {}

// Prepares the data for matching by name and must run before planning: match only reads
// nameCounts_, nameCandidates_ and claimedItems_. Returning early leaves the candidates empty,
// which turns name matching off for the run.
std::optional<Error> runner::snapshotNameFallback(const Context& ctx, const std::vector<prepared>& rows) {
  for (const auto& p : rows) {
    if (p.issue.none() && p.r.barcodes.empty() && p.r.sku.empty()) ++nameCounts_[p.r.name];
  }
  if (nameCounts_.empty()) return std::nullopt;
  const size_t hash = opts_.Source.find('#');
  // The family is the part of Source before '#': "shop#2" gives "shop". Without a '#' it is empty,
  // and then only an earlier source can supply candidates.
  const std::string family = hash == std::string::npos ? "" : opts_.Source.substr(0, hash);
  if (family.empty() && earlier_.empty()) return std::nullopt;
  auto candidates = links_.SiblingItemsByName(ctx, db_, family, opts_.Source, earlier_);
  if (!candidates) return candidates.error();
  nameCandidates_ = std::move(*candidates);
  if (nameCandidates_.empty()) return std::nullopt;
  // An item some row reaches by its code or an earlier link is that row's,
  // never a name's.
  for (const auto& p : rows) {
    if (!p.issue.none()) continue;
    if (!p.r.barcodes.empty() || !p.r.sku.empty()) {
      // Names are off here because the set of claimed items is still being built; a name match now
      // could take an item that a later row reaches by its code.
      auto m = match(ctx, p.r, false);
      if (!m) return m.error();
      if (*m) claimedItems_.insert(**m);
    }
    if (earlier_.empty()) continue;
    auto own = links_.LocalID(ctx, db_, opts_.Source, "items", p.ext);
    if (!own) return own.error();
    // plan consults the earlier source only when the current one has no link, so an old link is
    // ignored here on the same condition.
    if (*own) continue;
    auto old = links_.LocalID(ctx, db_, earlier_, "items", p.ext);
    if (!old) return old.error();
    if (*old) claimedItems_.insert(**old);
  }
  return std::nullopt;
}

// Tries barcodes in row order, then the SKU; the first owner found wins. A row that has a code
// which nobody owns gets no match by name, even when by_name is set.
cv::Result<std::optional<std::string>> runner::match(const Context& ctx, const row& r, bool by_name) {
  db::Querier& q = querier();
  for (const auto& b : r.barcodes) {
    auto owner = catalog_.SyncBarcodeOwner(ctx, q, b.Barcode);
    if (!owner) return Fail(owner.error());
    if (*owner) return std::move(*owner);
  }
  if (!r.sku.empty()) {
    auto owner = catalog_.SyncSKUOwner(ctx, q, r.sku);
    if (!owner) return Fail(owner.error());
    if (*owner) return std::move(*owner);
  }
  if (!by_name || !r.barcodes.empty() || !r.sku.empty()) return std::optional<std::string>();
  auto count = nameCounts_.find(r.name);
  auto named = nameCandidates_.find(r.name);
  // A name shared by two rows of the run cannot tell which of them the item belongs to, so it must
  // occur exactly once.
  if (count == nameCounts_.end() || count->second != 1 || named == nameCandidates_.end()) {
    return std::optional<std::string>();
  }
  std::optional<std::string> only;
  int left = 0;
  for (const auto& id : named->second) {
    if (claimedItems_.contains(id) || claimedByOther(matchedItems_, id, r.ext)) continue;
    only = id;
    ++left;
  }
  // Only a single remaining candidate is accepted. With A and B where A is claimed, B is returned;
  // with both free the answer is empty and the row is planned as new.
  if (left != 1) return std::optional<std::string>();
  return only;
}

// The bool says whether the path was resolved, the optional which category it ends in. An empty
// path is resolved to no category; a missing level gives false.
cv::Result<std::pair<std::optional<std::string>, bool>> runner::findCategory(const Context& ctx,
                                                                        const std::vector<std::string>& path) {
  using Found = std::pair<std::optional<std::string>, bool>;
  if (path.empty()) return Found{std::nullopt, true};
  const std::string key = pathKey(path);
  if (auto it = categoryCache_.find(key); it != categoryCache_.end()) return Found{it->second, true};
  std::string parent;
  for (const auto& level : path) {
    auto id = catalog_.FindCategoryUnder(ctx, querier(), level, parent);
    if (!id) return Fail(id.error());
    // A miss is not cached, since applying a row may create the category before a later row asks
    // for it.
    if (!*id) return Found{std::nullopt, false};
    parent = std::move(**id);
  }
  categoryCache_[key] = parent;
  return Found{parent, true};
}

cv::Result<rowPlan> runner::planNew(const Context& ctx, const row& r, rowPlan p) {
  for (const auto& b : r.barcodes) {
    auto owner = catalog_.SyncBarcodeOwner(ctx, querier(), b.Barcode);
    if (!owner) return Fail(owner.error());
    // match is skipped for a linked row, so when its linked item is gone the codes may still
    // belong to another item. This check catches that before a new item is planned.
    if (*owner) return issuePlan(issue("barcode_taken", {b.Barcode}));
  }
  if (!r.sku.empty()) {
    auto owner = catalog_.SyncSKUOwner(ctx, querier(), r.sku);
    if (!owner) return Fail(owner.error());
    if (*owner) return issuePlan(issue("sku_taken"));
  }
  p.action = "new";
  p.addBarcodes = r.barcodes;
  // A new item has no stock yet, so the row's whole quantity is the delta.
  if (opts_.SyncStock && r.hasStock && std::fabs(r.stock) > kStockEpsilon) p.stockDelta = r.stock;
  return p;
}

// Compares the row with the stored state and collects the names of the differing fields. Optional
// values the row lacks, such as VAT, age or an empty description, are no change. A barcode
// conflict abandons the plan together with the changes found so far.
cv::Result<rowPlan> runner::planUpdate(const Context& ctx, const row& r, rowPlan p) {
  const catalog::SyncItemState& s = p.state;
  auto& ch = p.changes;
  if (r.name != s.Name) ch.push_back("name");
  if (r.price != s.BasePrice) ch.push_back("price");
  if (r.catPath) {
    auto found = findCategory(ctx, *r.catPath);
    if (!found) return Fail(found.error());
    // An unresolved path counts as a change because the item cannot be in a category that does not
    // exist. An empty path compares as "", so it changes only an item that has a category.
    if (!found->second || found->first.value_or("") != s.CategoryID) ch.push_back("category");
  }
  if (r.hasVAT && (!s.HasTax || s.TaxRateBP != r.vat)) ch.push_back("vat");
  if (r.active != s.IsActive) ch.push_back("active");
  if (!r.desc.empty() && r.desc != s.Description) ch.push_back("description");
  if (r.age && *r.age != s.AgeRestricted) ch.push_back("age_restricted");
  if (r.nqValue && !(s.NetQuantityValue == r.nqValue && s.NetQuantityUnit == r.nqUnit)) ch.push_back("net_quantity");
  for (const auto& b : r.barcodes) {
    if (contains(s.Barcodes, b.Barcode)) continue;
    auto owner = catalog_.SyncBarcodeOwner(ctx, querier(), b.Barcode);
    if (!owner) return Fail(owner.error());
    if (*owner && **owner != s.ID) return issuePlan(issue("barcode_taken", {b.Barcode}));
    if (*owner) continue;  // held by one of the item's variants
    catalogtypes::BarcodeInput add = b;
    // Only the first barcode added to an item without any becomes primary; existing barcodes keep
    // their standing.
    add.IsPrimary = s.Barcodes.empty() && p.addBarcodes.empty();
    p.addBarcodes.push_back(std::move(add));
  }
  if (!p.addBarcodes.empty()) ch.push_back("barcode");
  if (opts_.SyncStock && r.hasStock && !s.StockUntracked) {
    auto qty = stock_.CurrentQty(ctx, querier(), {opts_.StockLocationID, s.ID, ""});
    if (!qty) return Fail(qty.error());
    // No recorded quantity counts as zero. With 7 on hand and 10 in the row the delta is 3; with 4
    // in the row it is -3.
    const double delta = r.stock - qty->value_or(0);
    if (std::fabs(delta) > kStockEpsilon) {
      ch.push_back("stock");
      p.stockDelta = delta;
    }
  }
  if (!ch.empty()) {
    p.action = "updated";
  } else if (p.relink) {
    p.action = "updated";
    ch.push_back("link");
  } else {
    p.action = "unchanged";
  }
  return p;
}

// Decides what happens to one row, in order of trust: its link in this source, its link in the
// earlier source, then match. Conflicts with other rows or links come back as an issue plan; an
// error means a lookup failed and ends the run.
cv::Result<rowPlan> runner::plan(const Context& ctx, const row& r) {
  // Stock meant for a location the till no longer has goes nowhere else.
  if (opts_.SyncStock && r.hasStock && !location_ok_) return issuePlan(issue("stock_location_unavailable"));
  for (const auto& b : r.barcodes) {
    if (claimedByOther(barcodeClaims_, b.Barcode, r.ext)) return issuePlan(issue("barcode_duplicate", {b.Barcode}));
  }
  if (!r.sku.empty() && claimedByOther(skuClaims_, r.sku, r.ext)) return issuePlan(issue("sku_duplicate"));

  db::Querier& q = querier();
  rowPlan p;
  auto linked = links_.LocalID(ctx, q, opts_.Source, "items", r.ext);
  if (!linked) return Fail(linked.error());
  if (!*linked && !earlier_.empty()) {
    linked = links_.LocalID(ctx, q, earlier_, "items", r.ext);
    if (!linked) return Fail(linked.error());
    p.relink = linked->has_value();
  }
  std::optional<std::string> item;
  if (*linked) {
    item = **linked;
  } else {
    auto m = match(ctx, r, true);
    if (!m) return Fail(m.error());
    p.relink = true;
    if (*m) {
      if (claimedByOther(matchedItems_, **m, r.ext)) return issuePlan(issue("item_already_matched"));
      auto other = links_.ExternalIDFor(ctx, q, opts_.Source, "items", **m);
      if (!other) return Fail(other.error());
      // r.ext has no link in this source at this point, so a link found on the item belongs to a
      // different external id.
      if (*other) return issuePlan(issue("item_linked_elsewhere", {**other}));
      item = std::move(*m);
    }
  }
  if (item) {
    auto state = catalog_.SyncItemState(ctx, q, *item);
    if (!state) return Fail(state.error());
    if (*state) {
      p.localID = *item;
      p.state = std::move(**state);
    } else {
      p.relink = true;  // the linked item is gone: a new one takes the link
    }
  }
  // Repeats the check for items found through a link, which did not pass through the one after
  // match.
  if (!p.localID.empty() && claimedByOther(matchedItems_, p.localID, r.ext)) {
    return issuePlan(issue("item_already_matched"));
  }
  // The condition is evaluated before either branch moves p, so reading localID here is well
  // defined.
  auto planned = p.localID.empty() ? planNew(ctx, r, std::move(p)) : planUpdate(ctx, r, std::move(p));
  if (!planned || planned->action == "issue") return planned;
  // Claims are recorded only for a plan without an issue, so a rejected row does not block a later
  // one from the same codes or item.
  for (const auto& b : r.barcodes) barcodeClaims_[b.Barcode] = r.ext;
  if (!r.sku.empty()) skuClaims_[r.sku] = r.ext;
  if (!planned->localID.empty()) matchedItems_[planned->localID] = r.ext;
  return planned;
}

// The maps go from a code or item to the claiming row's external id, so release has to search by
// value. External ids are unique among planned rows, hence only the failed row's claims go.
void runner::releaseClaims(const std::string& ext) {
  for (auto* claims : {&barcodeClaims_, &skuClaims_, &matchedItems_}) {
    std::erase_if(*claims, [&](const auto& kv) { return kv.second == ext; });
  }
}

std::pair<Result, std::optional<Error>> runner::run(const Context& ctx, const std::vector<std::string>& raw) {
  if (opts_.SyncStock) {
    auto active = stock::LocationsRepo().ListActiveStockLocations(ctx, db_);
    if (!active) return {Result{}, Wrap(active.error(), "catsync: stock location")};
    location_ok_ = std::any_of(active->begin(), active->end(),
                               [&](const stock::StockLocation& l) { return l.ID == opts_.StockLocationID; });
  }
  std::vector<prepared> rows(raw.size());
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < raw.size(); ++i) {
    prepared& p = rows[i];
    std::tie(p.ext, p.issue) = parseRow(raw[i], p.r);
    // The id of a row with an issue is remembered too, so a second row with the same id is a
    // duplicate even if the first was unusable.
    if (p.issue.none() && seen.contains(p.ext)) p.issue = issue("external_id_duplicate");
    if (p.issue.none()) p.issue = normalizeBarcodes(ctx, barcodes_, db_, p.r);
    if (!p.issue.none()) p.r = row{};
    if (!p.ext.empty()) seen.insert(p.ext);
  }
  if (auto err = snapshotNameFallback(ctx, rows)) return {Result{}, std::move(err)};

  Result res, committed;
  int batch = 0;
  // Every early stop rolls the open batch back and answers what was committed.
  auto stop = [&](Error err) -> std::pair<Result, std::optional<Error>> {
    if (tx_)
      tx_->Rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
    tx_.reset();
    return {opts_.Commit ? std::move(committed) : Result{}, std::move(err)};
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const prepared& p = rows[i];
    // The transaction is opened by the first row after a commit, so cancellation is checked here
    // once per batch. Without Commit none is opened and planning reads through db_.
    if (opts_.Commit && !tx_) {
      if (auto done = ctx.Err()) return stop(Wrap(*done, "catsync"));
      auto begun = db_.Begin(ctx);
      if (!begun) return stop(Wrap(begun.error(), "catsync: begin"));
      tx_.emplace(std::move(*begun));
    }
    Sample s{.Row = static_cast<int64_t>(i + 1), .ExternalID = p.ext};
    if (!p.issue.none()) {
      s.Action = "issue";
      setIssue(s, p.issue);
      add(res, std::move(s));
      continue;
    }
    s.Name = p.r.name;
    auto planned = plan(ctx, p.r);
    if (!planned) return stop(planned.error());
    rowPlan& pl = *planned;
    if (opts_.Commit && (pl.action == "new" || pl.action == "updated")) {
      std::optional<applyFailure> failed;
      // The savepoint confines a failed apply to its own row; the batch's earlier rows stay. The
      // failed step is kept outside the lambda because the status carries only the error.
      auto st = catalog_.WithSavepoint(ctx, *tx_, "catsync_row", [&]() -> Status {
        failed = apply(ctx, p.r, pl);
        if (failed) return Fail(failed->err);
        return Ok();
      });
      if (!st) {
        const Error& err = st.error();
        // Here the transaction can no longer be relied on or the caller has given up, so the whole
        // batch is abandoned instead of one row.
        if (Is(err, db::ErrSavepointFailed) || ctx.Done()) {
          Error joined = ctx.Err() ? Errorw(fmt::format("{}\n{}", err.message(), ctx.Err()->message()), {err, *ctx.Err()})
                                   : err;
          return stop(Wrap(joined, "catsync"));
        }
        logging::L().Warnf("[catsync] source {} row {} (external_id {}): apply failed ({})", opts_.Source, i + 1,
                           Quote(p.ext), failed ? failed->step : "apply");
        // The row's writes were undone, so a later row may take its codes and item. The caches are
        // emptied because they may hold ids of categories or tax rates created inside the
        // savepoint.
        releaseClaims(p.ext);
        categoryCache_.clear();
        taxCache_.clear();
        pl = issuePlan(issue("apply_failed"));
      }
    }
    s.Action = pl.action;
    s.Changes = pl.changes;
    if (!pl.issue.none()) setIssue(s, pl.issue);
    add(res, std::move(s));
    // Rows rejected during preparation never get here, so they do not fill a batch; rows with a
    // planning issue do.
    if (opts_.Commit && ++batch == kBatchRows) {
      auto st = tx_->Commit();
      // Reset before the result is checked, so that stop does not roll back a transaction whose
      // commit was already attempted. committed takes over the counts only after success.
      tx_.reset();
      if (!st) return stop(Wrap(st.error(), "catsync: commit"));
      batch = 0;
      committed = res;
    }
  }
  // Commits the last, partly filled batch. If the rows ended exactly on a batch boundary, no
  // transaction is open.
  if (tx_) {
    auto st = tx_->Commit();
    tx_.reset();
    if (!st) return stop(Wrap(st.error(), "catsync: commit"));
  }
  return {std::move(res), std::nullopt};
}

std::pair<Result, std::optional<Error>> Run(const Context& ctx, db::DB& db, const std::vector<std::string>& rows,
                                            const RunOptions& opts) {
  if (opts.Source.empty()) return {Result{}, Error("catsync: source required")};
  // Exactly kMaxRows rows are still accepted. These checks run before the database is touched.
  if (rows.size() > kMaxRows) {
    return {Result{}, Errorf("catsync: {} rows exceeds the {}-row cap", rows.size(), kMaxRows)};
  }
  if (opts.SyncStock && opts.StockLocationID.empty()) return {Result{}, Error("catsync: stock location required")};
  runner r(db, opts);
  return r.run(ctx, rows);
}

}  // namespace cv::catsync
