/*
 * Builds the variants panel from fresh catalogue reads and writes it as one HTML response.
 * panelData gathers the item, its variants and the option sets into a template map.
 * renderVariantsPanel lays the caller's extra values over that map, renders it to text and may
 * append the item's card to the same response.
 */
#include "internal/pages/catalog_variants.h"

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/catalog_page.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/partial_render.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

const std::string kPanelFile = "ui/partials/catalog_variants.html";

// An empty id, an unknown item or a failed label read returns just the two blank keys set here, so
// the template must do without ItemUpdatedAt, Variants and the rest.
tmpl::Map panelData(const Context& ctx, const Deps& deps, const std::string& item_id) {
  tmpl::Map data{{"ItemID", tmpl::Value(std::string())}, {"ItemName", tmpl::Value(std::string())}};
  if (item_id.empty()) return data;
  catalog::CatalogRepo repo;
  auto label = repo.GetItemLabel(ctx, *deps.Db, item_id);
  if (!label || !*label) return data;
  data["ItemID"] = tmpl::Value(item_id);
  data["ItemName"] = tmpl::Value((*label)->Name);
  // The stamp stays empty both when the item has none and when the read fails; only the failure is
  // logged, and the panel is still drawn.
  std::string stamp;
  if (auto s = repo.CatalogUpdatedAt(ctx, *deps.Db, "item", item_id); s && *s) {
    stamp = **s;
  } else if (!s) {
    logging::L().Warnf("[catalog] item updated_at for the variants panel: {}", s.error());
  }
  data["ItemUpdatedAt"] = tmpl::Value(stamp);
  tmpl::List variants;
  if (auto vs = repo.VariantsForItem(ctx, *deps.Db, item_id)) {
    for (const auto& v : *vs) {
      variants.push_back(tmpl::Map{{"ID", tmpl::Value(v.ID)},
                                   {"Name", tmpl::Value(v.Name)},
                                   {"SKU", tmpl::Value(v.SKU)},
                                   {"PriceMinor", tmpl::Value(v.PriceMinor)},
                                   {"IsActive", tmpl::Value(v.IsActive)}});
    }
  }
  data["Variants"] = tmpl::Value(std::move(variants));
  catalog::OptionSetRepo sets;
  std::vector<std::string> applied;
  if (auto axes = sets.ItemOptionSets(ctx, *deps.Db, item_id)) {
    for (const auto& a : *axes) applied.push_back(a.ID);
  }
  tmpl::List option_sets, applied_ids;
  if (auto all = sets.ListOptionSets(ctx, *deps.Db)) {
    for (const auto& s : *all) {
      if (!s.IsActive) continue;
      tmpl::List values;
      for (const auto& v : s.Values) values.push_back(tmpl::Value(v.Value));
      bool on = std::find(applied.begin(), applied.end(), s.ID) != applied.end();
      option_sets.push_back(tmpl::Map{{"ID", tmpl::Value(s.ID)}, {"Name", tmpl::Value(s.Name)},
                                      {"Values", tmpl::Value(std::move(values))}, {"Applied", tmpl::Value(on)}});
    }
  }
  // An applied set that is inactive gets no row in OptionSets, yet its id is still listed here.
  for (const auto& id : applied) applied_ids.push_back(tmpl::Value(id));
  data["OptionSets"] = tmpl::Value(std::move(option_sets));
  data["AppliedSetIDs"] = tmpl::Value(std::move(applied_ids));
  data["SyncUnreachable"] = tmpl::Value(deps.MainTillUnreachable && deps.MainTillUnreachable(ctx));
  return data;
}

}  // namespace

void renderVariantsPanel(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::string& item_id,
                         bool with_row, const tmpl::Map& extra) {
  tmpl::Map data = panelData(r.context(), deps, item_id);
  // Assigning by key lets an extra value replace one from panelData, not just add to it.
  for (const auto& [k, v] : extra) data[k] = v;
  // Rendering to text before touching the response keeps a template failure answerable with a 500,
  // as no part of the panel has gone out.
  auto html = renderPartialText(w, r, kPanelFile, "catalog_variants", tmpl::Value(std::move(data)));
  if (!html) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", html.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(*html);
  if (with_row && !item_id.empty()) writeRowOOB(w, r, deps, item_id, false);
}

}  // namespace cv::pages
