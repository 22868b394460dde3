// Reading and checking a plug-in's view answer. The JSON is read into a tree
// whose member names are folded to lower case (of twins differing in case the
// later stays, as the manifest reader does) and whose non-integer numbers keep
// the text they were written with; the records are then read strictly from it.

#include "internal/pluginview/document.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/money/amount_bound.h"
#include "internal/pluginview/json_tree.h"
#include "internal/plugins/manifest/blob_names.h"
#include "internal/plugins/manifest/event_names.h"
#include "internal/qrpng/qrpng.h"

namespace cv::pluginview {

using json = nlohmann::json;

namespace {

// The four patterns here are function-local statics, so each regex is compiled once, on first use,
// and its initialisation is thread-safe. This one takes 1 to 64 characters and the first may not
// be an underscore.
const std::regex& namePattern() {
  static const std::regex re("^[a-z0-9][a-z0-9_]{0,63}$");
  return re;
}
const std::regex& decimalPattern() {
  // At most 18 integer digits, so the integer part fits an int64_t, whose largest value has 19.
  // "-12.5" and "007" match; ".5", "1." and "1e3" do not.
  static const std::regex re("^-?[0-9]{1,18}(\\.[0-9]{1,9})?$");
  return re;
}
const std::regex& itemIDPattern() {
  static const std::regex re("^[A-Za-z0-9_.-]{1,64}$");
  return re;
}
const std::regex& proposalPattern() {
  static const std::regex re("^[0-9a-f]{32}$");
  return re;
}
bool upperCurrency(std::string_view c) {
  // Tests the shape only: "usd" and "EURO" fail, while "ZZZ" passes and is left to the
  // known-currency check in Validator::cell.
  return c.size() == 3 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

std::string q(std::string_view s) { return Quote(s); }

bool knownSeam(std::string_view seam) { return seam == kSeamSellIdentify || seam == kSeamItemForm; }

// The value as a plain integer (no fraction, no exponent), when it is one.
std::optional<int64_t> plainInteger(const Value& v) {
  // The kind test comes first, so the JSON string "12" is refused while the number 12 gives 12.
  // ValidDecimal caps the length at 18 digits, which keeps stoll within range; a 19-digit number
  // is refused even where an int64_t could hold it.
  if (v.kind != Value::Integer || !ValidDecimal(v.text) || v.text.find('.') != std::string::npos) return std::nullopt;
  try {
    return std::stoll(v.text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- strict reading of records -------------------------------------------

Value readValue(const json* v) {
  // Reports no error of its own: it records which JSON type was found and leaves it to the
  // caller's rules to say whether that type fits. An absent member and an explicit null both give
  // the same default Value, so later checks cannot tell them apart.
  Value out;
  if (!v || v->is_null()) return out;
  if (v->is_string()) {
    out.kind = Value::String;
    out.text = v->get<std::string>();
  } else if (v->is_boolean()) {
    out.kind = Value::Bool;
    out.flag = v->get<bool>();
  } else if (v->is_number_integer()) {
    out.kind = Value::Integer;
    // The digits are kept as text because the integer may be unsigned and larger than an int64_t.
    // Such a value has at least 19 digits, so ValidDecimal turns it down later.
    out.text = v->dump();
  } else if (IsRawNumber(*v)) {
    out.kind = Value::Float;
    out.text = RawNumber(*v);
  } else {
    // Arrays and objects end here with no text. The kind itself makes the field checks refuse
    // them, since none of those checks accepts Other.
    out.kind = Value::Other;
  }
  return out;
}

Text readText(Reader& r, const json* v) {
  Text t;
  // The Member calls below dereference v, so they depend on Object having returned true.
  if (!r.Object(v, {"key", "literal"})) return t;
  t.key = r.Str(v, "key");
  if (Member(*v, "literal")) {
    t.literal = r.Str(v, "literal");
    // A separate flag lets an empty literal count as given, whereas an empty key counts as absent.
    // The rule that exactly one of the two is set is enforced by Validator::text.
    t.has_literal = true;
  }
  return t;
}

std::optional<Text> readOptText(Reader& r, const json* v, std::string_view key) {
  const json* m = v ? Member(*v, key) : nullptr;
  // An absent member stays nullopt, which the validator skips. Returning an empty Text here would
  // make the optional member fail as having neither key nor literal.
  if (!m) return std::nullopt;
  return readText(r, m);
}

Money readMoney(Reader& r, const json* v) {
  Money m;
  if (!r.Object(v, {"minor", "currency"})) return m;
  m.minor = r.Int(v, "minor");
  m.currency = r.Str(v, "currency");
  return m;
}

Cell readCell(Reader& r, const json* v) {
  Cell c;
  if (!r.ok()) return c;
  // A null cell keeps an empty kind, which Validator::cell accepts in a column of any kind.
  if (!v || v->is_null()) return c;
  if (v->is_string()) {
    c.kind = "text";
    c.text = v->get<std::string>();
  } else if (v->is_number_integer() || IsRawNumber(*v)) {
    c.kind = "number";
    // The number travels as text, so 1.50 keeps its trailing zero instead of passing through a
    // double. An exponent form such as 1e3 is refused just below.
    c.number = v->is_number_integer() ? v->dump() : RawNumber(*v);
    if (!ValidDecimal(c.number)) {
      r.Failf("number cell {} must be a plain decimal (no exponent, ≤18 integer and ≤9 fraction digits)", c.number);
    }
  } else if (v->is_object()) {
    c.kind = "money";
    // A second Reader collects the errors of the money object, so that they can be passed on to
    // the outer one with the "money cell" prefix.
    Reader inner;
    c.money = readMoney(inner, v);
    if (!inner.ok()) r.Failf("money cell: {}", inner.err);
  } else {
    r.Failf("cell {} is not a string, number, money object or null", DumpTree(*v));
  }
  return c;
}

std::vector<Text> readTexts(Reader& r, const json* v, std::string_view key) {
  std::vector<Text> out;
  for (const json* e : r.Array(v, key)) out.push_back(readText(r, e));
  return out;
}

Paging readPaging(Reader& r, const json* v) {
  Paging p;
  if (!r.Object(v, {"page", "pages", "has_next", "param"})) return p;
  p.page = r.Int(v, "page");
  // pages and has_next are read only if present, leaving their optionals empty otherwise.
  // Validator::paging relies on that to see which of the two was given.
  if (Member(*v, "pages")) p.pages = r.Int(v, "pages");
  if (Member(*v, "has_next")) p.has_next = r.Bool(v, "has_next");
  if (Member(*v, "param")) p.param = r.Str(v, "param");
  return p;
}

Field readField(Reader& r, const json* v) {
  Field f;
  if (!r.Object(v, {"name", "label", "kind", "required", "options", "value"})) return f;
  f.name = r.Str(v, "name");
  if (const json* l = Member(*v, "label")) f.label = readText(r, l);
  f.kind = r.Str(v, "kind");
  f.required = r.Bool(v, "required");
  for (const json* o : r.Array(v, "options")) {
    Option opt;
    if (r.Object(o, {"value", "label"})) {
      opt.value = r.Str(o, "value");
      if (const json* l = Member(*o, "label")) opt.label = readText(r, l);
    }
    // The option is stored even if Object refused it, so positions in the vector match those in
    // the JSON array and the index in an error message points at the right entry.
    f.options.push_back(std::move(opt));
  }
  f.value = readValue(Member(*v, "value"));
  return f;
}

Text memberText(Reader& r, const json* v, std::string_view key) {
  // An absent member yields an empty Text, which Validator::text rejects. This is how required
  // texts are enforced, in contrast to readOptText.
  const json* m = Member(*v, key);
  return m ? readText(r, m) : Text{};
}

Suggestion readSuggestion(Reader& r, const json* v) {
  Suggestion s;
  if (!r.Object(v, {"label", "detail", "thumbnail", "effect"})) return s;
  s.label = memberText(r, v, "label");
  s.detail = readOptText(r, v, "detail");
  if (Member(*v, "thumbnail")) s.thumbnail = r.Str(v, "thumbnail");
  const json* e = Member(*v, "effect");
  // Without an effect neither add_to_basket nor apply_fields is set, and the validator then
  // reports that exactly one is needed.
  if (!e || !r.Object(e, {"add_to_basket", "apply_fields"})) return s;
  if (const json* a = Member(*e, "add_to_basket"); a && r.Object(a, {"sku", "qty"})) {
    s.add_to_basket = true;
    s.sku = r.Str(a, "sku");
    // The quantity stays a raw Value because leaving it out is legal; suggestionQty supplies the
    // default of 1 and checks the range.
    s.qty = readValue(Member(*a, "qty"));
  }
  if (const json* f = Member(*e, "apply_fields")) {
    if (!f->is_object()) {
      r.Failf("apply_fields must be an object");
    } else {
      std::map<std::string, Value> fields;
      for (auto it = f->begin(); it != f->end(); ++it) fields[it.key()] = readValue(&it.value());
      // The optional is engaged even for an empty object, so {} is seen as an apply_fields effect
      // and fails with "must set at least one field", not as a suggestion without an effect.
      s.apply_fields = std::move(fields);
    }
  }
  return s;
}

// The members of each kind besides "type".
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& kinds() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> k = {
      {"heading", {"text"}},
      {"text", {"text"}},
      {"notice", {"level", "text"}},
      {"stat_tiles", {"tiles"}},
      {"table", {"columns", "rows", "paging"}},
      {"list", {"items"}},
      {"empty_state", {"title", "body", "action"}},
      {"button", {"action", "label", "style"}},
      {"form", {"action", "submit", "fields"}},
      {"suggestions", {"items"}},
      {"qr", {"data", "label"}},
      {"wizard_step", {"steps", "current"}},
      {"confirm", {"proposal"}},
      {"item_list", {"items", "missing"}},
      {"chat", {"turns", "action", "placeholder"}},
  };
  return k;
}

Result<Component> decodeComponent(const json& raw) {
  Component c;
  // Anything that is not an object, or whose type is not a string, leaves c.type empty. No kind
  // has an empty name, so it ends in the unknown-type error.
  const json* type = raw.is_object() ? Member(raw, "type") : nullptr;
  if (type && type->is_string()) c.type = type->get<std::string>();
  const std::vector<std::string_view>* members = nullptr;
  for (const auto& [name, m] : kinds()) {
    // The pointer refers into the static table, so it stays valid after the loop.
    if (name == c.type) members = &m;
  }
  if (!members) return Fail(Errorf("unknown component type {}", q(c.type)));
  // A copy is needed because "type" has to be an accepted member too, and the shared table must
  // stay unchanged.
  std::vector<std::string_view> keys = *members;
  keys.push_back("type");
  Reader r;
  const json* v = &raw;
  // The return value is not used; a refusal shows up in r.ok() on the next line, and nothing more
  // is read then.
  r.Object(v, keys);
  if (r.ok()) {
    const std::string& t = c.type;
    if (t == "heading" || t == "text" || t == "notice") c.text = memberText(r, v, "text");
    if (t == "notice") c.level = r.Str(v, "level");
    if (t == "list") c.items = readTexts(r, v, "items");
    if (t == "stat_tiles") {
      for (const json* e : r.Array(v, "tiles")) {
        Tile tile;
        if (r.Object(e, {"label", "value"})) {
          tile.label = memberText(r, e, "label");
          tile.value = readCell(r, Member(*e, "value"));
        }
        c.tiles.push_back(std::move(tile));
      }
    }
    if (t == "table") {
      for (const json* e : r.Array(v, "columns")) {
        Column col;
        if (r.Object(e, {"label", "kind"})) {
          col.label = memberText(r, e, "label");
          col.kind = r.Str(e, "kind");
        }
        c.columns.push_back(std::move(col));
      }
      for (const json* row : r.Array(v, "rows")) {
        std::vector<Cell> cells;
        if (row && !row->is_array()) r.Failf("rows: a row must be an array");
        // A row for which no pointer is given becomes one with zero cells. The validator's width
        // check then refuses it, as a table must have at least one column.
        if (row && row->is_array()) {
          for (const json& cell : *row) cells.push_back(readCell(r, &cell));
        }
        c.rows.push_back(std::move(cells));
      }
      if (const json* p = Member(*v, "paging")) c.paging = readPaging(r, p);
    }
    if (t == "empty_state") {
      c.title = memberText(r, v, "title");
      c.body = readOptText(r, v, "body");
      if (const json* a = Member(*v, "action"); a && r.Object(a, {"action", "label"})) {
        // Braced initialisation evaluates left to right, so the action is read before the label,
        // and an error in the action is met first.
        c.empty_action = ActionRef{r.Str(a, "action"), memberText(r, a, "label")};
      }
    }
    if (t == "button" || t == "form" || t == "chat") c.action = r.Str(v, "action");
    if (t == "button") {
      c.label = memberText(r, v, "label");
      c.style = r.Str(v, "style");
    }
    if (t == "form") {
      c.submit = memberText(r, v, "submit");
      for (const json* e : r.Array(v, "fields")) c.fields.push_back(readField(r, e));
    }
    if (t == "qr") {
      c.data = r.Str(v, "data");
      c.label = readOptText(r, v, "label");
    }
    if (t == "wizard_step") {
      // The steps share the items vector with the list component, so the meaning of c.items
      // depends on c.type.
      c.items = readTexts(r, v, "steps");
      c.current = r.Int(v, "current");
    }
    if (t == "confirm") c.proposal = r.Str(v, "proposal");
    if (t == "suggestions") {
      for (const json* e : r.Array(v, "items")) c.suggestions.push_back(readSuggestion(r, e));
    }
    if (t == "item_list") {
      for (const json* e : r.Array(v, "items")) {
        if (e && !e->is_string()) r.Failf("items: an item id must be a string");
        if (e && e->is_string()) c.item_ids.push_back(e->get<std::string>());
      }
      c.missing = r.Int(v, "missing");
    }
    if (t == "chat") {
      for (const json* e : r.Array(v, "turns")) {
        ChatTurn turn;
        if (r.Object(e, {"role", "text", "tools"})) {
          turn.role = r.Str(e, "role");
          turn.text = memberText(r, e, "text");
          turn.tools = readTexts(r, e, "tools");
        }
        c.turns.push_back(std::move(turn));
      }
      c.placeholder = readOptText(r, v, "placeholder");
    }
  }
  // The reader's error is prefixed with the type here and with the position by buildDocument,
  // which gives messages of the form "components[2]: table: ...".
  if (!r.ok()) return Fail(Errorf("{}: {}", c.type, r.err));
  return c;
}

// ---- checks ---------------------------------------------------------------

class Validator {
 public:
  explicit Validator(const Context& ctx) : ctx_(ctx) {}
  std::string failure;

  template <class... A>
  void fail(fmt::format_string<A...> f, A&&... a) {
    // Only the first failure is kept. Checks generally carry on after it, so later calls are
    // harmless and the order of the checks decides which message the plug-in gets. The void return
    // is what allows "return fail(...)" in the methods below.
    if (failure.empty()) failure = fmt::format(f, std::forward<A>(a)...);
  }

  void text(const std::string& path, const Text& t) {
    bool key = !t.key.empty();
    // Equal flags mean both or neither were given. With a key and a literal this is true == true,
    // with an empty Text it is false == false, and both are refused.
    if (key == t.has_literal) return fail("{} must have exactly one of key or literal", path);
    // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
    if (t.has_literal && t.literal.size() > kMaxTextBytes) return fail("{} exceeds {} bytes", path, kMaxTextBytes);
    if (key && !ctx_.own_keys.contains(t.key)) {
      fail("{} key {} is not in this plugin's own locale bundle", path, q(t.key));
    }
  }
  void name(const std::string& path, std::string_view what, const std::string& v) {
    // The doubled braces are fmt escapes; the message shows {0,63}.
    if (!ValidFieldName(v)) fail("{} {} {} must match [a-z0-9][a-z0-9_]{{0,63}}", path, what, q(v));
  }
  void cell(const std::string& path, std::string_view column_kind, const Cell& c) {
    // A null cell fits anywhere, so it is let through before the column kind is compared.
    if (c.kind.empty()) return;
    if (c.kind == "text" && c.text.size() > kMaxTextBytes) return fail("{} exceeds {} bytes", path, kMaxTextBytes);
    if (c.kind == "money") {
      if (!upperCurrency(c.money.currency)) {
        return fail("{} currency {} must be an ISO-4217 code (three upper-case letters)", path, q(c.money.currency));
      }
      if (!l10n::IsKnownCurrency(c.money.currency)) {
        return fail("{} currency {} is not one the till knows", path, q(c.money.currency));
      }
    }
    // An empty column_kind means there is no column to match: stat tiles pass "" and may hold a
    // text, a number or money.
    if (!column_kind.empty() && column_kind != c.kind) {
      fail("{} is a {} cell in a {} column (kind mismatch)", path, c.kind, column_kind);
    }
  }
  void paging(const std::string& path, const Paging& p) {
    constexpr int64_t kMaxPage = 1000000;
    if (p.page < 1 || p.page > kMaxPage) return fail("{} page {} must be 1..{}", path, p.page, kMaxPage);
    // Two equal has_value results mean both or neither were given. The tests below can then assume
    // exactly one.
    if (p.pages.has_value() == p.has_next.has_value()) return fail("{} must give exactly one of pages or has_next", path);
    // The last page may not lie before the current one: page 3 with pages 2 fails, page 3 with
    // pages 3 passes.
    if (p.pages && (*p.pages < p.page || *p.pages > kMaxPage)) {
      return fail("{} pages {} must be at least page ({}) and at most {}", path, *p.pages, p.page, kMaxPage);
    }
    std::string param = p.ParamName();
    name(path, "param", param);
    // insert reports false for a name already in the set. The set belongs to the validator, so the
    // clash is found between tables anywhere in the document.
    if (!params_.insert(param).second) fail("{} param {} is used by two tables; give each its own", path, q(param));
  }

  void component(const std::string& P, Component& c);

 private:
  void form(const std::string& P, const Component& c);
  void chat(const std::string& P, const Component& c);
  void suggestions(const std::string& P, const Component& c);
  void addToBasket(const std::string& A, const Suggestion& s);
  void applyFields(const std::string& F, const std::map<std::string, Value>& fields);

  const Context& ctx_;
  std::set<std::string> params_;
  int qrs_ = 0, confirms_ = 0, item_lists_ = 0, chats_ = 0;
  bool wizard_ = false;
};

// Takes the component by non-const reference because the qr branch stores the encoded image in it.
// The caller must therefore run this before moving the component into the document.
void Validator::component(const std::string& P, Component& c) {
  const std::string& t = c.type;
  // In a seam only three types may appear, and a refused one still runs through its own branch
  // below. An empty seam means a plug-in page or slot, where suggestions are the type turned away
  // instead.
  if (!ctx_.seam.empty()) {
    if (!knownSeam(ctx_.seam)) {
      fail("{}: unknown seam {}", P, q(ctx_.seam));
    } else if (t != "text" && t != "notice" && t != "suggestions") {
      fail("{}: a {} component is not allowed in the {} seam (text, notice and suggestions only)", P, t, ctx_.seam);
    }
  }
  if (t == "heading" || t == "text") {
    text(P + ".text", c.text);
  } else if (t == "notice") {
    if (c.level != "info" && c.level != "warn" && c.level != "error") {
      fail("{} notice level {} must be info, warn or error", P, q(c.level));
    }
    text(P + ".text", c.text);
  } else if (t == "list") {
    if (c.items.size() > 200) fail("{} has {} items (max {})", P, c.items.size(), 200);
    for (size_t i = 0; i < c.items.size(); ++i) text(fmt::format("{}.items[{}]", P, i), c.items[i]);
  } else if (t == "stat_tiles") {
    if (c.tiles.size() > 24) fail("{} has {} tiles (max {})", P, c.tiles.size(), 24);
    for (size_t i = 0; i < c.tiles.size(); ++i) {
      text(fmt::format("{}.tiles[{}].label", P, i), c.tiles[i].label);
      cell(fmt::format("{}.tiles[{}].value", P, i), "", c.tiles[i].value);
    }
  } else if (t == "table") {
    if (c.columns.empty() || c.columns.size() > 20) fail("{} has {} columns (1..{})", P, c.columns.size(), 20);
    if (c.rows.size() > 500) fail("{} has {} rows (max {})", P, c.rows.size(), 500);
    for (size_t i = 0; i < c.columns.size(); ++i) {
      std::string cp = fmt::format("{}.columns[{}]", P, i);
      const std::string& k = c.columns[i].kind;
      if (k != "text" && k != "number" && k != "money") fail("{} kind {} must be text, number or money", cp, q(k));
      text(cp + ".label", c.columns[i].label);
    }
    for (size_t r = 0; r < c.rows.size(); ++r) {
      if (c.rows[r].size() != c.columns.size()) {
        fail("{}.rows[{}] has {} cells for {} columns", P, r, c.rows[r].size(), c.columns.size());
        // The skip is required: the loop below uses the cell index on c.columns as well, so a row
        // of 4 cells under 3 columns would read past the end.
        continue;
      }
      for (size_t i = 0; i < c.rows[r].size(); ++i) {
        cell(fmt::format("{}.rows[{}][{}]", P, r, i), c.columns[i].kind, c.rows[r][i]);
      }
    }
    if (c.paging) paging(P + ".paging", *c.paging);
  } else if (t == "empty_state") {
    text(P + ".title", c.title);
    if (c.body) text(P + ".body", *c.body);
    if (c.empty_action) {
      name(P + ".action", "action", c.empty_action->action);
      text(P + ".action.label", c.empty_action->label);
    }
  } else if (t == "button") {
    name(P, "action", c.action);
    // label is optional because the qr component shares the field. A button needs one, so an
    // absent label is replaced by an empty Text, which text() rejects.
    text(P + ".label", c.label ? *c.label : Text{});
    // An empty style is accepted and means that none was chosen.
    if (!c.style.empty() && c.style != "primary" && c.style != "secondary" && c.style != "danger") {
      fail("{} style {} must be primary, secondary or danger", P, q(c.style));
    }
  } else if (t == "form") {
    form(P, c);
  } else if (t == "qr") {
    // Counted before the data is checked, so a qr with bad data also uses up one of the eight
    // places.
    ++qrs_;
    bool data_ok = false;
    if (c.data.empty() || c.data.size() > 1024) {
      fail("{} data must be 1..{} bytes", P, 1024);
    } else if (!ValidUTF8(c.data) || c.data.find('\0') != std::string::npos) {
      fail("{} data must be UTF-8 text without NUL", P);
    } else if (qrs_ > 8) {
      fail("{}: a document has at most {} qr components", P, 8);
    } else {
      data_ok = true;
    }
    // Encoding is skipped once anything in the document has failed, since the image would be
    // thrown away with it. Together with the count above this limits the work to eight images per
    // document.
    if (data_ok && failure.empty()) {
      auto png = qrpng::EncodePNGModules(c.data, 4);
      if (png) {
        c.png = std::move(*png);
      } else {
        fail("{} data cannot be encoded as a QR code: {}", P, png.error().message());
      }
    }
    if (c.label) text(P + ".label", *c.label);
  } else if (t == "wizard_step") {
    if (wizard_) return fail("{}: a document has at most one wizard_step", P);
    wizard_ = true;
    // Converted to a signed type so that it can be compared with current, which may be negative in
    // the input.
    int64_t n = static_cast<int64_t>(c.items.size());
    if (n < 2 || n > 12) fail("{} has {} steps ({}..{})", P, n, 2, 12);
    // Steps count from 1: with 4 steps, 1 to 4 are accepted and 0 is not.
    if (c.current < 1 || c.current > n) fail("{} current {} must be a step number, 1..{}", P, c.current, n);
    for (size_t i = 0; i < c.items.size(); ++i) text(fmt::format("{}.steps[{}]", P, i), c.items[i]);
  } else if (t == "confirm") {
    ++confirms_;
    if (!std::regex_match(c.proposal, proposalPattern())) fail("{} proposal must be a proposal id", P);
    if (confirms_ > 3) fail("{}: a document has at most {} confirm components", P, 3);
  } else if (t == "item_list") {
    ++item_lists_;
    if (c.item_ids.empty() || c.item_ids.size() > 50) fail("{} needs 1..{} items", P, 50);
    for (const std::string& id : c.item_ids) {
      if (!std::regex_match(id, itemIDPattern())) {
        fail("{}: an item id must match {}", P, "^[A-Za-z0-9_.-]{1,64}$");
        // One bad id is enough, as later failures would not be recorded anyway.
        break;
      }
    }
    if (c.missing < 0 || c.missing > 15) fail("{} missing must be 0..15", P);
    if (item_lists_ > 3) fail("{}: a document has at most {} item_list components", P, 3);
  } else if (t == "chat") {
    chat(P, c);
  } else if (t == "suggestions") {
    suggestions(P, c);
  }
}

void Validator::suggestions(const std::string& P, const Component& c) {
  // The counterpart of the seam rule in component(): outside a seam the whole component is refused
  // and its items are not looked at.
  if (ctx_.seam.empty()) return fail("{}: suggestions only render in a core seam, not on a plugin page or slot", P);
  if (c.suggestions.empty() || c.suggestions.size() > 20) {
    return fail("{} has {} items (1..{})", P, c.suggestions.size(), 20);
  }
  for (size_t i = 0; i < c.suggestions.size(); ++i) {
    const Suggestion& s = c.suggestions[i];
    const std::string S = fmt::format("{}.items[{}]", P, i);
    text(S + ".label", s.label);
    if (s.detail) text(S + ".detail", *s.detail);
    if (s.thumbnail && !plugins::manifest::ValidBlobName(*s.thumbnail)) {
      fail("{}.thumbnail must be the name of one of your blobs ([a-z0-9._-], 1–128 characters)", S);
    }
    // Equal values mean that both effects or neither were given. After this test, the else branch
    // can dereference apply_fields.
    if (s.add_to_basket == s.apply_fields.has_value()) {
      fail("{}.effect must have exactly one of add_to_basket or apply_fields", S);
    } else if (s.add_to_basket) {
      // Each effect belongs to one seam: add_to_basket to kSeamSellIdentify and apply_fields to
      // kSeamItemForm. The effect's own members are still checked after a mismatch.
      if (ctx_.seam != kSeamSellIdentify) fail("{}.effect add_to_basket is not allowed in the {} seam", S, ctx_.seam);
      addToBasket(S + ".effect.add_to_basket", s);
    } else {
      if (ctx_.seam != kSeamItemForm) fail("{}.effect apply_fields is not allowed in the {} seam", S, ctx_.seam);
      applyFields(S + ".effect.apply_fields", *s.apply_fields);
    }
  }
}

void Validator::addToBasket(const std::string& A, const Suggestion& s) {
  if (s.sku.empty()) {
    fail("{} sku must not be empty", A);
  } else if (s.sku.size() > 128) {
    fail("{} sku exceeds {} bytes", A, 128);
  } else if (hasControl(s.sku)) {
    // hasControl also answers true for malformed UTF-8, so such a sku is refused with this
    // message.
    fail("{} sku must not contain control characters", A);
  } else if (TrimSpace(s.sku) != s.sku) {
    fail("{} sku must not have leading or trailing space", A);
  }
  // A quantity that was left out passes, because suggestionQty turns it into 1.
  if (!suggestionQty(s.qty)) fail("{} qty must be an integer 1..{}", A, 999);
}

void Validator::applyFields(const std::string& F, const std::map<std::string, Value>& fields) {
  static constexpr std::string_view kAllowed[] = {"name", "sku", "barcode", "category", "price"};
  if (fields.empty()) return fail("{} must set at least one field", F);
  // The map is sorted by name, so with several bad fields the alphabetically first one is
  // reported, whatever their order in the answer.
  for (const auto& [name, v] : fields) {
    if (std::find(std::begin(kAllowed), std::end(kAllowed), name) == std::end(kAllowed)) {
      return fail("{} field {} is not on the item form's allow-list ({})", F, q(name), "name, sku, barcode, category, price");
    }
    if (name == "price") {
      // n stays in scope for the else-if, where it is known to hold a non-negative integer. A null
      // price has no integer and is refused, unlike a null in the other fields.
      if (auto n = plainInteger(v); !n || *n < 0) {
        fail("{}.{} must be a non-negative integer amount in minor units", F, name);
      } else if (auto amount = money::BoundedAmount(fmt::format("{}.{}", F, name), *n); !amount) {
        fail("{}", amount.error().message());
      }
    } else if (v.kind != Value::None && v.kind != Value::String) {
      fail("{}.{} must be a string", F, name);
    } else if (v.text.size() > 4096) {
      fail("{}.{} exceeds {} bytes", F, name, 4096);
    } else if (hasControl(v.text)) {
      fail("{}.{} must not contain control characters", F, name);
    }
  }
}

void Validator::form(const std::string& P, const Component& c) {
  name(P, "action", c.action);
  text(P + ".submit", c.submit);
  if (c.fields.size() > 50) fail("{} has {} fields (max {})", P, c.fields.size(), 50);
  // Local to this call, so two forms in one document may use the same field name.
  std::set<std::string> names;
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const Field& f = c.fields[i];
    std::string fp = fmt::format("{}.fields[{}]", P, i);
    name(fp, "name", f.name);
    if (!names.insert(f.name).second) fail("{} name {} used twice in one form", fp, q(f.name));
    text(fp + ".label", f.label);
    if (!f.options.empty() && f.kind != "select") fail("{} options are only for a select field", fp);
    const Value& v = f.value;
    bool given = v.kind != Value::None;
    // Tells whether the value is a string of acceptable length and records the failure if not. The
    // comma expressions are there because fail() returns nothing while the lambda must yield
    // false.
    auto stringValue = [&]() {
      if (v.kind != Value::String) return fail("{} value must be a string", fp), false;
      if (v.text.size() > kMaxTextBytes) return fail("{}.value exceeds {} bytes", fp, kMaxTextBytes), false;
      return true;
    };
    if (f.kind == "text") {
      if (given) stringValue();
    } else if (f.kind == "number") {
      // A number field carries its value as a string: "12.5" passes, the JSON number 12.5 does
      // not. An empty string is accepted as not filled in. The short-circuit keeps the decimal
      // test from running on a value already refused.
      if (given && stringValue() && !v.text.empty() && !ValidDecimal(v.text)) {
        fail("{} value {} must be a plain decimal string", fp, q(v.text));
      }
    } else if (f.kind == "money") {
      if (!given) continue;
      // Money is the reverse of number: it must be a JSON integer in minor units, so 1250 passes,
      // while "1250" and 12.50 fail. ValidDecimal limits it to 18 digits before the amount is
      // parsed.
      if (v.kind != Value::Integer || !ValidDecimal(v.text)) {
        fail("{} value must be an integer amount in minor units", fp);
      } else if (v.text.starts_with('-')) {
        fail("{} value must not be negative", fp);
      } else if (auto amount = money::ParseAmountMinor(fp + " value", v.text); !amount) {
        fail("{}", amount.error().message());
      }
    } else if (f.kind == "select") {
      if (f.options.empty() || f.options.size() > 100) fail("{} select needs 1..{} options", fp, 100);
      for (size_t j = 0; j < f.options.size(); ++j) {
        std::string op = fmt::format("{}.options[{}]", fp, j);
        if (f.options[j].value.size() > kMaxTextBytes) fail("{}.value exceeds {} bytes", op, kMaxTextBytes);
        text(op + ".label", f.options[j].label);
      }
      if (given && stringValue()) {
        // The comparison is exact, including case, and an empty string passes only if some option
        // has an empty value.
        bool found = std::any_of(f.options.begin(), f.options.end(), [&](const Option& o) { return o.value == v.text; });
        if (!found) fail("{} value {} is not one of its options", fp, q(v.text));
      }
    } else if (f.kind == "toggle") {
      if (given && v.kind != Value::Bool) fail("{} value must be true or false", fp);
    } else if (f.kind == "secret") {
      // Even an empty string counts as given here; only an absent or null value passes.
      if (given) fail("{} is a secret field: its value is never sent to the page", fp);
    } else if (f.kind == "file") {
      // The upload setting is tested first, so a page without it gets that message even when a
      // value was sent as well.
      if (!ctx_.uploads) {
        fail("{} is a file field, but this page entry declares no config.upload_max_mb", fp);
      } else if (given) {
        fail("{} is a file field: it takes no value", fp);
      }
    } else {
      fail("{} kind {} must be text, number, money, select, toggle, secret or file", fp, q(f.kind));
    }
  }
}

void Validator::chat(const std::string& P, const Component& c) {
  // Counts first, so the second chat in a document gets 2 and is refused without looking at its
  // turns.
  if (++chats_ > 1) return fail("{}: a document has at most one chat", P);
  name(P, "action", c.action);
  if (c.placeholder) text(P + ".placeholder", *c.placeholder);
  if (c.turns.size() > 10) fail("{} has {} turns (max {})", P, c.turns.size(), 10);
  size_t total = 0;
  for (size_t i = 0; i < c.turns.size(); ++i) {
    const ChatTurn& turn = c.turns[i];
    std::string tp = fmt::format("{}.turns[{}]", P, i);
    if (turn.role != "user" && turn.role != "assistant") fail("{} role {} must be user or assistant", tp, q(turn.role));
    // text() would accept a locale key, so turns have their own test. The continue leaves the rest
    // of this turn unchecked and out of the total, which is harmless because the failure already
    // dooms the document.
    if (!turn.text.has_literal || !turn.text.key.empty()) {
      fail("{}.text must be a literal (a turn is not a locale key)", tp);
      continue;
    }
    if (turn.text.literal.size() > kMaxTextBytes) fail("{}.text exceeds {} bytes", tp, kMaxTextBytes);
    if (!turn.tools.empty() && turn.role != "assistant") fail("{}: tools are only for an assistant turn", tp);
    if (turn.tools.size() > 8) fail("{} has {} tools (max {})", tp, turn.tools.size(), 8);
    for (size_t j = 0; j < turn.tools.size(); ++j) text(fmt::format("{}.tools[{}]", tp, j), turn.tools[j]);
    total += turn.text.literal.size();
  }
  // A limit on the sum, on top of the one for each turn: ten turns of 900 bytes make 9000 and
  // exceed it. Tool texts are not counted.
  if (total > 8192) fail("{} turn text is {} bytes in all (max {})", P, total, 8192);
}

// Works with two kinds of error. A component that cannot be decoded ends the loop at once, while a
// broken rule is only noted in the validator and returned at the end. A decoding error in
// components[5] therefore hides a rule broken in components[1].
Result<Document> buildDocument(const json& raw, const Context& ctx) {
  Reader r;
  const json* v = &raw;
  Document doc;
  const json* comps = nullptr;
  if (r.Object(v, {"version", "title", "components"})) {
    doc.version = r.Int(v, "version");
    doc.title = readOptText(r, v, "title");
    comps = Member(*v, "components");
    if (comps && !comps->is_array()) r.Failf("components must be an array");
  }
  if (!r.ok()) return Fail(Errorf("answer json: {}", r.err));
  if (doc.version != 1) return Fail(Errorf("document version {} is not supported (want {})", doc.version, 1));
  // An answer without components counts as an empty document and is accepted.
  size_t n = comps ? comps->size() : 0;
  // Checked before the loop, so an oversized list is refused without decoding any of it.
  if (n > kMaxComponents) return Fail(Errorf("document has {} components (max {})", n, kMaxComponents));
  Validator val(ctx);
  if (doc.title) val.text("title", *doc.title);
  for (size_t i = 0; i < n; ++i) {
    auto c = decodeComponent((*comps)[i]);
    if (!c) return Fail(Errorf("components[{}]: {}", i, c.error().message()));
    // Has to come before the move below, as it reads the component and may fill in its png.
    val.component(fmt::format("components[{}]", i), *c);
    doc.components.push_back(std::move(*c));
  }
  if (!val.failure.empty()) return Fail(Error(val.failure));
  return doc;
}

// The common path behind the three public decoders: it checks size, JSON shape and seam rules,
// then handles exactly one of job, redirect or document. allow_job is the only difference between
// the callers at this level.
Result<ActionAnswer> decodeAnswer(std::string_view raw, bool allow_job, const Context& ctx) {
  // Comes before ReadTree, so an oversized answer costs no parsing.
  if (raw.size() > kMaxAnswerBytes) return Fail(Errorf("answer exceeds {} bytes ({})", kMaxAnswerBytes, raw.size()));
  auto tree = ReadTree(raw);
  if (!tree) return Fail(Errorf("answer json: {}", tree.error().message()));
  Reader r;
  // doc, redirect and job point into this tree, which must stay alive and unchanged until the
  // function returns.
  const json* v = &*tree;
  const json *doc = nullptr, *redirect = nullptr, *job = nullptr;
  std::string event;
  if (r.Object(v, {"document", "redirect", "job"})) {
    doc = Member(*v, "document");
    redirect = Member(*v, "redirect");
    job = Member(*v, "job");
    // Checked as text (a wrong type is the reader's error); the member itself is read below.
    if (redirect) (void)r.Str(v, "redirect");
    if (job && r.Object(job, {"event"})) event = r.Str(job, "event");
    if (doc && !doc->is_object()) r.Failf("document must be an object");
  }
  if (!r.ok()) return Fail(Errorf("answer json: {}", r.err));
  // Only refuses more than one. An answer with none of the three passes here and fails further
  // down with "answer has no document".
  if ((doc ? 1 : 0) + (redirect ? 1 : 0) + (job ? 1 : 0) > 1) {
    return Fail(Error("answer must have exactly one of document, redirect or job"));
  }
  // Runs before the document is built, so an unknown seam is reported even for a document with no
  // components.
  if (!ctx.seam.empty()) {
    if (!knownSeam(ctx.seam)) return Fail(Errorf("unknown seam {}", q(ctx.seam)));
    if (redirect) return Fail(Errorf("a redirect is not allowed in the {} seam", ctx.seam));
    if (job) return Fail(Errorf("a job is not allowed in the {} seam", ctx.seam));
  }
  ActionAnswer out;
  if (job) {
    if (!allow_job) return Fail(Error("this answer may not start a job"));
    // Without a plug-in id the namespace check below would have nothing to compare with, so the
    // job is refused, not let through unchecked.
    if (ctx.plugin_id.empty()) return Fail(Error("job answer: no plugin id to check the event namespace against"));
    if (event.size() > 256) return Fail(Errorf("job event exceeds {} bytes", 256));
    if (auto ok = plugins::manifest::CheckPluginEventName(ctx.plugin_id, event); !ok) {
      return Fail(Errorf("job event {}: {}", q(event), ok.error().message()));
    }
    out.job_event = event;
    return out;
  }
  if (redirect) {
    // get would throw on another type; the r.Str call above has already turned a non-string
    // redirect into a reader error.
    std::string target = redirect->get<std::string>();
    for (const std::string& route : ctx.own_routes) {
      // The comparison is exact, so "/stock?page=2" does not match the route "/stock". Empty
      // routes are skipped, which keeps an empty redirect from ever matching.
      if (!route.empty() && route == target) {
        out.redirect = route;
        return out;
      }
    }
    return Fail(Errorf("redirect {} is not one of this plugin's own page routes", q(target)));
  }
  if (!doc) return Fail(Error("answer has no document"));
  auto built = buildDocument(*doc, ctx);
  if (!built) return Fail(built.error());
  out.document = std::move(*built);
  return out;
}

}  // namespace

bool ValidFieldName(std::string_view name) {
  // regex_match must consume the whole range, so a valid prefix is not enough.
  return std::regex_match(name.begin(), name.end(), namePattern());
}

bool ValidDecimal(std::string_view s) { return std::regex_match(s.begin(), s.end(), decimalPattern()); }

Result<Document> DecodeViewAnswer(std::string_view raw, const Context& ctx) {
  // With allow_job false a job is refused inside. A redirect is legal there and comes back without
  // a document, which is why the next check is needed.
  auto a = decodeAnswer(raw, false, ctx);
  if (!a) return Fail(a.error());
  if (!a->document) return Fail(Error("a ui.view.ask answer must be a document, not a redirect"));
  return std::move(*a->document);
}

Result<ActionAnswer> DecodeActionAnswer(std::string_view raw, const Context& ctx) { return decodeAnswer(raw, true, ctx); }

// The result of a job may be a document or a redirect but not another job, so jobs cannot chain
// through their answers.
Result<ActionAnswer> DecodeJobResult(std::string_view raw, const Context& ctx) { return decodeAnswer(raw, false, ctx); }

std::optional<int64_t> suggestionQty(const Value& v) {
  // Leaving the quantity out, or giving null, means one piece. Other input must be an integer: 1
  // and 999 pass, while 0, 1000, 2.0 and "3" give nullopt.
  if (v.kind == Value::None) return 1;
  auto n = plainInteger(v);
  if (!n || *n < 1 || *n > 999) return std::nullopt;
  return n;
}

std::optional<int64_t> minorUnits(const Value& v) {
  // Unlike suggestionQty there is no default: an absent value gives nullopt, just as an amount out
  // of bounds does.
  auto n = plainInteger(v);
  if (!n || !money::BoundedAmount("amount", *n)) return std::nullopt;
  return n;
}

bool hasControl(std::string_view s) {
  // Malformed UTF-8 counts as a control character, so callers need no separate test and the loop
  // only decodes valid text.
  if (!ValidUTF8(s)) return true;
  for (size_t i = 0; i < s.size();) {
    // DecodeRune moves i past the character it reads; the loop has no other increment.
    char32_t r = DecodeRune(s, i);
    // Covers the range below the space, which includes tab and newline, then DEL and U+0080 to
    // U+009F. The last group takes two bytes in UTF-8, so a test on single bytes could not single
    // it out.
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
  }
  return false;
}

}  // namespace cv::pluginview
