#pragma once
// The view document a plug-in answers with in place of markup: a fixed
// vocabulary of components, read strictly and checked against what the
// plug-in owns before anything of it is drawn. Pure: no state, any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::pluginview {

inline constexpr size_t kMaxAnswerBytes = 262144;
inline constexpr size_t kMaxComponents = 200;
inline constexpr size_t kMaxTextBytes = 4096;

// A text the till shows for the plug-in: a key of its own bundle or a literal.
struct Text {
  std::string key;
  std::string literal;
  bool has_literal = false;
};

struct Money {
  int64_t minor = 0;
  std::string currency;
  bool operator==(const Money&) const = default;
};

// One table or tile value. kind: "" (null), "text", "number", "money".
struct Cell {
  std::string kind;
  std::string text;    // text cells
  std::string number;  // number cells, exactly as written
  Money money;
};

struct Paging {
  int64_t page = 0;
  std::optional<int64_t> pages;
  std::optional<bool> has_next;
  std::optional<std::string> param;
  std::string ParamName() const { return param ? *param : "page"; }
};

// A JSON value a form field is prefilled with; None when absent or null.
struct Value {
  enum Kind { None, String, Integer, Float, Bool, Other } kind = None;
  std::string text;  // the string, or the number as written
  bool flag = false;
};

struct Option {
  std::string value;
  Text label;
};

struct Field {
  std::string name;
  Text label;
  std::string kind;
  bool required = false;
  std::vector<Option> options;
  Value value;
};

struct Tile {
  Text label;
  Cell value;
};

struct Column {
  Text label;
  std::string kind;
};

struct ActionRef {
  std::string action;
  Text label;
};

struct ChatTurn {
  std::string role;
  Text text;
  std::vector<Text> tools;
};

// One pick a core screen's seam offers the operator, with its one effect:
// an item for the basket, or values for the item form's fields.
struct Suggestion {
  Text label;
  std::optional<Text> detail;
  std::optional<std::string> thumbnail;  // one of the plug-in's blobs
  bool add_to_basket = false;
  std::string sku;
  Value qty;  // None: 1
  std::optional<std::map<std::string, Value>> apply_fields;
};

// One component. Only the members of its kind are filled; the kinds share
// member names where their JSON does.
struct Component {
  std::string type;
  Text text;                      // heading, text, notice
  std::string level;              // notice
  std::vector<Text> items;        // list, wizard_step (its "steps")
  std::vector<Tile> tiles;        // stat_tiles
  std::vector<Column> columns;    // table
  std::vector<std::vector<Cell>> rows;
  std::optional<Paging> paging;
  Text title;                     // empty_state
  std::optional<Text> body;       // empty_state
  std::optional<ActionRef> empty_action;
  std::string action;             // button, form, chat
  std::optional<Text> label;      // button (always), qr caption
  std::string style;              // button
  Text submit;                    // form
  std::vector<Field> fields;      // form
  std::string data;               // qr data
  std::string png;                // qr image, made while checking
  int64_t current = 0;            // wizard_step
  std::string proposal;           // confirm
  std::vector<std::string> item_ids;  // item_list
  int64_t missing = 0;
  std::vector<Suggestion> suggestions;  // suggestions (its "items")
  std::vector<ChatTurn> turns;    // chat
  std::optional<Text> placeholder;
};

struct Document {
  int64_t version = 1;
  std::optional<Text> title;
  std::vector<Component> components;
};

// What a document is checked against, filled by the caller for each ask.
struct Context {
  std::string plugin_id;
  std::set<std::string, std::less<>> own_keys;
  std::vector<std::string> own_routes;
  bool uploads = false;
  std::string seam;
};

// What an action answer asks for: exactly one of the three.
struct ActionAnswer {
  std::optional<Document> document;
  std::string redirect;
  std::string job_event;
};

Result<Document> DecodeViewAnswer(std::string_view raw, const Context& ctx);
Result<ActionAnswer> DecodeActionAnswer(std::string_view raw, const Context& ctx);
// A document or a redirect (job_event stays empty).
Result<ActionAnswer> DecodeJobResult(std::string_view raw, const Context& ctx);

bool ValidFieldName(std::string_view name);

// The core screens' seams and what their suggestions may do.
inline constexpr std::string_view kSeamSellIdentify = "sell.identify";
inline constexpr std::string_view kSeamItemForm = "item.form";
// A suggestion's quantity: absent or null is 1; nullopt unless a plain
// integer 1..999.
std::optional<int64_t> suggestionQty(const Value& v);
// An amount in minor units: a plain integer from 0 to the one bound on
// amounts (money::kMaxAmountMinor); nullopt otherwise.
std::optional<int64_t> minorUnits(const Value& v);
// Invalid UTF-8, or a character of U+0000-U+001F or U+007F-U+009F.
bool hasControl(std::string_view s);
// A plain decimal: ^-?[0-9]{1,18}(\.[0-9]{1,9})?$.
bool ValidDecimal(std::string_view s);

}  // namespace cv::pluginview
