// The catalogue's two bulk tools: barcodes derived from SKUs, and SKUs for the
// items without one. Each previews with GET (nothing written) and applies with
// POST, which plans again from the catalogue as it is then.
#include <map>

#include "catimport/importparse/field_parsers.h"
#include "internal/auth/router.h"
#include "internal/catalog/barcodes.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogedit/barcode_conflict.h"
#include "internal/pages/catalogscreens/catalog_backfill.h"
#include "internal/pages/deps.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/errors.h"
#include "internal/pages/partial_render.h"
#include "internal/settings/settings_repo.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {

namespace {

// Limits the rows sent to the dialog, not the work: plans, counts and applications cover the full
// list.
constexpr size_t kPreviewRows = 50;
const std::string kBarcodeFile = "ui/partials/catalog_barcode_backfill.html";
const std::string kSKUFile = "ui/partials/catalog_sku_backfill.html";

// A failed read is logged and does not stop the backfill. The ids are looked at apart from the
// error, and when there are none the result is an empty list, which reaches DeriveNumberBarcode as
// it is.
std::vector<std::string> enabledTypes(const Context& ctx, const Deps& deps) {
  auto enabled = settings::SettingsRepo(*deps.Db).EnabledBarcodeSymbologies(ctx, *deps.Db);
  if (enabled.err) {
    logging::L().Warnf("[catalog] enabled symbologies unavailable for barcode backfill, using defaults: {}",
                       *enabled.err);
  }
  return enabled.ids ? *enabled.ids : std::vector<std::string>{};
}

tmpl::Value backfillRowValue(const backfillRow& row) {
  return tmpl::Map{{"ItemID", tmpl::Value(row.ItemID)},
                   {"Name", tmpl::Value(row.Name)},
                   {"SKU", tmpl::Value(row.SKU)},
                   {"Barcode", tmpl::Value(row.Barcode)},
                   {"BarcodeType", tmpl::Value(row.BarcodeType)}};
}

// A list of skipped items as the dialog shows it: the first kPreviewRows of
// them under name (a catalogue of thousands may skip thousands), their count
// under name + "Count" and how many more there are under name + "More".
void addSkips(tmpl::Map& data, const std::string& name, const std::vector<backfillSkip>& skips) {
  tmpl::List out;
  for (size_t i = 0; i < skips.size() && i < kPreviewRows; ++i) {
    const auto& s = skips[i];
    out.push_back(tmpl::Map{
        {"Name", tmpl::Value(s.Name)}, {"SKU", tmpl::Value(s.SKU)}, {"Reason", tmpl::Value(s.Reason)}});
  }
  // emplace leaves an existing key alone, so name and its two derived keys must not be in data
  // yet.
  data.emplace(name, tmpl::Value(std::move(out)));
  data.emplace(name + "Count", tmpl::Value(static_cast<int64_t>(skips.size())));
  // The comparison guards the unsigned subtraction: 53 skips give 50 rows, a count of 53 and 3
  // more, while 12 skips give 0 more instead of wrapping round to a huge number.
  data.emplace(name + "More", tmpl::Value(static_cast<int64_t>(skips.size() > kPreviewRows ? skips.size() - kPreviewRows : 0)));
}

// The fragment is rendered in full before the header and body are written, so a template error can
// still become a 500 answer.
void renderFragment(http::ResponseWriter& w, http::Request& r, const std::string& file, std::string_view name,
                    tmpl::Map data) {
  auto body = renderPartialText(w, r, file, name, tmpl::Value(std::move(data)));
  if (!body) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", body.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*body).Ignore("the client hung up; there is no one left to answer");
}

// The catalogue-management right; the applications also need a main or single till.
bool admitBackfill(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool applying) {
  if (!canPerform(deps, r, "catalog_management")) {
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  // A non-empty primary address means this till follows another one, so it may preview but gets a
  // 409 when it applies.
  if (applying && !deps.SyncPrimaryURL(r.context()).empty()) {
    LocalizedError(w, r, 409, "catalog.error.item_replica_use_primary");
    return false;
  }
  return true;
}

// Preview and application share this plan, so they follow the same rules. The locale string and
// the vector from enabledTypes both live until the call returns, which the lambda's reference and
// the span rely on.
Result<barcodeBackfillPlan> planFor(http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  return computeBarcodeBackfillPlan(r.context(), catalog::CatalogRepo(), *deps.Db, enabledTypes(r.context(), deps),
                                    locale, [&](std::string_view key) { return l10n::T(locale, key).str(); });
}

void barcodePreview(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitBackfill(w, r, deps, false)) return;
  auto plan = planFor(r, deps);
  if (!plan) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", plan.error());
  tmpl::List eligible;
  for (size_t i = 0; i < plan->Rows.size() && i < kPreviewRows; ++i)
    eligible.push_back(backfillRowValue(plan->Rows[i]));
  // With 120 rows the dialog lists 50 and MoreCount is 70.
  const size_t more = plan->Rows.size() > kPreviewRows ? plan->Rows.size() - kPreviewRows : 0;
  // Empty means there was no candidate at all; skipped items alone still count as something to
  // show.
  const bool empty = plan->Rows.empty() && plan->NoSymbology.empty() && plan->AlreadyUsed.empty();
  tmpl::Map data{{"Eligible", tmpl::Value(std::move(eligible))},
                 {"EligibleCount", tmpl::Value(static_cast<int64_t>(plan->Rows.size()))},
                 {"MoreCount", tmpl::Value(static_cast<int64_t>(more))},
                 {"Empty", tmpl::Value(empty)}};
  addSkips(data, "NoSymbology", plan->NoSymbology);
  addSkips(data, "AlreadyUsed", plan->AlreadyUsed);
  renderFragment(w, r, kBarcodeFile, "catalog_barcode_backfill", std::move(data));
}

// Ends with each candidate either assigned or listed as skipped, unless the request fails as a
// whole. The plan's own skips come first, then the rows the store refuses. Codes already added
// stay when a later row fails.
void barcodeApply(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitBackfill(w, r, deps, true)) return;
  auto plan = planFor(r, deps);
  if (!plan) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", plan.error());
  std::vector<backfillSkip> skipped = plan->NoSymbology;
  skipped.insert(skipped.end(), plan->AlreadyUsed.begin(), plan->AlreadyUsed.end());
  const Context& ctx = r.context();
  catalog::BarcodeRepo barcodes(*deps.Db);
  catalog::CatalogRepo repo;
  std::string locale = l10n::RequestLocale(r);
  int64_t assigned = 0;
  for (size_t i = 0; i < plan->Rows.size(); ++i) {
    const auto& row = plan->Rows[i];
    // One transaction per code: a code another till took meanwhile skips only its own row.
    catalogtypes::BarcodeInput in{
        .Barcode = row.Barcode, .ItemID = row.ItemID, .BarcodeType = row.BarcodeType, .IsPrimary = true};
    if (auto st = barcodes.AddBarcode(ctx, *deps.Db, in); !st) {
      if (db::IsNoSpace(st.error())) {
        // A full disk takes no further code: before the first one that is
        // the storage's answer; after some, the rest say why they wait.
        if (assigned == 0 && answerIfNoSpace(w, r, st.error(), "catalog")) return;
        // Reached when some codes are already in, or when answerIfNoSpace did not answer the
        // request.
        const std::string why = l10n::T(locale, kStorageErrorKey).str();
        // Goes on with the outer index, so the row that failed is listed too: with five rows and a
        // full disk at index 2 after two successes, Assigned is 2 and rows 2, 3 and 4 are skipped.
        for (; i < plan->Rows.size(); ++i) skipped.push_back({plan->Rows[i].Name, plan->Rows[i].SKU, why});
        break;
      }
      skipped.push_back({row.Name, row.SKU, catalogedit::FriendlyBarcodeConflict(ctx, repo, *deps.Db, locale, st.error())});
      continue;
    }
    ++assigned;
  }
  tmpl::Map data{{"Assigned", tmpl::Value(assigned)}};
  addSkips(data, "Skipped", skipped);
  renderFragment(w, r, kBarcodeFile, "catalog_barcode_backfill_result", std::move(data));
}

tmpl::Value skuRows(const std::vector<catalog::AssignedItemSKU>& rows) {
  tmpl::List out;
  for (size_t i = 0; i < rows.size() && i < kPreviewRows; ++i) {
    out.push_back(tmpl::Map{{"ItemID", tmpl::Value(rows[i].ItemID)},
                            {"Name", tmpl::Value(rows[i].Name)},
                            {"SKU", tmpl::Value(rows[i].SKU)}});
  }
  return tmpl::Value(std::move(out));
}

// Shows the SKUs that PlanMissingItemSKUs proposes; Rows is cut to the preview limit while Count
// covers the whole plan.
void skuPreview(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitBackfill(w, r, deps, false)) return;
  auto plan = catalog::CatalogRepo().PlanMissingItemSKUs(r.context(), *deps.Db);
  if (!plan) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", plan.error());
  const size_t more = plan->size() > kPreviewRows ? plan->size() - kPreviewRows : 0;
  renderFragment(w, r, kSKUFile, "catalog_sku_backfill",
                 tmpl::Map{{"Rows", skuRows(*plan)},
                           {"Count", tmpl::Value(static_cast<int64_t>(plan->size()))},
                           {"MoreCount", tmpl::Value(static_cast<int64_t>(more))}});
}

// Takes nothing from the preview: BackfillMissingItemSKUs is given only the database, so the SKUs
// it assigns may differ from those shown if items changed in between.
void skuApply(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitBackfill(w, r, deps, true)) return;
  auto done = catalog::CatalogRepo().BackfillMissingItemSKUs(r.context(), *deps.Db);
  if (!done) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", done.error());
  renderFragment(w, r, kSKUFile, "catalog_sku_backfill_result",
                 tmpl::Map{{"Assigned", tmpl::Value(static_cast<int64_t>(done->size()))}});
}

}  // namespace

// Sorts every item without a barcode into exactly one list: no usable code, code already used, or
// a row to apply. The checks run in that order for each candidate, and nothing is written. A
// failed query abandons the whole plan rather than return a partial one.
Result<barcodeBackfillPlan> computeBarcodeBackfillPlan(const Context& ctx, const catalog::CatalogRepo& repo,
                                                       db::Querier& q, std::span<const std::string> enabled,
                                                       std::string_view locale,
                                                       const std::function<std::string(std::string_view)>& t) {
  auto candidates = repo.ItemsWithoutBarcode(ctx, q);
  if (!candidates) return Fail(Wrap(candidates.error(), "barcode backfill"));
  barcodeBackfillPlan plan;
  // Nothing is stored while planning, so BarcodeOwner cannot see a code promised to an earlier
  // row; this map can. If two SKUs derive the same code, the first item gets the row and the
  // second goes to AlreadyUsed with the first one's name.
  std::map<std::string, std::string> taken;  // code -> the earlier item's name
  for (const auto& c : *candidates) {
    auto derived = importparse::DeriveNumberBarcode(c.SKU, enabled);
    if (!derived.issue.empty() || derived.barcode.empty()) {
      plan.NoSymbology.push_back({c.Name, c.SKU, t("catalog.barcode_backfill.issue.no_symbology")});
      continue;
    }
    if (auto it = taken.find(derived.barcode); it != taken.end()) {
      plan.AlreadyUsed.push_back({c.Name, c.SKU, l10n::Tf(locale, "catalog.error.barcode_conflict", it->second)});
      continue;
    }
    auto owner = repo.BarcodeOwner(ctx, q, derived.barcode);
    if (!owner) return Fail(Wrap(owner.error(), "barcode backfill"));
    if (*owner) {
      // Putting the owner into a conflict error lets FriendlyBarcodeConflict name it, in the same
      // words barcodeApply uses when the store refuses a code.
      auto conflict = catalog::NewBarcodeConflictError((*owner)->Kind, (*owner)->ID, derived.barcode);
      plan.AlreadyUsed.push_back({c.Name, c.SKU, catalogedit::FriendlyBarcodeConflict(ctx, repo, q, locale, conflict)});
      continue;
    }
    plan.Rows.push_back({c.ID, c.Name, c.SKU, derived.barcode, derived.symbology});
    // Only codes given a row are remembered; one owned in the database is looked up again for the
    // next candidate and so reported under its real owner.
    taken.emplace(derived.barcode, c.Name);
  }
  return plan;
}

// The routes are registered for signed-in users; each handler checks the management right itself
// through admitBackfill, and the POST ones also have it refuse a till that follows another.
void registerCatalogBackfills(auth::Router& router, const Deps& deps) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  router.Handle("GET /api/catalog/barcode-backfill", bind(barcodePreview), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/barcode-backfill", bind(barcodeApply), auth::kSignedInRoute);
  router.Handle("GET /api/catalog/sku-backfill", bind(skuPreview), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/sku-backfill", bind(skuApply), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens
