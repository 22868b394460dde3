// Posted view forms and the conversation history a chat carries in its page.

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/pluginview/json_tree.h"
#include "internal/pluginview/view.h"

namespace cv::pluginview {

using json = nlohmann::json;

namespace {

// DecodeHistory reads this form back, and BoundHistory measures the same text, so both sides count
// the same bytes.
std::string encode(const std::vector<HistoryTurn>& turns) {
  json arr = json::array();
  for (const HistoryTurn& t : turns) {
    json o = json::object();
    o["role"] = t.role;
    o["text"] = t.text;
    arr.push_back(std::move(o));
  }
  // The default error handler throws on text that is not UTF-8. With replace, bad bytes become
  // U+FFFD, so what is written here passes the UTF-8 check when it is posted back.
  return arr.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The key lives as long as the process: a page drawn before a restart posts a
// history that no longer opens, and the plug-in starts the conversation anew.
const std::array<unsigned char, 32>& historyKey() {
  // The static local is filled once, on first use, even with several threads. Without random bytes
  // the process stops rather than sign with a key of zeros.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

std::string mac(std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const auto& key = historyKey();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &n);
  return HexEncode(std::span<const unsigned char>(out, n));
}

// SHA-256 gives 32 bytes, and two hex digits for each make 64. This must change together with the
// digest used in mac.
constexpr size_t kMacHex = 64;

}  // namespace

// The newest turns are kept: of 13 the first 3 go, then the oldest goes one at a time until the
// encoded text fits. A single turn too large by itself leaves an empty history.
std::vector<HistoryTurn> BoundHistory(const std::vector<HistoryTurn>& turns) {
  size_t from = turns.size() > kMaxHistoryTurns ? turns.size() - kMaxHistoryTurns : 0;
  std::vector<HistoryTurn> out(turns.begin() + static_cast<std::ptrdiff_t>(from), turns.end());
  while (!out.empty() && encode(out).size() > kMaxHistoryBytes) out.erase(out.begin());
  return out;
}

std::string EncodeHistory(const std::vector<HistoryTurn>& turns) { return encode(BoundHistory(turns)); }

// The limits are those BoundHistory applies before encoding. One bad turn discards the whole
// history, so no conversation comes back with a gap in it.
std::vector<HistoryTurn> DecodeHistory(std::string_view posted) {
  if (posted.empty() || posted.size() > kMaxHistoryBytes || !ValidUTF8(posted)) return {};
  auto tree = ReadTree(posted);
  if (!tree || !tree->is_array() || tree->size() > kMaxHistoryTurns) return {};
  std::vector<HistoryTurn> out;
  Reader r;
  for (const json& e : *tree) {
    // Str gives an empty string for an absent or null member without failing, so the Member checks
    // are what make both members mandatory.
    if (!r.Object(&e, {"role", "text"}) || !Member(e, "role") || !Member(e, "text")) return {};
    HistoryTurn t{r.Str(&e, "role"), r.Str(&e, "text")};
    if (!r.ok() || (t.role != "user" && t.role != "assistant")) return {};
    out.push_back(std::move(t));
  }
  return out;
}

std::string SignHistory(const std::string& encoded) { return mac(encoded) + ":" + encoded; }

// The layout is 64 hex digits, a colon at index 64 and the encoded turns from index 65. The length
// check comes first so that index 64 exists.
std::vector<HistoryTurn> OpenSignedHistory(std::string_view posted) {
  if (posted.size() <= kMacHex || posted[kMacHex] != ':') return {};
  std::string_view text = posted.substr(kMacHex + 1);
  std::string want = mac(text);
  // The comparison takes the same time wherever the first difference lies. It runs before any JSON
  // is parsed, and both buffers hold at least the 64 bytes compared.
  if (CRYPTO_memcmp(want.data(), posted.data(), kMacHex) != 0) return {};
  return DecodeHistory(text);
}

// The name is removed because DecodeForm refuses underscore names other than _action and _kind.
// ones. present tells a history that was posted but rejected from one never posted; both return no
// turns.
std::vector<HistoryTurn> TakeHistory(FormValues& values, bool& present) {
  present = false;
  auto it = values.find("_turns");
  if (it == values.end()) return {};
  present = true;
  // The values are moved out first, since erase destroys the map entry that holds them.
  std::vector<std::string> posted = std::move(it->second);
  values.erase(it);
  if (posted.size() != 1) return {};
  return OpenSignedHistory(posted.front());
}

// Works in two passes: the first checks the names and collects the declared kinds, the second
// converts the values. A field's kind may come later in the map than the field itself, so
// converting in one pass could miss it.
Result<Post> DecodeForm(const FormValues& values, int decimals, const std::string& currency) {
  if (values.size() > kMaxPostNames) return Fail(Errorf("form has {} fields (max {})", values.size(), kMaxPostNames));
  auto first = [](const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); };
  Post post;
  if (auto it = values.find("_action"); it != values.end()) post.action = first(it->second);
  if (!ValidFieldName(post.action)) return Fail(Errorf("form _action {} is not an action name", Quote(post.action)));
  std::map<std::string, std::string> kinds;
  std::vector<const std::string*> fields;
  for (const auto& [name, vals] : values) {
    if (name == "_action") continue;
    if (name.starts_with('_')) {
      if (!name.starts_with("_kind.")) return Fail(Errorf("form field {} is not a core field", Quote(name)));
      // Cuts the six characters of the prefix: _kind.total declares the kind of total.
      std::string field = name.substr(6);
      if (!ValidFieldName(field)) return Fail(Errorf("form field {} names an invalid field", Quote(name)));
      std::string kind = first(vals);
      if (kind != "money" && kind != "number" && kind != "toggle") {
        return Fail(Errorf("form field {} has unknown kind {}", Quote(name), Quote(kind)));
      }
      kinds[field] = kind;
    } else if (!ValidFieldName(name)) {
      return Fail(Errorf("form field {} is not a field name", Quote(name)));
    } else {
      // Points at the map's own keys, which stay valid because values is not changed here.
      fields.push_back(&name);
    }
  }
  // A browser posts nothing for an unticked box, so each declared toggle starts as false and the
  // second pass overwrites it when a value did arrive.
  for (const auto& [field, kind] : kinds) {
    if (kind == "toggle") post.values[field] = false;
  }
  for (const std::string* name : fields) {
    std::string text = first(values.at(*name));
    if (text.size() > kMaxTextBytes) return Fail(Errorf("form field {} exceeds {} bytes", Quote(*name), kMaxTextBytes));
    auto k = kinds.find(*name);
    // Both arms a view: with a literal on one side the other would be copied
    // into a temporary that ends with this line.
    std::string_view kind = k == kinds.end() ? std::string_view() : std::string_view(k->second);
    if (kind == "money") {
      // A blank amount is left out of both values and invalid, so a caller sees it as not given
      // rather than wrong. Blank numbers are treated alike.
      if (TrimSpace(text).empty()) continue;
      auto minor = l10n::ParseMoneyMajor(text, decimals);
      if (minor) {
        post.values[*name] = Money{*minor, currency};
      } else {
        post.invalid.push_back(*name);
      }
    } else if (kind == "number") {
      std::string n(TrimSpace(text));
      // Accepts a decimal comma: 1,5 becomes 1.5. Just the first comma is changed, so 1,234,5
      // becomes 1.234,5 and ValidDecimal decides on that.
      if (auto comma = n.find(','); comma != std::string::npos) n[comma] = '.';
      if (n.empty()) continue;
      if (ValidDecimal(n)) {
        post.values[*name] = n;
      } else {
        post.invalid.push_back(*name);
      }
    } else if (kind == "toggle") {
      post.values[*name] = text == "true";
    } else {
      post.values[*name] = text;
    }
  }
  // Keeps the text as typed, including that of fields listed in invalid, whose converted value is
  // absent.
  post.raw = values;
  return post;
}

// Takes the values by copy because TakeHistory removes an entry. With the history gone first, it
// does not count towards kMaxPostNames.
Result<Post> DecodePost(FormValues values, int decimals, const std::string& currency) {
  bool present = false;
  std::vector<HistoryTurn> history = TakeHistory(values, present);
  auto post = DecodeForm(values, decimals, currency);
  if (!post) return post;
  post->history = std::move(history);
  post->has_history = present;
  return post;
}

}  // namespace cv::pluginview
