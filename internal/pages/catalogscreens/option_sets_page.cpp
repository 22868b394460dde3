// The option-sets screen, its list fragment and its writes.
#include "internal/pages/form_values.h"
#include "internal/pages/catalogscreens/option_sets_page.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/catalogscreens/catalog_page.h"

#include <fmt/format.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/option_sets.h"
#include "internal/db/db.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "internal/logging/logger.h"
#include "internal/pages/catalogscreens/catalog_guards.h"
#include "internal/pages/catalogscreens/catalog_variants.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/items_page.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/shell_page.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {

namespace {

// Serves the option-sets screen and the writes posted from it and from the item editor. A write
// first passes admitSetWrite, then calls the option-set repository, and is answered with a freshly
// read list fragment or, when an item's panel asked, with that item's variants panel. Edits of a
// single value share one path: the whole value list is read, a small step changes a copy, and the
// list is stored back as a whole. Refusals from the store are turned into messages, shown on the
// set's card where there is one to show them on. Nothing is kept between requests.
const std::string kOptionSetsPageFile = "ui/pages/option_sets.html";
// The message that admitSetWrite hands to the guard for a till that follows another one.
constexpr std::string_view kOptionSetReplicaKey = "catalog.error.item_replica_use_primary";
// Shared by the cards and by the in-use refusal, so both cut the item names at the same point and
// report the same remainder.
constexpr size_t kShownItems = 20;

std::string locale(http::Request& r) { return l10n::RequestLocale(r); }

// The first 20 names joined, then "and N more" for the rest.
std::string namesWithMore(http::Request& r, const std::vector<catalog::AssignedItem>& items) {
  std::string out;
  // The separator is put in front of each name but the first, so none trails at the end.
  for (size_t i = 0; i < items.size() && i < kShownItems; ++i) out += (i ? ", " : "") + items[i].Name;
  // With 23 items this adds "3 more"; with exactly 20 nothing is added.
  if (items.size() > kShownItems) {
    out += " " + l10n::Tf(locale(r), "catalog.option_sets.used_by_more", static_cast<int64_t>(items.size() - kShownItems));
  }
  return out;
}

// Turns the stored sets into the values the template reads. The full page and the list fragment
// both use it, so a key renamed here must be renamed in the template they share.
Result<tmpl::List> optionSetCards(const Context& ctx, const Deps& deps, std::string_view loc) {
  auto sets = catalog::OptionSetRepo().ListOptionSetsWithItems(ctx, *deps.Db);
  if (!sets) return Fail(sets.error());
  tmpl::List cards;
  for (const auto& s : *sets) {
    tmpl::List values, shown;
    for (const auto& v : s.Values) {
      values.push_back(tmpl::Map{{"ID", tmpl::Value(v.ID)}, {"Value", tmpl::Value(v.Value)},
                                 {"SortOrder", tmpl::Value(v.SortOrder)}});
    }
    // Only the first 20 items are handed to the template, while ItemCount below still gives the
    // full number.
    for (size_t i = 0; i < s.Items.size() && i < kShownItems; ++i) {
      shown.push_back(tmpl::Map{{"ID", tmpl::Value(s.Items[i].ID)}, {"Name", tmpl::Value(s.Items[i].Name)},
                                {"IsActive", tmpl::Value(s.Items[i].IsActive)}});
    }
    // The sizes are unsigned, so the comparison has to come before the subtraction: with 5 items,
    // 5 - 20 would wrap to a huge number. 23 items give 3.
    int64_t more = s.Items.size() > kShownItems ? static_cast<int64_t>(s.Items.size() - kShownItems) : 0;
    // LastValueIndex is cast to a signed number before 1 is taken off, so a set without values
    // gives -1 and matches no index. The values list is moved in, so it must not be used after
    // this.
    cards.push_back(tmpl::Map{{"ID", tmpl::Value(s.ID)},
                              {"Name", tmpl::Value(s.Name)},
                              {"IsActive", tmpl::Value(s.IsActive)},
                              {"Values", tmpl::Value(std::move(values))},
                              {"ItemCount", tmpl::Value(static_cast<int64_t>(s.Items.size()))},
                              {"ShownItems", tmpl::Value(std::move(shown))},
                              {"MoreItems", tmpl::Value(more)},
                              {"MoreText", tmpl::Value(more ? l10n::Tf(loc, "catalog.option_sets.used_by_more", more)
                                                            : std::string())},
                              {"LastValueIndex", tmpl::Value(static_cast<int64_t>(s.Values.size()) - 1)}});
  }
  return cards;
}

// The list fragment, with a refusal on one card or (no set id) above them.
void renderList(http::ResponseWriter& w, http::Request& r, const Deps& deps, int status, std::string_view set_id,
                std::string_view message) {
  // Read again on each call, after any write, so the fragment shows what is stored now and not
  // what the form sent. A failed read answers 500 even if the write before it went through.
  auto cards = optionSetCards(r.context(), deps, locale(r));
  if (!cards) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", cards.error());
  tmpl::Map data{{"Sets", tmpl::Value(std::move(*cards))},
                 {"ErrorSetID", tmpl::Value(std::string(set_id))},
                 {"ErrorMsg", tmpl::Value(std::string(message))},
                 {"MaxValueLen", tmpl::Value(static_cast<int64_t>(catalog::kMaxOptionSetValueChars))}};
  // The fragment is rendered into a string first. A template failure can then still become a 500,
  // because neither the status nor any of the body has been sent yet.
  auto html = renderPartialText(w, r, kOptionSetsPageFile, "option_sets_list", tmpl::Value(std::move(data)));
  if (!html) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", html.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Headers have to be set before this call. For 200 it is left out, since the first write sends
  // that status by itself.
  if (status != 200) w.WriteHeader(status);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

// For messages without numbers in them; a message that carries a limit or a count is formatted by
// the caller and goes to renderList directly.
void renderListKey(http::ResponseWriter& w, http::Request& r, const Deps& deps, int status, std::string_view set_id,
                   std::string_view key) {
  renderList(w, r, deps, status, set_id, l10n::T(locale(r), key).str());
}

// A store refusal of rename, active, delete or a value edit, as the list.
void refuseSetChange(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::string& set_id,
                     const Error& err) {
  // Comes first because it writes its own answer when it recognises the error; going on after that
  // would answer twice.
  if (answerIfNoSpace(w, r, err, "catalog")) return;
  const std::string loc = locale(r);
  // An empty key means the error is not about the text itself, and the checks below take over.
  if (std::string_view key = catalogTextErrorKey(err); !key.empty()) return renderListKey(w, r, deps, 400, set_id, key);
  // The set id is passed as empty here: a missing set has no card to carry the message, so it goes
  // above the list.
  if (Is(err, catalog::ErrOptionSetNotFound)) return renderListKey(w, r, deps, 404, "", "catalog.option_sets.not_found");
  if (Is(err, catalog::ErrOptionSetNameInUse)) return renderListKey(w, r, deps, 400, set_id, "catalog.option_sets.exists");
  if (Is(err, catalog::ErrOptionSetValueExists)) {
    return renderListKey(w, r, deps, 400, set_id, "catalog.option_sets.value_exists");
  }
  if (Is(err, catalog::ErrOptionSetValueInvalid)) {
    return renderList(w, r, deps, 400, set_id,
                      l10n::Tf(loc, "catalog.option_sets.value_invalid",
                                static_cast<int64_t>(catalog::kMaxOptionSetValueChars)));
  }
  if (Is(err, catalog::ErrTooManyOptionSetValues)) {
    return renderList(w, r, deps, 400, set_id,
                      l10n::Tf(loc, "catalog.option_sets.too_many_values",
                                static_cast<int64_t>(catalog::kMaxOptionSetValues)));
  }
  // The set is in use, so the refusal names the items that hold it. They need a read of their own,
  // because the error itself brings no list.
  if (Is(err, catalog::ErrOptionSetApplied)) {
    auto items = catalog::OptionSetRepo().ItemsUsingOptionSet(r.context(), *deps.Db, set_id);
    // If that read fails, the count stays 0 and the names stay empty. The failure is logged and
    // the conflict is still answered with 409.
    int64_t count = 0;
    std::string names;
    if (items) {
      count = static_cast<int64_t>(items->size());
      names = namesWithMore(r, *items);
    } else {
      logging::L().Warnf("catalog: option set {} in-use list: {}", set_id, items.error());
    }
    return renderList(w, r, deps, 409, set_id, l10n::Tf(loc, "catalog.option_sets.in_use_refused", count, names));
  }
  // An error none of the checks knows is logged with the set id, while the operator sees just the
  // general message.
  logging::L().Warnf("catalog: option set {} mutation refused: {}", set_id, err);
  renderListKey(w, r, deps, 400, set_id, "catalog.error.invalid_request");
}

// A refusal of create or add-value, as plain text.
void optionSetAwareError(http::ResponseWriter& w, http::Request& r, const Error& err) {
  const std::string loc = locale(r);
  // The same text check as for the list, but answered as a plain line.
  if (std::string_view key = catalogTextErrorKey(err); !key.empty()) return LocalizedError(w, r, 400, key);
  // A name already taken and a value already present share one message here, unlike in
  // refuseSetChange, which tells them apart.
  if (Is(err, catalog::ErrOptionSetNameInUse) || Is(err, catalog::ErrOptionSetValueExists)) {
    return LocalizedError(w, r, 400, "catalog.option_sets.exists");
  }
  // A single add checks the limits of the whole list too; say which.
  if (Is(err, catalog::ErrTooManyOptionSetValues)) {
    return http::PlainError(
        w, l10n::Tf(loc, "catalog.option_sets.too_many_values", static_cast<int64_t>(catalog::kMaxOptionSetValues)),
        400);
  }
  if (Is(err, catalog::ErrOptionSetValueInvalid)) {
    return http::PlainError(
        w, l10n::Tf(loc, "catalog.option_sets.value_invalid", static_cast<int64_t>(catalog::kMaxOptionSetValueChars)),
        400);
  }
  // The last resort for an unknown error: the cause goes to the log and the general message to the
  // operator.
  LogAndLocalizedError(w, r, 400, "catalog.error.invalid_request", "catalog", err);
}

void optionSetsPage(const auth::Router& router, http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // The guard has already answered when it returns false, so the handler must simply stop.
  if (!requireCatalogManagerPage(deps, w, r)) return;
  std::string loc = l10n::ResolveLocale(w, r);
  auto cards = optionSetCards(r.context(), deps, loc);
  if (!cards) return render::RenderError(w, r, 500, "catalog.error.server", cards.error());
  // Decides three things below: which template block is drawn, what InItemsShell tells the
  // template, and whether the navigation rail is sent along.
  bool fragment = render::IsFragmentSwap(w, r);
  // Carries the same set and error keys as renderList, since the page draws the same template
  // file. The error fields are empty because a plain visit has no refusal to show.
  tmpl::Map data{{"title", tmpl::Value(l10n::T(loc, "items.option_sets.name").str())},
                 {"menuItems", menuItemsValue(deps)},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"Sets", tmpl::Value(std::move(*cards))},
                 {"InItemsShell", tmpl::Value(fragment)},
                 {"ErrorSetID", tmpl::Value(std::string())},
                 {"ErrorMsg", tmpl::Value(std::string())},
                 {"MaxValueLen", tmpl::Value(static_cast<int64_t>(catalog::kMaxOptionSetValueChars))}};
  // Has to be set before the render call below, which starts the answer.
  w.header().Set("Cache-Control", "no-store");
  auto shared = render::sharedTemplates();
  // The page's file goes in second, after the first shared template and before the rest. Taking
  // front() and begin() + 1 requires the shared list to hold at least one file.
  std::vector<std::string> files{shared.front(), kOptionSetsPageFile};
  files.insert(files.end(), shared.begin() + 1, shared.end());
  // The variable bears the name of the namespace, yet the qualified names in its initialiser still
  // find the namespace, because a name before the double colon is looked up as a namespace or type
  // only. After this line a plain render means the variable.
  auto render = render::RenderWith(files, render::withTranslateMode(render::FuncsFor(loc), &r));
  render(fragment ? "content" : "base", tmpl::Value(std::move(data)))(w, r);
  // Written after the content, as an extra piece of the same answer, and for a fragment swap only.
  if (fragment) itemsnav::WriteRailOOB(w, r, "/catalog/option-sets", itemsnav::Sections(router, deps, loc));
}

// The right, then the main till, then the form: true when the handler goes on.
bool admitSetWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // The right is checked before anything else, so a user without it learns nothing about the
  // till's role or the form.
  if (!requireCatalogManager(deps, w, r)) return false;
  // Despite its name, a true result means the write may go on; on false the refusal has been sent.
  if (!refuseOnAdditionalTill(deps, w, r, kOptionSetReplicaKey)) return false;
  // Parsing has to succeed before the handlers read their fields from the form.
  if (!r.ParseForm()) {
    LocalizedError(w, r, 400, "catalog.error.invalid_request");
    return false;
  }
  return true;
}

// Create and add-value answer alike: the list, or the item's variants panel
// when the item editor asked.
void answerSetWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins,
                    const std::string& panel, const Result<std::string>& id) {
  if (!id) {
    // A bad name or value is shown inside the list when the screen asked. With a panel the same
    // key is answered as plain text further down, because the list would be the wrong fragment for
    // the item editor.
    if (std::string_view key = catalogTextErrorKey(id.error()); !key.empty() && panel.empty()) {
      return renderListKey(w, r, deps, 400, "", key);
    }
    return optionSetAwareError(w, r, id.error());
  }
  // Here panel holds the id of the item whose editor sent the form, and it selects the answer as
  // well as the item drawn.
  if (!panel.empty()) return renderVariantsPanel(w, r, deps, plugins, panel, false);
  renderList(w, r, deps, 200, "", "");
}

// Creates an empty-handed set from a name alone; values follow through addValue. Without a name
// the store is not called.
void createSet(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitSetWrite(w, r, deps)) return;
  std::string name = formValue(r, "name");
  if (name.empty()) return http::PlainError(w, "name required", 400);
  // The create call is an argument, so the write is finished before answerSetWrite begins and that
  // function only has to translate the outcome.
  answerSetWrite(w, r, deps, plugins, formValue(r, "panelItem"),
                 catalog::OptionSetRepo().CreateOptionSet(r.context(), *deps.Db, name));
}

void addValue(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitSetWrite(w, r, deps)) return;
  std::string set_id = formValue(r, "optionSetId"), value = formValue(r, "value");
  // Both fields are checked together before the store is touched, and one missing field is enough
  // to refuse.
  if (set_id.empty() || value.empty()) return http::PlainError(w, "optionSetId and value required", 400);
  answerSetWrite(w, r, deps, plugins, formValue(r, "panelItem"),
                 catalog::OptionSetRepo().AddOptionSetValue(r.context(), *deps.Db, set_id, value));
}

// The common first steps of the set's own edits: the set id, or false.
bool setID(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string& out) {
  if (!admitSetWrite(w, r, deps)) return false;
  // The output is written only after the request was admitted, and callers use it only when the
  // function returns true.
  out = formValue(r, "optionSetId");
  if (out.empty()) {
    http::PlainError(w, "optionSetId required", 400);
    return false;
  }
  return true;
}

void renameSet(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string id;
  if (!setID(w, r, deps, id)) return;
  std::string name = formValue(r, "name");
  // The set is known at this point, so the message can appear on its card; a missing set id has no
  // card and is answered as plain text in setID.
  if (name.empty()) return renderListKey(w, r, deps, 400, id, "catalog.option_sets.name_required");
  if (auto st = catalog::OptionSetRepo().RenameOptionSet(r.context(), *deps.Db, id, name); !st) {
    return refuseSetChange(w, r, deps, id, st.error());
  }
  renderList(w, r, deps, 200, "", "");
}

void setOptionSetActive(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string id;
  if (!setID(w, r, deps, id)) return;
  // The toggle sends exactly "0" or "1"; anything else is not a choice it made.
  std::string typed(r.form().Get("isActive"));
  if (typed != "0" && typed != "1") return renderListKey(w, r, deps, 400, id, "catalog.error.invalid_request");
  // After the check above, anything but "1" can only be "0". Just the id and the flag are filled
  // in; the other fields keep the defaults of the struct.
  catalog::OptionSetSave save{.ID = id, .Active = typed == "1"};
  if (auto st = catalog::OptionSetRepo().SaveOptionSet(r.context(), *deps.Db, save); !st) {
    return refuseSetChange(w, r, deps, id, st.error());
  }
  renderList(w, r, deps, 200, "", "");
}

void deleteSet(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string id;
  if (!setID(w, r, deps, id)) return;
  // A set that is gone already is no failure: the list shows it gone.
  if (auto st = catalog::OptionSetRepo().DeleteOptionSetIfUnused(r.context(), *deps.Db, id); !st) {
    // A set still used by items ends up here and is answered with 409 and the names of those
    // items.
    return refuseSetChange(w, r, deps, id, st.error());
  }
  renderList(w, r, deps, 200, "", "");
}

using ValueList = std::vector<catalog::OptionSetValueInput>;
// The new list and whether it changed; nothing for an edit that makes no sense.
using EditStep = std::function<std::optional<std::pair<ValueList, bool>>(ValueList, size_t at, http::Request&)>;

// The shared frame for changing, moving and removing one value. The step receives a copy of the
// list and the position of the value and says what the new list is; reading, storing and answering
// stay here. The read and the replacement are two separate repository calls.
void editValue(http::ResponseWriter& w, http::Request& r, const Deps& deps, const EditStep& step) {
  std::string id;
  if (!setID(w, r, deps, id)) return;
  catalog::OptionSetRepo repo;
  auto set = repo.GetOptionSet(r.context(), *deps.Db, id);
  if (!set) return refuseSetChange(w, r, deps, id, set.error());
  ValueList list;
  // Ids travel with the texts, so a value keeps its identity when it is renamed or moved. The sort
  // number is not copied: the position in the list stands for the order.
  for (const auto& v : set->Values) list.push_back({.ID = v.ID, .Value = v.Value});
  std::string value_id = formValue(r, "valueId");
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.ID == value_id; });
  // A value no longer in the set, for example removed on another screen, is a 404 shown on the
  // set's card.
  if (at == list.end()) return renderListKey(w, r, deps, 404, id, "catalog.option_sets.not_found");
  // The list is copied into the step, so the position is handed over as an index; an iterator
  // would point into the wrong list.
  auto edited = step(list, static_cast<size_t>(at - list.begin()), r);
  // No result means the request itself made no sense, and nothing is stored.
  if (!edited) return renderListKey(w, r, deps, 400, id, "catalog.error.invalid_request");
  // An unchanged list skips the write but is still answered with 200 and a fresh list, so the
  // screen sees no difference.
  if (edited->second) {
    if (auto st = repo.ReplaceOptionSetValues(r.context(), *deps.Db, id, edited->first); !st) {
      return refuseSetChange(w, r, deps, id, st.error());
    }
  }
  renderList(w, r, deps, 200, "", "");
}

void updateValue(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  editValue(w, r, deps, [](ValueList list, size_t at, http::Request& req) -> std::optional<std::pair<ValueList, bool>> {
    std::string text = formValue(req, "value");
    // Compared before the text is moved into the list, as afterwards there would be nothing left
    // to compare. Saving the same text again therefore writes nothing.
    bool changed = list[at].Value != text;
    list[at].Value = std::move(text);
    return std::pair{std::move(list), changed};
  });
}

void moveValue(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  editValue(w, r, deps, [](ValueList list, size_t at, http::Request& req) -> std::optional<std::pair<ValueList, bool>> {
    std::string direction(req.form().Get("direction"));
    if (direction == "up") {
      // Moving the first value up is a quiet no-change, not a refusal. The check also protects the
      // unsigned at - 1 below from wrapping.
      if (at == 0) return std::pair{std::move(list), false};
      // A value swaps with its neighbour: in S, M, L, moving L up from position 2 gives S, L, M.
      std::swap(list[at], list[at - 1]);
      return std::pair{std::move(list), true};
    }
    if (direction == "down") {
      // Written as at + 1 so that no subtraction from the unsigned size is needed. In a list of 3,
      // position 2 is the last and stays where it is.
      if (at + 1 >= list.size()) return std::pair{std::move(list), false};
      std::swap(list[at], list[at + 1]);
      return std::pair{std::move(list), true};
    }
    // Any other direction, an empty one included, becomes a 400 in editValue.
    return std::nullopt;
  });
}

void removeValue(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  editValue(w, r, deps, [](ValueList list, size_t at, http::Request&) -> std::optional<std::pair<ValueList, bool>> {
    // The position is valid because editValue found the value in this very list. Removing the last
    // remaining value passes an empty list on to the store.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    return std::pair{std::move(list), true};
  });
}

void applySets(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitSetWrite(w, r, deps)) return;
  std::string item = formValue(r, "panelItem");
  // Without an item there is neither something to apply the sets to nor a panel to answer with.
  if (item.empty()) return http::PlainError(w, "panelItem required", 400);
  std::vector<std::string> ids;
  // The field is missing altogether when no box is ticked. The pointer is then null, the id list
  // stays empty, and the call below is still made with it.
  if (const auto* all = r.form().All("optionSetIds")) {
    for (const auto& v : *all) {
      // Ids are trimmed and blank ones dropped, so " a " and "" leave just "a". Order and repeated
      // ids are passed on as sent.
      if (std::string id(TrimSpace(v)); !id.empty()) ids.push_back(std::move(id));
    }
  }
  // The whole choice goes to the store in one call, and a refusal is answered with the general
  // message and no panel.
  if (auto st = catalog::OptionSetRepo().ApplyOptionSetsToItem(r.context(), *deps.Db, item, ids); !st) {
    return LogAndLocalizedError(w, r, 400, "catalog.error.invalid_request", "catalog", st.error());
  }
  renderVariantsPanel(w, r, deps, plugins, item, false);
}

void generateVariants(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitSetWrite(w, r, deps)) return;
  std::string item = formValue(r, "panelItem");
  if (item.empty()) return http::PlainError(w, "panelItem required", 400);
  auto created = catalog::OptionSetRepo().GenerateVariants(r.context(), *deps.Db, item);
  if (!created) {
    const Error& err = created.error();
    // An item without option sets is not treated as a request error: the panel is drawn again with
    // a flag that lets it explain why nothing was generated.
    if (Is(err, catalog::ErrNoOptionSetsApplied)) {
      return renderVariantsPanel(w, r, deps, plugins, item, false, {{"GenerateNoSets", tmpl::Value(true)}});
    }
    // The typed error carries the numbers, so the panel can state how many variants would be new,
    // how many there would be in total and what the maximum is.
    if (const auto* d = As<catalog::TooManyVariantsError>(err)) {
      tmpl::Map too_many{{"New", tmpl::Value(d->New)}, {"Total", tmpl::Value(d->Total)}, {"Max", tmpl::Value(d->Max)}};
      return renderVariantsPanel(w, r, deps, plugins, item, false,
                                 {{"GenerateTooMany", tmpl::Value(std::move(too_many))}});
    }
    // What remains goes to the SKU-aware answer, since generating variants creates items that need
    // SKUs of their own.
    return skuAwareError(w, r, 400, err);
  }
  // The flag and the count are separate values, so a run that created 0 variants can still be told
  // apart from a panel that was merely opened.
  renderVariantsPanel(w, r, deps, plugins, item, true,
                      {{"Generated", tmpl::Value(true)}, {"GeneratedCount", tmpl::Value(*created)}});
}

}  // namespace

void registerOptionSets(auth::Router& router, const Deps& deps, const PluginServices& plugins) {
  // Two binders for two handler shapes: the plain one for writes that answer with the list alone,
  // and bindP for handlers that may draw the variants panel and so need the plugin services.
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  auto bindP = [&deps, &plugins](auto h) { return bindDeps(deps, plugins, h); };
  // The lambda holds references to the router and the deps, so both have to outlive the registered
  // route. The page needs the router itself to build the navigation sections.
  router.Handle("GET /catalog/option-sets", [&router, &deps](http::ResponseWriter& w, http::Request& r) {
    optionSetsPage(router, w, r, deps);
  }, auth::kSignedInRoute);
  // The route option asks for a signed-in user; the finer catalogue right is checked inside the
  // handlers, through admitSetWrite. A new write added here has to call it too.
  router.Handle("POST /api/catalog/option-set", bindP(createSet), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/option-set-value", bindP(addValue), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/option-set/rename", bind(renameSet), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/option-set/active", bind(setOptionSetActive), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/option-set/delete", bind(deleteSet), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/option-set-value/update", bind(updateValue), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/option-set-value/move", bind(moveValue), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/option-set-value/remove", bind(removeValue), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/item/option-sets", bindP(applySets), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/item/generate-variants", bindP(generateVariants), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens
