/*
 * Turns a checked document into the strings and flags that templates draw for one locale. Prepare
 * walks the components in order and fills the fields each type uses, with Resolver supplying
 * texts, numbers and table cells. Its paging entries hold page numbers but no links until
 * LinkPaging or LinkPagingPanel adds them, and Refill then can put posted input over the prepared
 * values. Chats carry a signed history, made by the same functions whether they come from a
 * document or from InterimChat, so that the next post can be opened again.
 */
#include <algorithm>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/percent.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/translate.h"
#include "internal/money/amount_bound.h"
#include "internal/pluginview/view.h"

namespace cv::pluginview {

namespace {

// A literal text is used as it stands; otherwise its key is looked up for the locale. The locale
// is a view, so its string must outlive the Resolver.
struct Resolver {
  std::string_view locale;
  std::string operator()(const Text& t) const { return t.has_literal ? t.literal : l10n::T(locale, t.key).str(); }
  std::string number(int64_t n) const { return l10n::FormatDecimal(std::to_string(n), locale); }
  std::string cell(const Cell& c) const {
    if (c.kind == "text") return c.text;
    if (c.kind == "money") return l10n::FormatMoneyIn(c.money.minor, c.money.currency, locale);
    if (c.kind == "number") return l10n::FormatDecimal(c.number, locale);
    return {};
  }
};

// Reads the width from the PNG header, where bytes 16 to 19 hold it with the highest byte first:
// 0, 0, 1, 44 give 256 + 44 = 300. Input too short or without the PNG mark gives 0.
int pngWidth(const std::string& png) {
  if (png.size() <= 23 || png.compare(1, 3, "PNG") != 0) return 0;
  // The cast to unsigned char keeps bytes above 127 from turning negative and spoiling the other
  // bits.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
  return static_cast<int>(b(16) << 24 | b(17) << 16 | b(18) << 8 | b(19));
}

// A value is used just when its type suits the kind of field; otherwise the field stays empty or
// unticked.
ViewField prepareField(const Field& f, const Resolver& T) {
  ViewField out{.name = f.name, .label = T(f.label), .kind = f.kind, .required = f.required};
  const Value& v = f.value;
  if ((f.kind == "text" || f.kind == "number" || f.kind == "select") && v.kind == Value::String) {
    out.value = v.text;
  } else if (f.kind == "money" && v.kind == Value::Integer) {
    if (auto minor = money::ParseAmountMinor(f.name, v.text)) {
      out.value = l10n::FormatMajorPlain(*minor, l10n::ActiveCurrency().Decimals);
    }
  } else if (f.kind == "toggle" && v.kind == Value::Bool) {
    out.checked = v.flag;
  }
  // Must follow the lines that set out.value, as the selected option is found by comparing with
  // it. Without a stored value, an option whose own value is empty is the one selected.
  for (const Option& o : f.options) out.options.push_back({o.value, T(o.label), o.value == out.value});
  return out;
}

// The tools of a turn are shown but not put in the history, which holds roles and texts alone.
ViewChat prepareChat(const Component& c, const Resolver& T) {
  ViewChat chat;
  chat.action = c.action;
  chat.placeholder = c.placeholder ? T(*c.placeholder) : l10n::T(T.locale, "plugin.chat.placeholder").str();
  std::vector<HistoryTurn> history;
  for (const ChatTurn& turn : c.turns) {
    ViewTurn vt{turn.role, turn.text.literal, {}};
    for (const Text& tool : turn.tools) vt.tools.push_back(T(tool));
    chat.turns.push_back(std::move(vt));
    history.push_back({turn.role, turn.text.literal});
  }
  // EncodeHistory drops the oldest turns beyond its limits, so a long chat can show more turns
  // than it posts back.
  chat.history = SignHistory(EncodeHistory(history));
  return chat;
}

// Works out the paging links of each paged component. The fixed parameters appear in every link
// and take the place of posted ones with the same name.
void link(View& v, const std::string& route, const FormValues& params, const std::map<std::string, std::string>& fixed,
          const std::string& target) {
  constexpr size_t kMaxParams = 20;
  for (size_t i = 0; i < v.components.size(); ++i) {
    auto& p = v.components[i].paging;
    if (!p) continue;
    // Cleared first, so linking a view a second time leaves no link from the first.
    p->prev_url.clear();
    p->next_url.clear();
    p->target = target;
    // i counts all components, not just the paged ones, which keeps the ids within one panel
    // distinct: the third component of panel p gets p-pos2.
    p->pos_id = target.empty() ? "" : target + "-pos" + std::to_string(i);
    // The page number and the fixed value would need the same parameter name, so this component
    // gets no links.
    if (fixed.contains(p->param)) continue;
    auto to = [&](int64_t n) {
      std::map<std::string, std::string> q;
      for (const auto& [k, vals] : params) {
        if (k.empty() || k[0] == '_' || k == p->param || fixed.contains(k)) continue;
        // Leaves room for the page number and the fixed parameters: with one fixed, 20 - 1 - 1 =
        // 18 others are carried, and the link has at most 20.
        if (q.size() >= kMaxParams - 1 - fixed.size()) break;
        q[k] = vals.empty() ? "" : vals.front();
      }
      q.insert(fixed.begin(), fixed.end());
      q[p->param] = std::to_string(n);
      std::string out = route;
      char sep = '?';
      for (const auto& [k, val] : q) {
        // The first separator is a question mark, so route must not already have a query. The map
        // sorts the names, so equal parameters give equal links.
        out += sep + PercentEncode(k, kFormComponent) + "=" + PercentEncode(val, kFormComponent);
        sep = '&';
      }
      return out;
    };
    if (p->page > 1) p->prev_url = to(p->page - 1);
    if (p->has_next) p->next_url = to(p->page + 1);
  }
}

}  // namespace

// Each component yields one ViewComponent at the same position. Fields that its type does not use
// keep their defaults.
View Prepare(const Document& doc, std::string_view locale) {
  Resolver T{locale};
  View view;
  if (doc.title) view.title = T(*doc.title);
  for (const Component& c : doc.components) {
    ViewComponent vc;
    vc.type = c.type;
    const std::string& t = c.type;
    if (t == "heading" || t == "text" || t == "notice") vc.text = T(c.text);
    if (t == "notice") vc.level = c.level;
    if (t == "list") {
      for (const Text& item : c.items) vc.items.push_back(T(item));
    }
    if (t == "stat_tiles") {
      for (const Tile& tile : c.tiles) vc.tiles.push_back({T(tile.label), T.cell(tile.value)});
    }
    if (t == "table") {
      for (const Column& col : c.columns) vc.columns.push_back({T(col.label), col.kind});
      for (const auto& row : c.rows) {
        std::vector<ViewCell> cells;
        // The kind comes from the column at the same index, so a row must not have more cells than
        // there are columns.
        for (size_t i = 0; i < row.size(); ++i) cells.push_back({T.cell(row[i]), c.columns[i].kind});
        vc.rows.push_back(std::move(cells));
      }
      if (c.paging) {
        auto p = std::make_shared<ViewPaging>();
        p->param = c.paging->ParamName();
        p->page = c.paging->page;
        // With a known page count the next page follows from it: page 3 of 5 has one, page 5 of 5
        // has none. Otherwise the document's own flag decides, and an absent flag means no next
        // page.
        if (c.paging->pages) {
          p->pages = *c.paging->pages;
          p->has_next = p->page < p->pages;
          p->text = l10n::Tf(locale, "plugin.view.page_n_of", T.number(p->page), T.number(p->pages));
        } else {
          p->has_next = c.paging->has_next.value_or(false);
          p->text = l10n::Tf(locale, "plugin.view.page_n", T.number(p->page));
        }
        vc.paging = std::move(p);
      }
    }
    if (t == "empty_state") {
      vc.title = T(c.title);
      if (c.body) vc.text = T(*c.body);
      if (c.empty_action) {
        vc.action = c.empty_action->action;
        vc.label = T(c.empty_action->label);
      }
    }
    if (t == "button") {
      vc.action = c.action;
      vc.label = c.label ? T(*c.label) : "";
      vc.style = c.style.empty() ? "primary" : c.style;
    }
    if (t == "form") {
      vc.action = c.action;
      vc.submit = T(c.submit);
      for (const Field& f : c.fields) {
        vc.fields.push_back(prepareField(f, T));
        // One file field is enough, as browsers send file contents only with a multipart form.
        vc.multipart = vc.multipart || f.kind == "file";
      }
    }
    if (t == "chat") vc.chat = std::make_shared<ViewChat>(prepareChat(c, T));
    if (t == "qr") {
      vc.qr = "data:image/png;base64," + Base64Encode(c.png);
      vc.qr_size = pngWidth(c.png);
      vc.alt = l10n::T(locale, "plugin.view.qr_alt").str();
      if (c.label) vc.label = T(*c.label);
    }
    if (t == "wizard_step") {
      for (size_t i = 0; i < c.items.size(); ++i) {
        // Steps count from 1, like c.current: with three items and current 2 the states are done,
        // current and upcoming.
        int64_t n = static_cast<int64_t>(i) + 1;
        vc.steps.push_back({T(c.items[i]), n < c.current ? "done" : n == c.current ? "current" : "upcoming"});
      }
      vc.text = l10n::Tf(locale, "plugin.view.wizard_step_of", T.number(c.current),
                         T.number(static_cast<int64_t>(c.items.size())));
    }
    if (t == "confirm") vc.proposal = c.proposal;
    if (t == "suggestions") vc.suggestions = PrepareSuggestions(c, locale);
    if (t == "item_list") {
      vc.item_ids = c.item_ids;
      vc.missing = c.missing;
    }
    view.components.push_back(std::move(vc));
  }
  return view;
}

std::vector<ViewSuggestion> PrepareSuggestions(const Component& c, std::string_view locale) {
  Resolver T{locale};
  std::vector<ViewSuggestion> out;
  for (const Suggestion& s : c.suggestions) {
    ViewSuggestion v{.label = T(s.label), .detail = s.detail ? T(*s.detail) : "", .thumbnail = s.thumbnail.value_or("")};
    if (s.add_to_basket) {
      v.sku = s.sku;
      v.qty = suggestionQty(s.qty).value_or(1);
    }
    if (s.apply_fields) {
      // Creates the map even when there are no entries, so an empty set of fields still differs
      // from a suggestion that applies none.
      v.fields.emplace();
      for (const auto& [name, val] : *s.apply_fields) {
        // The price takes the integer arm of the variant, in minor units; other fields keep their
        // text.
        if (name == "price") {
          (*v.fields)[name] = minorUnits(val).value_or(0);
        } else {
          (*v.fields)[name] = val.text;
        }
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

void View::Refill(const std::string& action, const FormValues& posted) {
  // Without this a page drawn with no post would have its toggles cleared below, since a missing
  // toggle reads as unticked.
  if (posted.empty()) return;
  auto first = [&](const std::string& name) -> const std::string* {
    auto it = posted.find(name);
    return it == posted.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  for (ViewComponent& c : components) {
    if (c.type == "chat" && c.chat && c.chat->action == action) {
      if (const std::string* q = first("question")) c.chat->question = *q;
    }
    if (c.type != "form" || c.action != action) continue;
    for (ViewField& f : c.fields) {
      const std::string* v = first(f.name);
      if (f.kind == "text" || f.kind == "number" || f.kind == "money") {
        // The text goes back as typed, without formatting, so an amount that could not be read is
        // still there to correct.
        if (v) f.value = *v;
      } else if (f.kind == "select") {
        // A posted value that is not among the options is ignored, and the prepared selection
        // stays.
        bool known = v && std::any_of(f.options.begin(), f.options.end(), [&](auto& o) { return o.value == *v; });
        if (known) {
          f.value = *v;
          for (ViewOption& o : f.options) o.selected = o.value == *v;
        }
      } else if (f.kind == "toggle") {
        // An unticked box is not posted, so absence has to clear the tick rather than leave the
        // prepared one.
        f.checked = v && *v == "true";
      }
    }
  }
}

void View::LinkPaging(const std::string& route, const FormValues& params) { link(*this, route, params, {}, ""); }

// Fixing slot makes each link name this panel's slot, whatever slot params holds.
void View::LinkPagingPanel(const std::string& route, const FormValues& params, const std::string& slot,
                           const std::string& target) {
  link(*this, route, params, {{"slot", slot}}, target);
}

// Builds a chat from the turns so far and the question just asked, without a document. The history
// is signed only after a failure, when the question also returns to the input. It leaves the
// question out, so sending it again does not put it in the conversation twice.
ViewChat InterimChat(std::string_view locale, const std::string& action, const std::vector<HistoryTurn>& history,
                     const std::string& question, bool failed) {
  ViewChat chat;
  chat.placeholder = l10n::T(locale, "plugin.chat.placeholder").str();
  chat.action = action;
  chat.failed = failed;
  for (const HistoryTurn& t : history) chat.turns.push_back({t.role, t.text, {}});
  // A blank question adds no turn. The lambda takes unsigned char because isspace is undefined for
  // negative values other than EOF.
  bool asked = std::any_of(question.begin(), question.end(), [](unsigned char c) { return !std::isspace(c); });
  if (asked) chat.turns.push_back({"user", question, {}});
  if (failed) {
    chat.question = question;
    chat.history = SignHistory(EncodeHistory(history));
  }
  return chat;
}

}  // namespace cv::pluginview
