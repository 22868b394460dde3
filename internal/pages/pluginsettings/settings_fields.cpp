/*
 * Carries a plug-in setting between the JSON text stored, the text shown in a field and the text
 * posted back. Stored rows become a map in storedControlValues, controlValues lays the posted form
 * over it, and settingVisibility judges show_when conditions on both maps. Typed numbers and
 * quoted stored numbers share parseSettingNumber, so both accept the same spellings. Refusals
 * travel as a message key with an argument and become words only in fieldErrorText.
 */
#include "internal/pages/pluginsettings/settings_fields.h"

#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/percent.h"
#include "internal/l10n/translate.h"

namespace cv::pages::pluginsettings {
namespace {

using json = nlohmann::json;

std::string withKey(std::string_view prefix, std::string_view key) { return std::string(prefix) + std::string(key); }

// Up to 2^53 a double holds each integer exactly, so a stored number survives a JSON reader that
// works in doubles.
bool fitsStored(int64_t n) { return n <= kMaxStoredInt && n >= -kMaxStoredInt; }

// A JSON number written as an integer (no fraction, no exponent) within ±2^53.
std::optional<int64_t> storedInteger(std::string_view text) {
  // Only a minus is taken off, so a bare +5 fails the digit check below, as it is not a JSON
  // number.
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || !fitsStored(n)) return std::nullopt;
  return n;
}

}  // namespace

std::string fieldErrorText(const FieldError& e, std::string_view locale) {
  return e.arg.empty() ? l10n::T(locale, e.key).str() : l10n::Tf(locale, e.key, e.arg);
}

// The pointer leads into the form and holds only while the form lives unchanged. An absent field
// and one with an empty value list both give nullptr.
const std::string* firstValue(const PostedForm& form, std::string_view field) {
  auto it = form.find(field);
  return it == form.end() || it->second.empty() ? nullptr : &it->second.front();
}

Values storedControlValues(const std::vector<pluginreg::PluginSettingRow>& rows) {
  Values out;
  for (const auto& r : rows) {
    auto [it, fresh] = out.try_emplace(r.Key);
    // fresh is true for the first row of a key only. A global row therefore wins over another
    // scope whichever comes first, and of two global rows the later one stands.
    if (fresh || r.Scope == pluginreg::kScopeGlobal) it->second = pluginreg::DecodeMapSettingValue(r.ValueJSON);
  }
  return out;
}

// A browser sends nothing for an unchecked box. The marker field tells a switch turned off,
// {false, true}, from a switch the form did not carry, {false, false}.
SubmittedBool submittedBool(const PostedForm& form, std::string_view key) {
  const std::string* v = firstValue(form, withKey(kValueField, key));
  bool present = v || form.contains(withKey(kPresentField, key));
  if (!v) return {false, present};
  std::string t(TrimSpace(*v));
  return {!t.empty() && t != "0" && !EqualFoldASCII(t, "false"), present};
}

std::string controlValue(const Manifest* m, const PostedForm* form, const Values& stored, std::string_view key) {
  auto storedValue = [&] {
    auto it = stored.find(key);
    return it == stored.end() ? std::string() : it->second;
  };
  if (!form) return storedValue();
  // Without a manifest or a declaration no type rule applies, and the key is read like plain text.
  const Decl* d = m ? m->SettingDecl(key) : nullptr;
  if (d && d->Type == "bool") {
    auto b = submittedBool(*form, key);
    return b.present ? (b.value ? "true" : "false") : storedValue();
  }
  if (d && d->Type == "secret") return storedValue();
  const std::string* v = firstValue(*form, withKey(kValueField, key));
  return v ? std::string(TrimSpace(*v)) : storedValue();
}

Values controlValues(const Manifest* m, const PostedForm* form, const Values& stored) {
  if (!form) return stored;
  Values out;
  // Only keys of stored are visited: a posted key without a stored entry gets none here, and
  // controllerValue then reads it as empty.
  for (const auto& [k, v] : stored) out[k] = controlValue(m, form, stored, k);
  return out;
}

bool showWhenHidden(const Manifest* m, const std::optional<Condition>& c, std::string_view value) {
  if (!c) return false;
  // A condition without a list matches no value, so it goes on to the stale-value test below like
  // a value that is not listed.
  if (c->In) {
    for (const auto& v : *c->In) {
      if (v == value) return false;
    }
  }
  const Decl* controller = m ? m->SettingDecl(c->Key) : nullptr;
  // An empty value is not stale, so an unset choice does hide its dependants. Choices with
  // OptionsAsk are left out because they may rightly hold values beyond the declared options.
  if (controller && controller->Type == "choice" && !controller->OptionsAsk && !value.empty()) {
    bool known = false;
    for (const auto& o : controller->Options) known = known || o.Value == value;
    return known;  // a stale value outside the options hides nothing
  }
  return true;
}

// Calls back into skipped, which may come here again for the controller's own condition, so a
// chain of conditions is followed to its start. A hidden controller steers by its stored value
// instead of the posted one.
std::string settingVisibility::controllerValue(std::string_view controller) {
  const Values& from = skipped(controller) ? stored_ : control_;
  auto it = from.find(controller);
  return it == from.end() ? std::string() : it->second;
}

// Judges the field's own condition only; skipped adds the tab's.
bool settingVisibility::fieldHidden(std::string_view key) {
  const Decl* d = m_ ? m_->SettingDecl(key) : nullptr;
  if (!d || !d->ShowWhen) return false;
  return showWhenHidden(m_, d->ShowWhen, controllerValue(d->ShowWhen->Key));
}

bool settingVisibility::tabHidden(std::string_view tab) {
  if (!m_ || tab.empty()) return false;
  // A tab id that the manifest does not list hides nothing.
  for (const auto& t : m_->SettingsTabs) {
    if (t.ID == tab) return t.ShowWhen && showWhenHidden(m_, t.ShowWhen, controllerValue(t.ShowWhen->Key));
  }
  return false;
}

bool settingVisibility::skipped(std::string_view key) {
  // Answers are kept for the life of the object, so the two maps it refers to must outlive it and
  // stay unchanged.
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  // Cycles are refused at install; a key met again while judged counts as shown.
  if (!busy_.insert(std::string(key)).second) return false;
  const Decl* d = m_ ? m_->SettingDecl(key) : nullptr;
  bool hidden = fieldHidden(key) || (d && !d->Tab.empty() && tabHidden(d->Tab));
  // busy_ holds just the keys being judged at this moment. The iterator form is used because
  // std::set::erase takes a string_view key only from C++23 on.
  busy_.erase(busy_.find(key));
  memo_[std::string(key)] = hidden;
  return hidden;
}

Result<int64_t> parseSettingNumber(std::string_view type, std::string_view text, int decimals) {
  text = TrimSpace(text);
  auto refuse = [&] { return Fail(Errorf("invalid number {}", Quote(text))); };
  if (type == "money" || type == "percent") {
    auto n = type == "money" ? l10n::ParseMoneyMajor(text, decimals) : l10n::ParsePercentBP(text);
    if (!n || *n > kMaxStoredInt) return refuse();
    return *n;
  }
  std::string_view digits = text;
  bool negative = digits.starts_with('-');
  if (negative) {
    digits.remove_prefix(1);
  } else if (digits.starts_with('+')) {
    digits.remove_prefix(1);  // one sign at most
  }
  if (digits.empty()) return refuse();
  // With one sign removed, "-+12" still has its plus here and is refused.
  for (char c : digits) {
    if (!IsDigit(c)) return refuse();
  }
  // std::from_chars reads a minus but no plus, so the text is rebuilt without it: "+12" becomes
  // "12".
  std::string whole = (negative ? "-" : "") + std::string(digits);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), n);
  // A number too big for int64 fails through ec; one that fits int64 but passes 2^53, such as
  // 9007199254740993, fails in fitsStored.
  if (ec != std::errc() || p != whole.data() + whole.size() || !fitsStored(n)) return refuse();
  return n;
}

std::string formatSettingNumber(std::string_view type, int64_t n, int decimals, std::string_view locale) {
  if (type != "money" && type != "percent") return std::to_string(n);
  // Percent is kept in basis points, so it has two decimals whatever the currency: 725 gives 7.25.
  int d = type == "percent" ? 2 : decimals;
  // The magnitude is formatted and the sign put back after: -300 with two decimals gives 3.00,
  // then -3.00. Stored integers stay within ±2^53, so the negation cannot overflow.
  std::string text = l10n::FormatMajorPlain(n < 0 ? -n : n, d);
  return (n < 0 ? "-" : "") + l10n::LocalizeMajor(text, locale);
}

std::string formatSettingLimit(std::string_view type, int64_t n, std::string_view locale) {
  if (type == "money") return l10n::FormatMoney(n, locale);
  if (type == "percent") return l10n::FormatPercentBPDisplay(n, locale);
  return std::to_string(n);
}

StoredField readStoredField(std::string_view type, std::string_view stored, int decimals, std::string_view locale) {
  std::string_view t = TrimSpace(stored);
  if (t.empty() || t == "null") return {};
  // Parsing without exceptions gives a discarded value for broken JSON. That is neither string nor
  // boolean, so such text ends up shown as it stands and marked invalid.
  json v = json::parse(t, nullptr, false);
  if (v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty()) return {};
  if (type == "bool") {
    if (v.is_boolean()) return {"", v.get<bool>(), false};
    if (!v.is_string()) return {std::string(t), false, true};
    bool b = false;
    const auto& s = v.get_ref<const std::string&>();
    if (!ParseBool(ToLowerASCII(TrimSpace(s)), b)) return {s, false, true};
    return {"", b, false};
  }
  int64_t n = 0;
  // Quoted text counts as typed in major units, a bare number as already in stored units: with two
  // decimals "12.5" in quotes and 1250 both show 12.50. The bare form is read from the raw text,
  // so 1e3 is refused although JSON allows it.
  if (v.is_string()) {
    auto parsed = parseSettingNumber(type, v.get_ref<const std::string&>(), decimals);
    if (!parsed) return {v.get<std::string>(), false, true};
    n = *parsed;
  } else if (auto i = storedInteger(t)) {
    n = *i;
  } else {
    return {std::string(t), false, true};
  }
  // Negative money or percent is still shown, but flagged; a plain number may be negative.
  return {formatSettingNumber(type, n, decimals, locale), false, n < 0 && (type == "money" || type == "percent")};
}

FieldResult validateNumberField(const Decl& d, std::string_view text, int decimals, std::string_view locale) {
  // Expects trimmed text: a lone space is not empty here and would end as the number error. A
  // blank optional field is stored as JSON null.
  if (text.empty()) {
    if (d.Required) return {"", FieldError{"plugins.settings.error.required", ""}};
    return {"null", std::nullopt};
  }
  auto n = parseSettingNumber(d.Type, text, decimals);
  if (!n) return {"", FieldError{"plugins.settings.error.number", ""}};
  // Limits are compared in stored units: with a percent min of 100, typed "0,5" becomes 50 and is
  // refused, the limit being written out for the message.
  if (d.Min && *n < *d.Min) return {"", FieldError{"plugins.settings.error.min", formatSettingLimit(d.Type, *d.Min, locale)}};
  if (d.Max && *n > *d.Max) return {"", FieldError{"plugins.settings.error.max", formatSettingLimit(d.Type, *d.Max, locale)}};
  return {std::to_string(*n), std::nullopt};
}

FieldResult validateTextField(const Decl* d, std::string_view text, std::string_view locale) {
  if (d) {
    if (d->Required && text.empty()) return {"", FieldError{"plugins.settings.error.required", ""}};
    if (d->MaxLen > 0 && static_cast<int64_t>(RuneCount(text)) > d->MaxLen) {
      return {"", FieldError{"plugins.settings.error.too_long", l10n::FormatQty(locale, static_cast<double>(d->MaxLen))}};
    }
  }
  // Letters beyond ASCII stay unescaped, and invalid UTF-8 is replaced, where the default handler
  // would throw.
  return {json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace), std::nullopt};
}

}  // namespace cv::pages::pluginsettings
