/*
 * Turns a posted settings form into the list of rows to write, or into errors by setting key,
 * without touching the database. It first works out which settings the posted values leave
 * visible, then takes each stored row through the rule for its type. Rows whose value would not
 * change produce no write, and a single error empties the whole list, so a save is all or nothing.
 * The small helpers decide what counts as secret and which notice goes with a value.
 */
#include "internal/pages/pluginsettings/settings_save.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/l10n/translate.h"
#include "internal/secrets/secret_key.h"

namespace cv::pages::pluginsettings {
namespace {

// The example address of the refusal, kept out of the texts: its digits are
// the same in every language.
constexpr std::string_view kExampleURL = "https://192.168.1.20:8080/api";

// Bytes that are not valid UTF-8 are replaced; with the default handler, dump would throw on
// posted text like that.
std::string jsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing field and a blank one both give an empty string. Where the difference matters, the
// caller checks firstValue first.
std::string postedValue(const PostedForm& form, std::string_view prefix, std::string_view key) {
  const std::string* v = firstValue(form, std::string(prefix) + std::string(key));
  return v ? std::string(TrimSpace(*v)) : std::string();
}

}  // namespace

// Without a manifest every setting counts as secret, so nothing is shown by mistake. With one,
// either the key's name or the declared type is enough.
bool settingIsSecret(const Manifest* m, std::string_view key) {
  if (!m) return true;
  const Decl* d = m->SettingDecl(key);
  return secrets::IsSecretSettingKey(key) || (d && d->Type == "secret");
}

bool takeawayTyped(const PostedForm& form) {
  const std::string* v = firstValue(form, kTakeawayTyped);
  return v && *v == "1";
}

// Two of the notices have placeholders, filled here with values that are the same in every
// language. An empty key means there is no notice.
std::string settingNoticeText(std::string_view locale, std::string_view key) {
  if (key == "plugins.settings.ai.image_model_unsupported") return l10n::Tf(locale, key, "birefnet-general-lite", "u2netp");
  if (key == "plugins.settings.ai.image_endpoint_invalid") return l10n::Tf(locale, key, "http://192.168.1.20:7000");
  return key.empty() ? "" : l10n::T(locale, key).str();
}

// The api_key notice comes whatever the value is. The other two need a value that is filled in and
// does not pass, so a blank field gives no notice.
std::string settingNoticeKey(std::string_view plugin, std::string_view key, std::string_view value) {
  if (plugin != "com.corvane.integration-ai") return "";
  value = TrimSpace(value);
  if (key == "api_key") return "plugins.settings.ai.hosted_provider_notice";
  if (key == "image_model" && !value.empty() && value != "birefnet-general-lite" && value != "u2netp") {
    return "plugins.settings.ai.image_model_unsupported";
  }
  if (key == "image_endpoint" && !value.empty() && !plugins::manifest::ValidEndpointURL(value)) {
    return "plugins.settings.ai.image_endpoint_invalid";
  }
  return "";
}

SettingsCheck validatePluginSettings(const PostedForm& form, const std::vector<pluginreg::PluginSettingRow>& rows,
                                     const Manifest* m, int decimals, std::string_view locale,
                                     const std::vector<catalog::TaxCodeView>* taxCodes) {
  SettingsCheck out;
  // Stored values come first and posted ones are laid over them, so visibility follows what the
  // person has just chosen. A setting hidden by that choice is skipped below, even if it is
  // required and blank.
  Values stored = storedControlValues(rows);
  Values control = controlValues(m, &form, stored);
  settingVisibility visibility(m, stored, control);
  for (const auto& row : rows) {
    const std::string& key = row.Key;
    if (visibility.skipped(key)) continue;
    const Decl* d = m ? m->SettingDecl(key) : nullptr;
    const std::string type = d ? d->Type : "";
    const bool secret = settingIsSecret(m, key);
    // Compares with the stored text, so unchanged settings are neither written nor counted. Scope
    // and owner are copied from the row, which keeps a personal value with its person.
    auto write = [&](std::string valueJSON) {
      if (valueJSON == row.ValueJSON) return;
      out.writes.push_back({.Key = key, .Scope = row.Scope, .ScopeID = row.ScopeID.value_or(""),
                            .ValueJSON = std::move(valueJSON), .DeclaredSecret = d && d->Type == "secret"});
    };
    auto refuse = [&](std::string msgKey, std::string arg = "") { out.errors[key] = {std::move(msgKey), std::move(arg)}; };
    // Needs both the tax codes and the table's marker field. Without either, the setting is
    // handled further down as a map typed as JSON. Stored rates that cannot be decoded count as an
    // empty map.
    if (key == kTakeawayKey && taxCodes && takeawayTyped(form)) {
      auto current = decodeTaxOverrides(pluginreg::DecodeMapSettingValue(row.ValueJSON)).value_or(RateMap{});
      auto parsed = parseTaxOverrides(form, current, *taxCodes);
      if (!parsed.refused.empty()) {
        refuse("plugins.settings.takeaway.invalid_rate");
        out.refusedTaxRows.insert(parsed.refused.begin(), parsed.refused.end());
        continue;
      }
      auto text = encodeTaxOverrides(parsed.rates);
      if (!text) {
        refuse("plugins.error.server");
        continue;
      }
      if (*text != row.ValueJSON) {
        out.writes.push_back({.Key = key, .Scope = row.Scope, .ScopeID = row.ScopeID.value_or(""), .ValueJSON = *text});
        out.takeaway[key] = std::move(parsed.rates);
      }
      continue;
    }
    // A bool named like a secret is drawn as a secret (no switch), so it
    // follows the secret rule and keeps its value when nothing was typed.
    if (type == "bool" && !secret) {
      auto b = submittedBool(form, key);
      if (!b.present) continue;
      // An unreadable stored value is drawn as an unticked switch. Leaving it unticked is no
      // decision to store "false", so the value is kept; ticking it does write "true".
      if (!b.value && readStoredField("bool", row.ValueJSON, decimals, locale).invalid) continue;
      std::string text = b.value ? "true" : "false";
      if (text != TrimSpace(row.ValueJSON)) write(text);
      continue;
    }
    // A field that was not posted leaves its setting alone, while a blank one goes on and may
    // clear it or be refused.
    if (!firstValue(form, std::string(kValueField) + key)) continue;
    const std::string value = postedValue(form, kValueField, key);
    const bool required = d && d->Required;
    // A stored secret is never sent to the page, so blank means "keep". Emptying it takes the
    // separate clear field, and a required secret can be neither cleared nor left without a value.
    if (secret) {
      if (!value.empty()) {
        if (type == "endpoint" && !plugins::manifest::ValidEndpointURL(value)) {
          refuse("plugins.settings.error.url", std::string(kExampleURL));
        } else {
          write(jsonString(value));
        }
        continue;
      }
      bool clear = postedValue(form, kClearField, key) == "1";
      bool nothingStored = TrimSpace(pluginreg::DecodeMapSettingValue(row.ValueJSON)).empty();
      if (required && (clear || nothingStored)) {
        refuse("plugins.settings.error.required");
      } else if (clear) {
        write("\"\"");
      }
      continue;
    }
    if (type == "money" || type == "number" || type == "percent") {
      auto shown = readStoredField(type, row.ValueJSON, decimals, locale);
      // A stored value that is not a valid number is shown as it is. If it comes back untouched it
      // is kept, so it does not block saving the other settings.
      if (shown.invalid && value == TrimSpace(shown.text)) continue;
      // d cannot be null here: type is non-empty only when there is a declaration. The same holds
      // for the choice, list and map rules below.
      auto r = validateNumberField(*d, value, decimals, locale);
      if (r.error) {
        out.errors[key] = *r.error;
      } else if (r.json != TrimSpace(row.ValueJSON)) {
        write(r.json);
      }
      continue;
    }
    if (type == "choice") {
      if (value.empty() && required) {
        refuse("plugins.settings.error.required");
        continue;
      }
      // The stored value passes even if it is no longer among the options, so a changed list does
      // not block an unrelated save. For a choice that asks, the declared options may not hold the
      // picked value, so its form is checked instead.
      bool ok = value == TrimSpace(pluginreg::DecodeMapSettingValue(row.ValueJSON)) ||
                (d->OptionsAsk && plugins::manifest::AskedChoiceValueOK(value));
      for (const auto& o : d->Options) ok = ok || o.Value == value;
      if (!ok) {
        refuse("plugins.settings.error.choice");
      } else {
        write(jsonString(value));
      }
      continue;
    }
    if (type == "endpoint") {
      if (value.empty() && required) {
        refuse("plugins.settings.error.required");
      } else if (!value.empty() && !plugins::manifest::ValidEndpointURL(value)) {
        refuse("plugins.settings.error.url", std::string(kExampleURL));
      } else {
        write(jsonString(value));
      }
      continue;
    }
    // Lists and maps are typed as their JSON text; one that does not fit its
    // declaration would reach the plug-in as a value it cannot read.
    if ((type == "list" || type == "map") && !value.empty() &&
        !plugins::manifest::SettingValueShape(*d, value).empty()) {
      refuse(type == "list" ? "plugins.settings.error.list" : "plugins.settings.error.map");
      continue;
    }
    // Only text and untyped settings pass their declaration on; other types get here with null, so
    // their text is not held to the rules of a text field.
    auto r = validateTextField(type.empty() || type == "text" ? d : nullptr, value, locale);
    if (r.error) {
      out.errors[key] = *r.error;
    } else {
      write(r.json);
    }
  }
  // Clearing at the end, not stopping at the first error, lets the page mark every refused field
  // at once while nothing is written.
  if (!out.errors.empty()) out.writes.clear();
  return out;
}

}  // namespace cv::pages::pluginsettings
