// The modifiers screen, the item editor's modifiers panel and their writes.
#include "internal/pages/form_values.h"
#include "internal/pages/catalogscreens/modifiers_page.h"
#include "internal/pages/route_bind.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/l10n/currency.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "internal/logging/logger.h"
#include "internal/pages/catalogscreens/catalog_guards.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/items_page.h"
#include "internal/pages/list_page.h"
#include "internal/pages/page_response.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/shell_page.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {

namespace {

// Holds the named fragments modifiers_list, modifier_linked_items and modifier_groups_item_panel,
// which writeFragment picks by name.
const std::string kAdminFile = "ui/partials/modifier_group_admin.html";
const std::string kModifiersPageFile = "ui/pages/modifiers.html";
// Shown when a write that is not forwarded reaches an additional till; admitModifierWrite hands it
// to refuseOnAdditionalTill.
constexpr std::string_view kModifierReplicaKey = "catalog.error.replica_use_primary";

// Text that is not a whole number reads as the fallback.
int intOr(std::string_view text, int fallback) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing must also reach the end of the text: "12abc" stops at the a and gives the fallback, as
  // do empty text, a leading space or plus sign, and a number too large for int. "-3" does parse,
  // so callers handle negatives themselves.
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return v;
}

// The card's checkbox sends a hidden "0" before it, so a ticked box adds a
// "1"; a request without the field keeps the record active.
bool cardActiveFlag(http::Request& r) {
  const auto* all = r.form().All("isActive");
  if (!all || all->empty()) return true;
  // Every value is searched because the first is "0" whether or not the box is ticked: {"0"} gives
  // false, {"0", "1"} gives true.
  return std::find(all->begin(), all->end(), "1") != all->end();
}

// The price change goes out twice, as minor units and as text in major units. The decimals must be
// those of the active currency, because saveOption parses typed prices with the same setting.
tmpl::Value optionsValue(const std::vector<catalog::ModifierOption>& options, int decimals) {
  tmpl::List out;
  for (const auto& o : options) {
    out.push_back(tmpl::Map{{"ID", tmpl::Value(o.ID)},
                            {"GroupID", tmpl::Value(o.GroupID)},
                            {"Name", tmpl::Value(o.Name)},
                            {"PriceDeltaMinor", tmpl::Value(o.PriceDeltaMinor)},
                            {"PriceMajor", tmpl::Value(l10n::FormatMajorPlain(o.PriceDeltaMinor, decimals))},
                            {"SortOrder", tmpl::Value(o.SortOrder)},
                            {"IsActive", tmpl::Value(o.IsActive)}});
  }
  return out;
}

// The fields shared by the modifiers screen's cards and the item panel. modifierCardsData adds its
// card-only keys to the returned map, so a key renamed here changes both views.
tmpl::Map groupValue(const catalog::ModifierGroup& g, int decimals) {
  return tmpl::Map{{"ID", tmpl::Value(g.ID)},
                   {"Name", tmpl::Value(g.Name)},
                   {"Required", tmpl::Value(g.Required)},
                   {"MinSelect", tmpl::Value(g.MinSelect)},
                   {"MaxSelect", tmpl::Value(g.MaxSelect)},
                   {"SortOrder", tmpl::Value(g.SortOrder)},
                   {"IsActive", tmpl::Value(g.IsActive)},
                   {"OptedOut", tmpl::Value(g.OptedOut)},
                   {"Options", optionsValue(g.Options, decimals)}};
}

tmpl::Value modifierGroupsValue(const std::vector<catalog::ModifierGroup>& groups, int decimals) {
  tmpl::List out;
  for (const auto& g : groups) out.push_back(groupValue(g, decimals));
  return out;
}

// How many items the item picker offers for what is typed.
constexpr int64_t kPickerItems = 20;

// "GET /api/catalog/item-picker?q=": the active items by name whose name or
// SKU holds the typed text, for the item link's picker: {"data": {"items":
// [{"id", "name", "sku"}]}, "error": null}. The picker asks as the manager
// types, so the list carries none of the catalogue.
void itemPicker(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // Handlers return here without writing anything, so they count on the guard having answered the
  // request itself. ReadListAsk below is used the same way.
  if (!requireCatalogManager(deps, w, r)) return;
  auto ask = ReadListAsk(w, r);
  if (!ask) return;
  auto page = catalog::CatalogRepo().ListItemsPage(r.context(), *deps.Db, {.Search = ask->Search, .Limit = kPickerItems});
  if (!page) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog picker", page.error());
  nlohmann::json items = nlohmann::json::array();
  for (const auto& it : page->Items) items.push_back({{"id", it.ID}, {"name", it.Name}, {"sku", it.SKU}});
  // The list follows the live catalogue, so a browser must not answer a later search from a stored
  // copy.
  w.header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, nlohmann::json{{"data", {{"items", std::move(items)}}}, {"error", nullptr}});
}

// A group's card lists this many of its linked items, by name, and says
// how many more there are; each "show more" adds the next kMoreCardItems.
constexpr size_t kCardItems = 12;
// Doubles as the page limit in groupItems, while kCardItems limits the first page loaded with the
// cards.
constexpr size_t kMoreCardItems = 48;

// A page of a group's linked items as its card draws it: the chips, and
// after them, while more follow, how many and the control that asks for
// the next page (after the page's last item; shown counts those before).
tmpl::Map linkedItemsValue(const std::string& group_id, const std::vector<catalog::AssignedItem>& items,
                           int64_t total, int64_t shown) {
  tmpl::List chips;
  for (const auto& it : items) {
    chips.push_back(tmpl::Map{{"ID", tmpl::Value(it.ID)}, {"Name", tmpl::Value(it.Name)},
                              {"IsActive", tmpl::Value(it.IsActive)}});
  }
  // On entry shown counts the items before this page; from here it includes them. With 70 linked
  // items the card shows 12 and has 58 more, the next page of 48 brings shown to 60 with 10 more,
  // and the last 10 leave none.
  shown += static_cast<int64_t>(items.size());
  // An empty page ends the paging even if the total still exceeds shown, since there would be no
  // last item to continue from. The lower bound of 0 covers a shown value larger than the total,
  // which can happen because it comes from the query string.
  const int64_t more = items.empty() ? 0 : std::max<int64_t>(total - shown, 0);
  // Name and id together mark where the next page starts. The name alone would not do, as two
  // items may share one.
  return tmpl::Map{{"GroupID", tmpl::Value(group_id)},
                   {"Items", tmpl::Value(std::move(chips))},
                   {"More", tmpl::Value(more)},
                   {"Shown", tmpl::Value(shown)},
                   {"AfterName", tmpl::Value(items.empty() ? std::string() : items.back().Name)},
                   {"AfterID", tmpl::Value(items.empty() ? std::string() : items.back().ID)}};
}

// Feeds both the full page and the list fragment. Errors are returned rather than written, because
// modifiersPage answers with an error page and renderModifiersList with a localized error.
Result<tmpl::Map> modifierCardsData(const Context& ctx, const Deps& deps) {
  auto groups = catalog::ModifierRepo().ListAllModifierGroupsWithAssignments(ctx, *deps.Db, kCardItems);
  if (!groups) return Fail(groups.error());
  auto categories = catalog::CatalogRepo().ListCategories(ctx, *deps.Db);
  if (!categories) return Fail(categories.error());
  // Sets the order of the category choices on every card: sort order first, then name. Categories
  // equal in both keep the order the repository gave them.
  std::stable_sort(categories->begin(), categories->end(), [](const auto& a, const auto& b) {
    return a.SortOrder != b.SortOrder ? a.SortOrder < b.SortOrder : a.Name < b.Name;
  });
  const int decimals = l10n::ActiveCurrency().Decimals;
  tmpl::List cards;
  int64_t unassigned = 0;
  for (const auto& g : *groups) {
    // Unassigned means linked to no category and to no item. ItemCount is the full number of
    // linked items, whereas Items is limited to kCardItems. deleteUnassigned checks a posted count
    // against the repository's own, so the two definitions have to agree.
    if (g.Categories.empty() && g.ItemCount == 0) ++unassigned;
    tmpl::Map card = groupValue(g, decimals);
    tmpl::List linked_cats, choices;
    for (const auto& c : g.Categories) {
      linked_cats.push_back(tmpl::Map{{"ID", tmpl::Value(c.ID)}, {"Name", tmpl::Value(c.Name)}});
    }
    for (const auto& c : *categories) {
      // Each card offers the whole category list with its own links marked. With categories A, B
      // and C and a group linked to B, the flags are false, true, false.
      bool linked = std::any_of(g.Categories.begin(), g.Categories.end(), [&](const auto& l) { return l.ID == c.ID; });
      choices.push_back(tmpl::Map{{"ID", tmpl::Value(c.ID)}, {"Name", tmpl::Value(c.Name)},
                                  {"IsActive", tmpl::Value(c.IsActive)}, {"Linked", tmpl::Value(linked)}});
    }
    card["Categories"] = tmpl::Value(std::move(linked_cats));
    // The first page has nothing before it, hence shown is 0; the total is ItemCount so that the
    // card can say how many items it leaves out.
    card["Linked"] = tmpl::Value(linkedItemsValue(g.ID, g.Items, g.ItemCount, 0));
    card["Assigned"] = tmpl::Value(!g.Categories.empty() || g.ItemCount > 0);
    card["UpdatedAt"] = tmpl::Value(g.UpdatedAt);
    card["CategoryOptions"] = tmpl::Value(std::move(choices));
    cards.push_back(std::move(card));
  }
  return tmpl::Map{{"Groups", tmpl::Value(std::move(cards))}, {"UnassignedCount", tmpl::Value(unassigned)}};
}

// A fragment after the status is set: a failed render keeps a status already written.
void writeFragment(http::ResponseWriter& w, http::Request& r, std::string_view name, const tmpl::Map& data) {
  // The fragment is rendered to a string before anything is written, so a template that fails
  // halfway never sends partial markup, and the 500 can still go out if no status was set before.
  auto html = renderPartialText(w, r, kAdminFile, name, tmpl::Value(data));
  if (!html) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog", html.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void modifiersPage(const auth::Router& router, http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requireCatalogManagerPage(deps, w, r)) return;
  std::string locale = l10n::ResolveLocale(w, r);
  auto list = modifierCardsData(r.context(), deps);
  if (!list) return render::RenderError(w, r, 500, "modifiers.error.server", list.error());
  // One handler serves both a full load and an in-page swap. The flag picks the "content" or
  // "base" block, tells the template it sits inside the items shell, and decides whether the rail
  // is sent along.
  bool fragment = render::IsFragmentSwap(w, r);
  // The map is moved out, so list must not be read after this.
  tmpl::Map data = std::move(*list);
  data["title"] = tmpl::Value(l10n::T(locale, "modifiers.title").str());
  data["menuItems"] = menuItemsValue(deps);
  data["theme"] = tmpl::Value(deps.ResolvedTheme(r));
  data["InItemsShell"] = tmpl::Value(fragment);
  data["Notice"] = tmpl::Value(std::string());
  w.header().Set("Cache-Control", "no-store");
  auto files = render::sharedTemplates();
  // The first shared template stays in front, the page's own file comes second and the remaining
  // shared ones follow. Both front() and begin() + 1 need the shared list to hold at least one
  // file.
  std::vector<std::string> all{files.front(), kModifiersPageFile};
  all.insert(all.end(), files.begin() + 1, files.end());
  // The local variable has the same name as the namespace. Name lookup before :: skips variables,
  // so render::FuncsFor still finds the namespace, while a plain render(...) below calls the
  // local.
  auto render = render::RenderWith(all, render::withTranslateMode(render::FuncsFor(locale), &r));
  render(fragment ? "content" : "base", tmpl::Value(std::move(data)))(w, r);
  // Runs after the page render because its markup is added to the same response, behind the
  // content.
  if (fragment) itemsnav::WriteRailOOB(w, r, "/modifiers", itemsnav::Sections(router, deps, locale));
}

// "GET /ui/modifiers/group-items?group=&after=&after_name=&shown=": the next
// page of a group's linked items on its card, after the item named (by
// name then id), with the control for the page after it.
void groupItems(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requireCatalogManager(deps, w, r)) return;
  const std::string group(TrimSpace(r.query().Get("group")));
  if (group.empty()) return LocalizedError(w, r, 400, "catalog.error.invalid_request");
  // The group id is trimmed but the cursor is not: after_name has to compare with the stored name
  // exactly as it was sent out in AfterName, spaces included.
  auto page = catalog::ModifierRepo().ListGroupItemsPage(r.context(), *deps.Db,
                                                        {.GroupID = group,
                                                         .AfterName = std::string(r.query().Get("after_name")),
                                                         .AfterID = std::string(r.query().Get("after")),
                                                         .Limit = kMoreCardItems});
  if (!page) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog group items", page.error());
  // Missing, malformed or negative input counts as 0. The value only affects the "how many more"
  // figure; which rows are fetched depends on the cursor alone.
  const int64_t shown = std::max(intOr(r.query().Get("shown"), 0), 0);
  w.header().Set("Cache-Control", "no-store");
  writeFragment(w, r, "modifier_linked_items", linkedItemsValue(group, page->Items, page->Total, shown));
}

// Draws the same panel as the item writes do, but without the HX-Trigger header, so loading it
// does not announce a change.
void itemPanel(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requireCatalogManager(deps, w, r)) return;
  renderItemModifierGroupsPanel(w, r, deps, std::string(TrimSpace(r.query().Get("item_id"))), "");
}

// The method, the right, then the main till: true when the handler goes on
// here. Write-through rows travel to the main till; the others are refused.
bool admitModifierWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool write_through) {
  // Needed for the routes registered without a method, such as opt-out and delete-unassigned; the
  // others are already limited to POST by their pattern.
  if (r.method() != "POST") {
    http::PlainError(w, "method not allowed", 405);
    return false;
  }
  if (!requireCatalogManager(deps, w, r)) return false;
  if (write_through) {
    // A true result means the request has been dealt with by forwarding, so the handler must not
    // carry out the write here as well.
    if (catalogsync::Forward(w, r, deps)) return false;
  } else if (!refuseOnAdditionalTill(deps, w, r, kModifierReplicaKey)) {
    return false;
  }
  // Parsing comes last, so this function has not consumed the body when it hands the request to
  // Forward. Every write handler calls this function before it reads form fields, and a new one
  // must do the same.
  if (!r.ParseForm()) {
    LocalizedError(w, r, 400, "catalog.error.invalid_request");
    return false;
  }
  return true;
}

// A group or option save the store refused: a name against the single-line
// rule in place, anything else as plain text.
void refuseSave(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::string& item_id,
                const Error& err) {
  // An empty key means the error is not about the text of a name. Otherwise the list or panel is
  // redrawn with the message as its notice, under status 400.
  if (std::string_view key = catalogTextErrorKey(err); !key.empty()) {
    return renderModifierMutationResult(w, r, deps, item_id, 400, localizedText(r, key));
  }
  LogAndLocalizedError(w, r, 400, "catalog.error.invalid_request", "catalog", err);
}

// A posted id means update, no id means create. The item id is optional: it selects the panel to
// redraw and, on create, the item that gets the new group.
void saveGroup(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitModifierWrite(w, r, deps, true)) return;
  const Context& ctx = r.context();
  std::string id = formValue(r, "id"), name = formValue(r, "name"), item_id = formValue(r, "itemId");
  if (name.empty()) return http::PlainError(w, "name required", 400);
  int min_select = intOr(formValue(r, "minSelect"), 0);
  int sort_order = intOr(formValue(r, "sortOrder"), 0);
  int max_select = intOr(formValue(r, "maxSelect"), 1);
  // A maximum of 0 or less becomes 1, so 0 cannot stand for "no limit". A required group likewise
  // needs a minimum of at least 1: required with an empty minSelect and a maxSelect of "0" is
  // saved as minimum 1, maximum 1.
  if (max_select <= 0) max_select = 1;
  bool required = formValue(r, "required") == "1";
  if (required && min_select <= 0) min_select = 1;
  // Checked after the defaults are filled in and before the branch on id, so the cap holds for
  // updates and new groups alike.
  if (min_select > catalog::kMaxModifierSelect || max_select > catalog::kMaxModifierSelect) {
    logging::L().Infof("[catalog] {}", Errorf("min_select/max_select must be <= {}", catalog::kMaxModifierSelect));
    return LocalizedError(w, r, 400, "catalog.error.invalid_request");
  }
  catalog::ModifierRepo repo;
  // Captures everything by reference, which works because it is only called before this handler
  // returns.
  auto refused = [&](const Error& err) { refuseSave(w, r, deps, item_id, err); };
  if (!id.empty()) {
    // The validated save refuses an id no group has instead of saving nothing.
    catalog::ModifierGroupSave save{.ID = id,
                                    .Name = name,
                                    .Required = required,
                                    .MinSelect = min_select,
                                    .MaxSelect = max_select,
                                    .SortOrder = sort_order,
                                    .Active = cardActiveFlag(r)};
    if (auto st = repo.SaveGroup(ctx, *deps.Db, save); !st) return refused(st.error());
    return renderModifierMutationResult(w, r, deps, item_id, 200, "");
  }
  // The id is made here rather than by the store because the same value is needed again to link
  // the group to the item.
  auto new_id = db::NewUUID();
  if (!new_id) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog", new_id.error());
  auto created = repo.CreateGroup(ctx, *deps.Db, *new_id, name, required, min_select, max_select, sort_order);
  if (!created) return refused(created.error());
  // A new group posted with an item goes behind that item's existing groups. Without an item it
  // starts with no links and therefore counts as unassigned.
  if (!item_id.empty()) {
    auto next = repo.NextGroupSortOrderForItem(ctx, *deps.Db, item_id);
    if (!next) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog", next.error());
    if (auto st = repo.LinkGroupToItem(ctx, *deps.Db, item_id, *new_id, *next); !st) return refused(st.error());
  }
  renderModifierMutationResult(w, r, deps, item_id, 200, "");
}

void saveOption(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitModifierWrite(w, r, deps, true)) return;
  const Context& ctx = r.context();
  std::string group_id = formValue(r, "groupId"), id = formValue(r, "id"), name = formValue(r, "name"),
              item_id = formValue(r, "itemId");
  // The group id is demanded for updates too, although only CreateOption receives it; UpdateOption
  // finds the option by its own id.
  if (group_id.empty() || name.empty()) return http::PlainError(w, "groupId and name required", 400);
  int64_t delta = 0;
  // An empty price means no change in price and is stored as 0, on update as well. Typed text is
  // in major units: "1.50" in a currency with two decimals becomes 150.
  if (std::string typed = formValue(r, "priceDeltaMajor"); !typed.empty()) {
    auto minor = l10n::ParseMoneyMajor(typed, l10n::ActiveCurrency().Decimals);
    // The sale multiplies the change by quantities: keep it to what the whole-group save allows.
    if (!minor || *minor > catalog::kMaxModifierPriceDelta) return http::PlainError(w, "invalid priceDeltaMajor", 400);
    delta = *minor;
  }
  int sort_order = intOr(formValue(r, "sortOrder"), 0);
  catalog::ModifierRepo repo;
  auto refused = [&](const Error& err) { refuseSave(w, r, deps, item_id, err); };
  if (!id.empty()) {
    if (auto st = repo.UpdateOption(ctx, *deps.Db, id, name, delta, sort_order, cardActiveFlag(r)); !st) {
      return refused(st.error());
    }
    return renderModifierMutationResult(w, r, deps, item_id, 200, "");
  }
  // A new option is created without an active flag; cardActiveFlag is read only when an existing
  // one is updated.
  auto new_id = db::NewUUID();
  if (!new_id) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog", new_id.error());
  if (auto created = repo.CreateOption(ctx, *deps.Db, *new_id, group_id, name, delta, sort_order); !created) {
    return refused(created.error());
  }
  renderModifierMutationResult(w, r, deps, item_id, 200, "");
}

void attach(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitModifierWrite(w, r, deps, true)) return;
  const Context& ctx = r.context();
  std::string item_id = formValue(r, "itemId");
  std::vector<std::string> wanted;
  if (const auto* all = r.form().All("groupId")) {
    // Ids are trimmed, blanks dropped and repeats removed, keeping the order sent: " a ", "a", ""
    // and "b" give a, b. The size comparison at the end relies on this, since a repeated id would
    // otherwise look like a group that could not be attached.
    for (const auto& v : *all) {
      std::string id(TrimSpace(v));
      if (!id.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
    }
  }
  if (item_id.empty())
    return renderModifierMutationResult(w, r, deps, "", 400, localizedText(r, "modifiers.pick_item"));
  if (wanted.empty()) {
    return renderModifierMutationResult(w, r, deps, item_id, 400, localizedText(r, "catalog.error.invalid_request"));
  }
  catalog::ModifierRepo repo;
  // The ids are checked against what can be attached now, not when the picker was drawn. If a, b
  // and c are wanted and b has been linked meanwhile, a and c are kept.
  auto attachable = repo.ListAttachableModifierGroups(ctx, *deps.Db, item_id);
  if (!attachable) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog", attachable.error());
  std::vector<std::string> kept;
  for (const auto& id : wanted) {
    if (std::any_of(attachable->begin(), attachable->end(), [&](const auto& g) { return g.ID == id; })) {
      kept.push_back(id);
    }
  }
  // A stale picker: the group was switched off, deleted or linked meanwhile.
  if (kept.empty()) {
    return renderModifierMutationResult(w, r, deps, item_id, 409, localizedText(r, "catalog.error.invalid_request"));
  }
  for (const auto& id : kept) {
    // Asked again for each group because the link just made has taken a position; one value
    // fetched before the loop would give all the new groups the same sort order.
    auto next = repo.NextGroupSortOrderForItem(ctx, *deps.Db, item_id);
    if (!next) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog", next.error());
    if (auto st = repo.LinkGroupToItem(ctx, *deps.Db, item_id, id, *next); !st) {
      return LogAndLocalizedError(w, r, 400, "catalog.error.invalid_request", "catalog", st.error());
    }
  }
  // A partial success still answers 200, so the change is announced and the panel redrawn, and the
  // notice tells the manager that some of the chosen groups were left out.
  std::string notice = kept.size() < wanted.size() ? localizedText(r, "catalog.error.invalid_request") : "";
  renderModifierMutationResult(w, r, deps, item_id, 200, notice);
}

void detach(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitModifierWrite(w, r, deps, true)) return;
  std::string item_id = formValue(r, "itemId"), group_id = formValue(r, "groupId");
  // A link is identified by the pair, so both ids are required before the database is touched.
  if (item_id.empty() || group_id.empty()) return http::PlainError(w, "itemId and groupId required", 400);
  if (auto st = catalog::ModifierRepo().UnlinkGroupFromItem(r.context(), *deps.Db, item_id, group_id); !st) {
    return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog", st.error());
  }
  renderModifierMutationResult(w, r, deps, item_id, 200, "");
}

// Serves the attach and detach routes, with link choosing the direction. Only attaching needs a
// sort order, which places the group after those the category already has.
void linkCategory(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool link) {
  if (!admitModifierWrite(w, r, deps, true)) return;
  const Context& ctx = r.context();
  std::string group_id = formValue(r, "groupId"), category_id = formValue(r, "categoryId");
  if (group_id.empty() || category_id.empty()) return http::PlainError(w, "groupId and categoryId required", 400);
  catalog::ModifierRepo repo;
  Status st = Ok();
  if (link) {
    auto next = repo.NextGroupSortOrderForCategory(ctx, *deps.Db, category_id);
    // A failure to get the sort order is folded into the same Status, so one error branch below
    // covers all the calls. The explicit Status(...) gives both sides of the conditional one type.
    st = next ? repo.LinkGroupToCategory(ctx, *deps.Db, category_id, group_id, *next) : Status(Fail(next.error()));
  } else {
    st = repo.UnlinkGroupFromCategory(ctx, *deps.Db, category_id, group_id);
  }
  if (!st) {
    return LogAndLocalizedError(w, r, 400, "catalog.error.invalid_request",
                                link ? "catalog attach-category" : "catalog detach-category", st.error());
  }
  // No item is involved, so the id is empty. The list comes back when the request's HX-Target is
  // "modifiers-list"; with another target the item panel is drawn for an empty id.
  renderModifierMutationResult(w, r, deps, "", 200, "");
}

void deleteGroup(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitModifierWrite(w, r, deps, true)) return;
  std::string group_id = formValue(r, "groupId");
  if (group_id.empty()) return http::PlainError(w, "groupId required", 400);
  // Links are not looked at here: a group still in use is passed to DeleteGroup just like an
  // unused one.
  if (auto st = catalog::ModifierRepo().DeleteGroup(r.context(), *deps.Db, group_id); !st) {
    return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog delete-group", st.error());
  }
  renderModifierMutationResult(w, r, deps, "", 200, "");
}

// Deletes in bulk only if the number of unassigned groups still equals the posted expectedCount;
// otherwise it answers 409 with a redrawn list and deletes nothing. These deletes are not
// forwarded, so an additional till is refused.
void deleteUnassigned(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitModifierWrite(w, r, deps, false)) return;
  const Context& ctx = r.context();
  auto stale = [&] {
    renderModifierMutationResult(w, r, deps, "", 409, localizedText(r, "modifiers.delete_unassigned_stale"));
  };
  std::string typed = formValue(r, "expectedCount");
  int64_t expected = 0;
  // Parsed here instead of with intOr, whose fallback would pass for a real count: bad input read
  // as 0 would match whenever there are no unassigned groups. Input that does not parse is treated
  // as stale.
  auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), expected);
  if (typed.empty() || ec != std::errc() || end != typed.data() + typed.size()) return stale();
  // The count and the delete share one transaction, so a group created
  // between them cannot be deleted unseen.
  bool matched = false;
  auto st = db::InTx(ctx, *deps.Db, [&](db::Querier& tx) -> Status {
    catalog::ModifierRepo repo;
    auto count = repo.CountUnassignedGroups(ctx, tx);
    if (!count) return Fail(count.error());
    // A different count is not a database error, so the transaction ends normally without deleting
    // and matched stays false. With 3 expected and 4 found, the caller gets the 409.
    if (*count != expected) return Ok();
    matched = true;
    auto deleted = repo.DeleteUnassignedGroups(ctx, tx);
    if (!deleted) return Fail(deleted.error());
    return Ok();
  });
  // The status has to be tested before matched, which is already true when the delete itself
  // fails.
  if (!st) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog delete-unassigned", st.error());
  if (!matched) return stale();
  renderModifierMutationResult(w, r, deps, "", 200, "");
}

// Serves opt-out and opt-in, which differ only in the repository call and the log label. Like the
// bulk delete, these writes are refused on an additional till rather than forwarded.
void optToggle(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool opt_out) {
  if (!admitModifierWrite(w, r, deps, false)) return;
  std::string item_id = formValue(r, "itemId"), group_id = formValue(r, "groupId");
  if (item_id.empty() || group_id.empty()) return http::PlainError(w, "itemId and groupId required", 400);
  catalog::ModifierRepo repo;
  auto st = opt_out ? repo.OptOutItemFromGroup(r.context(), *deps.Db, item_id, group_id)
                    : repo.OptInItemToGroup(r.context(), *deps.Db, item_id, group_id);
  if (!st) {
    return LogAndLocalizedError(w, r, 500, "modifiers.error.server", opt_out ? "catalog opt-out" : "catalog opt-in",
                                st.error());
  }
  renderModifierMutationResult(w, r, deps, item_id, 200, "");
}

}  // namespace

// Redraws the whole list and sets no status of its own, so a caller may set one first, as
// renderModifierMutationResult does for refusals.
void renderModifiersList(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view notice) {
  auto data = modifierCardsData(r.context(), deps);
  if (!data) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog", data.error());
  (*data)["Notice"] = tmpl::Value(std::string(notice));
  writeFragment(w, r, "modifiers_list", *data);
}

void renderItemModifierGroupsPanel(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                   const std::string& item_id, std::string_view notice) {
  const Context& ctx = r.context();
  catalog::ModifierRepo repo;
  // The item's own groups are essential, so a failure here ends the request. The attachable and
  // inherited lists are extras: if either fails, a warning is logged and the panel is drawn with
  // that list empty.
  auto direct = repo.ListAllGroupsForItem(ctx, *deps.Db, item_id);
  if (!direct) return LogAndLocalizedError(w, r, 500, "modifiers.error.server", "catalog", direct.error());
  auto attachable = repo.ListAttachableModifierGroups(ctx, *deps.Db, item_id);
  if (!attachable) {
    logging::L().Warnf("[catalog] attachable modifier groups for item {}: {}", item_id, attachable.error());
    // Replaces the error with an empty list, so the dereferences further down are valid; inherited
    // is treated the same way.
    attachable = std::vector<catalog::ModifierGroup>{};
  }
  auto inherited = repo.ListInheritedGroupsForItem(ctx, *deps.Db, item_id);
  if (!inherited) {
    logging::L().Warnf("[catalog] inherited modifier groups for item {}: {}", item_id, inherited.error());
    inherited = std::vector<catalog::ModifierGroup>{};
  }
  // A group linked both directly and through a category is listed once, as direct. With direct
  // groups a and b and inherited groups b and c, only c remains inherited.
  std::erase_if(*inherited, [&](const auto& g) {
    return std::any_of(direct->begin(), direct->end(), [&](const auto& d) { return d.ID == g.ID; });
  });
  const int decimals = l10n::ActiveCurrency().Decimals;
  // Links may be null, in which case the main till is not reported as unreachable.
  bool unreachable = deps.Links && deps.Links->MainTillUnreachable(ctx);
  tmpl::Map data{{"ItemID", tmpl::Value(item_id)},
                 {"ModifierGroups", modifierGroupsValue(*direct, decimals)},
                 {"AttachableGroups", modifierGroupsValue(*attachable, decimals)},
                 {"InheritedGroups", modifierGroupsValue(*inherited, decimals)},
                 {"Target", tmpl::Value(std::string("item-modifiers-list"))},
                 {"SyncUnreachable", tmpl::Value(unreachable)},
                 {"Notice", tmpl::Value(std::string(notice))}};
  writeFragment(w, r, "modifier_groups_item_panel", data);
}

// Common ending of the modifier writes. It answers with the redrawn list or item panel, so the
// screen shows the stored state after a refusal as well as after a success.
void renderModifierMutationResult(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                  const std::string& item_id, int status, std::string_view notice) {
  if (status == 200) {
    // htmx fires this event in the browser when the response arrives, letting other parts of the
    // page refresh. It is sent only on success, as a refusal has nothing to announce. No status is
    // written here, so a failed render can still answer 500.
    w.header().Set("HX-Trigger", "modifiers-changed");
  } else {
    // The content type goes in before WriteHeader because headers set after the status is written
    // come too late.
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
  }
  // htmx sends the id of the element to be swapped in HX-Target, which shows whether the request
  // came for the modifiers list. A missing or different target gets the item panel.
  if (TrimSpace(r.header().Get("HX-Target")) == "modifiers-list") return renderModifiersList(w, r, deps, notice);
  renderItemModifierGroupsPanel(w, r, deps, item_id, notice);
}

// The routes only demand a signed-in user; the catalogue manager's right is checked inside each
// handler, so a new handler needs its own check. The lambdas keep references to router and deps,
// and both must outlive the registered routes.
void registerModifiers(auth::Router& router, const Deps& deps) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  router.Handle("/modifiers", [&router, &deps](http::ResponseWriter& w, http::Request& r) {
    modifiersPage(router, w, r, deps);
  }, auth::kSignedInRoute);
  router.Handle("GET /api/catalog/modifier-groups-panel", bind(itemPanel), auth::kSignedInRoute);
  router.Handle("GET /api/catalog/item-picker", bind(itemPicker), auth::kSignedInRoute);
  router.Handle("GET /ui/modifiers/group-items", bind(groupItems), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/modifier-group", bind(saveGroup), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/modifier-option", bind(saveOption), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/modifier-group/attach", bind(attach), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/modifier-group/detach", bind(detach), auth::kSignedInRoute);
  // Written as a lambda because the handler takes an extra flag, which bind does not supply.
  router.Handle("POST /api/catalog/modifier-group/attach-category",
                [&deps](http::ResponseWriter& w, http::Request& r) { linkCategory(w, r, deps, true); },
                auth::kSignedInRoute);
  router.Handle("POST /api/catalog/modifier-group/detach-category",
                [&deps](http::ResponseWriter& w, http::Request& r) { linkCategory(w, r, deps, false); },
                auth::kSignedInRoute);
  router.Handle("POST /api/catalog/modifier-group/delete", bind(deleteGroup), auth::kSignedInRoute);
  // Registered without a method, so other methods reach the handler too and admitModifierWrite
  // answers them with 405.
  router.Handle("/api/catalog/modifier-group/delete-unassigned", bind(deleteUnassigned), auth::kSignedInRoute);
  router.Handle("/api/catalog/modifier-group/opt-out",
                [&deps](http::ResponseWriter& w, http::Request& r) { optToggle(w, r, deps, true); },
                auth::kSignedInRoute);
  router.Handle("/api/catalog/modifier-group/opt-in",
                [&deps](http::ResponseWriter& w, http::Request& r) { optToggle(w, r, deps, false); },
                auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens
