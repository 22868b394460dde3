#pragma once
// A checked document prepared for one locale: every text resolved, every
// value formatted, what the till's templates draw. Plain strings only; the
// template engine escapes them all. Also posted view forms and the
// conversation history a chat carries in its page.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/pluginview/document.h"

namespace cv::pluginview {

struct ViewOption {
  std::string value, label;
  bool selected = false;
};

struct ViewField {
  std::string name, label, kind, value;
  bool required = false, checked = false;
  std::vector<ViewOption> options;
};

struct ViewCell {
  std::string value, kind;
};

struct ViewLabelValue {
  std::string label, value;
};

struct ViewStep {
  std::string label, state;
};

struct ViewPaging {
  std::string param;
  int64_t page = 0, pages = 0;
  bool has_next = false;
  std::string text, prev_url, next_url, target, pos_id;
};

struct ViewTurn {
  std::string role, text;
  std::vector<std::string> tools;
};

struct ViewChat {
  std::vector<ViewTurn> turns;
  std::string action, placeholder, question, history;
  bool failed = false;
};

// A suggestion as a core screen draws it: "add_to_basket" gives sku and qty,
// "apply_fields" the fields ("price" in minor units, the others as text).
struct ViewSuggestion {
  std::string label, detail, thumbnail, sku;
  int64_t qty = 0;
  std::optional<std::map<std::string, std::variant<int64_t, std::string>>> fields;
};

// The till's own card of a proposal an AI plug-in made, ready to show.
struct ViewConfirmRow {
  std::string item, field, before, after;
};
struct ViewConfirm {
  std::string id, title, confirm_label;
  std::vector<ViewConfirmRow> rows;
};

// Catalogue items an assistant found, as the till lists them.
struct ViewListedItem {
  std::string name, edit_url, thumb;
};
struct ViewItemList {
  std::vector<ViewListedItem> items;
  std::string catalog_url;  // empty for none
};

struct ViewComponent {
  std::string type, text, level;
  std::vector<ViewLabelValue> tiles;
  std::vector<ViewLabelValue> columns;  // label and kind
  std::vector<std::vector<ViewCell>> rows;
  std::vector<std::string> items;
  std::string title, action, label, style, submit;
  std::vector<ViewField> fields;
  bool multipart = false;
  std::string qr;  // a data URL of the PNG, for an image source
  int qr_size = 0;
  std::string alt;
  std::vector<ViewStep> steps;
  std::shared_ptr<ViewPaging> paging;
  std::string proposal;
  std::shared_ptr<ViewConfirm> confirm;
  std::vector<ViewSuggestion> suggestions;  // none: the proposal is not one this operator may decide
  std::vector<std::string> item_ids;
  int64_t missing = 0;
  std::shared_ptr<ViewItemList> item_list;  // none: nothing is drawn
  std::shared_ptr<ViewChat> chat;
};

// Posted form values: name to the values posted under it.
using FormValues = std::map<std::string, std::vector<std::string>>;

struct View {
  std::string title;
  std::vector<ViewComponent> components;

  // Puts posted values back into the form (or chat question) of an action.
  void Refill(const std::string& action, const FormValues& posted);
  // Paging links of a page at route.
  void LinkPaging(const std::string& route, const FormValues& params);
  // Paging links of a slot panel: "slot" carries the slot, target the panel.
  void LinkPagingPanel(const std::string& route, const FormValues& params, const std::string& slot,
                       const std::string& target);
};

View Prepare(const Document& doc, std::string_view locale);
// The suggestions of a checked component, in their order.
std::vector<ViewSuggestion> PrepareSuggestions(const Component& c, std::string_view locale);

// ---- the conversation history ----

struct HistoryTurn {
  std::string role, text;
  bool operator==(const HistoryTurn&) const = default;
};

inline constexpr size_t kMaxHistoryTurns = 10;
inline constexpr size_t kMaxHistoryBytes = 8192;

std::vector<HistoryTurn> BoundHistory(const std::vector<HistoryTurn>& turns);
std::string EncodeHistory(const std::vector<HistoryTurn>& turns);
// The posted history, or none when it is not a valid one.
std::vector<HistoryTurn> DecodeHistory(std::string_view posted);

// The history as the page carries it: its encoding with a signature under a
// key of this process, so a page cannot put words in the plug-in's mouth.
std::string SignHistory(const std::string& encoded);
// The turns of a signed history; none when unsigned, altered or invalid.
std::vector<HistoryTurn> OpenSignedHistory(std::string_view posted);

// Takes "_turns" out of the values: the history and whether it was posted.
std::vector<HistoryTurn> TakeHistory(FormValues& values, bool& present);

ViewChat InterimChat(std::string_view locale, const std::string& action, const std::vector<HistoryTurn>& history,
                     const std::string& question, bool failed);

// ---- posted view forms ----

using PostValue = std::variant<std::string, Money, bool>;

struct Post {
  std::string action;
  std::map<std::string, PostValue> values;
  std::vector<std::string> invalid;
  FormValues raw;
  std::vector<HistoryTurn> history;
  bool has_history = false;
};

inline constexpr size_t kMaxPostNames = 100;

Result<Post> DecodeForm(const FormValues& values, int decimals, const std::string& currency);
// The history taken out first, then the form.
Result<Post> DecodePost(FormValues values, int decimals, const std::string& currency);

}  // namespace cv::pluginview
