// The till's own credential as the cloud hands it over (rotation, pairing,
// redemption), the merchant terms and the cloud's web addresses.
#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/devices.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"

namespace cv::enroll {

namespace {

// True while the token in use has not reached the settings. A check-in without a new token uses it
// to know whether a save is still owed.
std::atomic<bool> unsaved_credential{false};
// Keeps the pinned-token warning to once per process, though the cloud may offer the token again
// and again.
std::atomic<bool> pinned_token_warned{false};

// Accepts lower-case ASCII only, so callers lower the text first.
bool lettersOnly(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

// Spaces, quotes, line breaks and non-ASCII bytes all fail. adoptOwnCredential does not check its
// token, so a caller with one from the cloud has to ask here first.
bool validRotatedToken(std::string_view t) {
  return t.size() >= 16 && t.size() <= 1024 && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) ||
           std::string_view("._~+/=-").find(c) != std::string_view::npos;
  });
}

void setUnsaved(bool unsaved) { unsaved_credential.store(unsaved); }

// Puts the token to use in memory before saving it, so the till goes on with the new credential
// even when the settings cannot be written. False means in use but not yet saved, not rejected.
bool adoptOwnCredential(const Context& ctx, Settings& settings, std::string_view token, std::string_view store_id) {
  {
    std::unique_lock lock(state().mu);
    State& s = state();
    s.id.Token = std::string(token);
    // The store id only fills a gap: one already known, or pinned, is never replaced.
    if (!store_id.empty() && s.id.StoreID.empty() && !s.store_pinned) {
      s.id.StoreID = std::string(store_id);
      if (s.status_store_id.empty()) s.status_store_id = s.id.StoreID;
    }
  }
  // Raised before the write and lowered only after it succeeds, so a failed save leaves it up for
  // retryUnsaved.
  unsaved_credential.store(true);
  credentialChanged();
  if (auto st = settings.Set(ctx, "marketplace.token", token); !st) {
    logging::L().Warnf(
        "enrolment: this till's new cloud credential is in use but not yet saved (will retry on the next sync): {}",
        st.error());
    return false;
  }
  unsaved_credential.store(false);
  return true;
}

void retryUnsaved(const Context& ctx, Settings& settings) {
  if (!unsaved_credential.load()) return;
  // Copied under the lock and written after it is released, so a slow settings write does not hold
  // up others who need the state.
  std::string token;
  {
    std::shared_lock lock(state().mu);
    token = state().id.Token;
  }
  if (auto st = settings.Set(ctx, "marketplace.token", token); !st) {
    logging::L().Warnf("enrolment: saving this till's cloud credential failed again (will retry on the next sync): {}",
                       st.error());
    return;
  }
  unsaved_credential.store(false);
}

void ApplyRotatedCredential(const Context& ctx, Settings& settings, std::string_view device_id,
                            std::string_view token) {
  if (token.empty()) {
    // No token and no device means nothing new came, a good moment to try an owed save again. No
    // token for a named device does nothing.
    if (device_id.empty()) retryUnsaved(ctx, settings);
    return;
  }
  std::string own, current;
  bool pinned;
  {
    std::shared_lock lock(state().mu);
    own = state().id.DeviceID;
    current = state().id.Token;
    pinned = state().token_pinned;
  }
  // The test for an empty own id is needed: a till without an id would otherwise match a
  // credential that names no device.
  if (own.empty() || own != device_id) {
    // The id comes from outside, so a long one is cut at 64 bytes to keep the log line short.
    std::string shown = device_id.size() > 64 ? std::string(CutUTF8(device_id, 64)) + "…" : std::string(device_id);
    logging::L().Warnf("enrolment: ignored a cloud credential for device {}; this till is {}", Quote(shown), Quote(own));
    return;
  }
  if (!validRotatedToken(token)) {
    // Only the length is logged, never the token.
    logging::L().Warnf("enrolment: ignored a malformed cloud credential for this till (length {})", token.size());
    return;
  }
  if (pinned) {
    if (!pinned_token_warned.exchange(true)) {
      logging::L().Warnf(
          "enrolment: the cloud issued this till its own credential, but CV_MARKETPLACE_MERCHANT_TOKEN pins the "
          "token, so it was not kept; unset it (or set it to the till's own credential) before the shop's shared "
          "token is retired");
    }
    return;
  }
  // The cloud may repeat the token already in use. Nothing is adopted then, but a save that failed
  // earlier gets another try.
  if (token == current) {
    retryUnsaved(ctx, settings);
    return;
  }
  // The empty store id leaves the store as it is; a rotation changes the token only.
  if (adoptOwnCredential(ctx, settings, token, "")) {
    logging::L().Infof("enrolment: this till now uses its own cloud credential ({})", own);
  }
}

// ---- merchant terms ----

std::string termsLang(std::string_view locale) {
  std::string l = ToLowerASCII(TrimSpace(locale));
  // "de-AT" and "tr_TR" become "de" and "tr". Without a separator the search gives npos and substr
  // keeps the whole text.
  return l.substr(0, l.find_first_of("-_"));
}

std::string termsURL(std::string_view locale, std::string_view prefix) {
  std::string lang = termsLang(locale);
  // Languages other than German and Turkish get the British English page.
  std::string region = lang == "de" ? "de-de" : lang == "tr" ? "tr-tr" : "en-gb";
  return fmt::format("{}/{}/{}legal/merchant-terms/", kVendorSite, region, prefix);
}

std::string TermsLink(std::string_view locale) {
  const std::string channel = buildinfo::CurrentChannel();
  return termsURL(locale, channel == "sideload" || channel == "direct" ? "" : "app/");
}

// Swaps each hyphen for a non-breaking one, so the version does not wrap in running text. For
// display only: the result no longer equals kTermsVersion.
std::string UnbrokenTermsVersion(std::string_view version) {
  std::string out;
  for (char c : version) out += c == '-' ? std::string("\u2011") : std::string(1, c);
  return out;
}

// True means the terms must still be accepted before going on. A registered till or one that
// accepted this version passes without being asked; otherwise accept records the acceptance first,
// and a failed save is an error, not a pass.
Result<bool> TermsGate(const Context& ctx, Settings& settings, bool accept, std::string_view locale) {
  if (CurrentStatus().Registered || AcceptedTerms(ctx, settings).version == kTermsVersion) return false;
  if (!accept) return true;
  if (auto st = RecordTermsAcceptance(ctx, settings, locale); !st) return Fail(st.error());
  return false;
}

Status RecordTermsAcceptance(const Context& ctx, Settings& settings, std::string_view locale) {
  if (auto st = settings.Set(ctx, "marketplace.terms_version", kTermsVersion); !st) return st;
  if (auto st = settings.Set(ctx, "marketplace.terms_locale", termsLang(locale)); !st) return st;
  return settings.Set(ctx, "marketplace.terms_accepted_at", nowText());
}

TermsAcceptance AcceptedTerms(const Context& ctx, Settings& settings) {
  TermsAcceptance t;
  t.version = quietSetting(ctx, settings, "marketplace.terms_version");
  // An acceptance of another version counts as none, so a new kTermsVersion makes TermsGate ask
  // again on a till that is not registered.
  if (t.version != kTermsVersion) return TermsAcceptance{};
  t.locale = quietSetting(ctx, settings, "marketplace.terms_locale");
  t.accepted_at = quietSetting(ctx, settings, "marketplace.terms_accepted_at");
  t.accepted = true;
  return t;
}

Status SendTermsAcceptance(const Context& ctx, const config::Config& cfg, Settings& settings) {
  config::MarketplaceConfig m = Effective(cfg).Marketplace;
  auto [store, token] = currentStoreAuth(m);
  // Registration and acceptance are both checked before anything is sent.
  if (m.EndpointURL.empty() || store.empty() || token.empty()) return Fail(ErrNotRegistered);
  TermsAcceptance terms = AcceptedTerms(ctx, settings);
  if (!terms.accepted) return Fail(Error("no cloud-terms acceptance recorded on this till"));
  nlohmann::json body = {{"store_id", store}, {"terms_version", terms.version}};
  if (!terms.locale.empty()) body["terms_locale"] = terms.locale;
  auto resp = sendJSON(ctx, "POST", trimSlashes(m.EndpointURL) + "/v1/stores/terms", body.dump(), token, 4096);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(newCloudHTTPError("terms", resp->status, resp->body));
  // Written only after a 200, so a failed send leaves the earlier value and the acceptance can be
  // seen as still unsent.
  return settings.Set(ctx, "marketplace.terms_sent_version", terms.version);
}

// ---- the cloud's web front ----

std::string WebBase(std::string_view endpoint) {
  std::string base = trimSlashes(endpoint);
  if (base.ends_with("/api")) base.resize(base.size() - 4);
  return base;
}

std::string CloudLocale(std::string_view locale) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"en", "en-gb"}, {"de", "de-de"}, {"tr", "tr-tr"}, {"ar", "ar-sa"}, {"fa", "fa-ir"},
      {"pt", "pt-pt"}, {"fr", "fr-fr"}, {"es", "es-es"}, {"it", "it-it"}};
  std::string l = ToLowerASCII(TrimSpace(locale));
  // One separator from here on: "de_AT" becomes "de-at", with "de" as language and "at" as region.
  std::replace(l.begin(), l.end(), '_', '-');
  size_t dash = l.find('-');
  std::string lang = l.substr(0, dash);
  std::string region = dash == std::string::npos ? "" : l.substr(dash + 1);
  // Malformed locales fall back to British English as a whole: "de-deu" gives "en-gb" and not
  // "de-de", because its region has three letters.
  if (!lettersOnly(lang, 2, 3)) return "en-gb";
  if (dash != std::string::npos && !lettersOnly(region, 2, 2)) return "en-gb";
  for (auto [language, web] : kTable) {
    if (language != lang) continue;
    // The region counts only for "en-us". Any other is replaced by the table's own, so "de-at"
    // gives "de-de".
    return dash != std::string::npos && l == "en-us" ? l : std::string(web);
  }
  return "en-gb";
}

std::string PartnerURL(std::string_view endpoint, std::string_view store_id, std::string_view locale) {
  // Both values are percent-encoded, so an "&" in a store id cannot start another parameter.
  return fmt::format("{}/partner?lang={}&store={}", WebBase(endpoint), PercentEncode(CloudLocale(locale)),
                     PercentEncode(store_id));
}

}  // namespace cv::enroll
