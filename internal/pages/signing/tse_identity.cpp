/*
 * Checks the business identity typed in for a German shop and reads back the stored state of its
 * signing device order. parseTSEIdentityForm trims the form fields and then picks at most one
 * refusal key, with validGermanTaxNumber as its last test. loadTSEProvisioningState turns the JSON
 * under one settings key into a record, and tells an undecodable value (an error) from no order at
 * all (an empty optional).
 */
#include "internal/pages/signing/tse_identity.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"
#include "platform/http/values.h"

namespace cv::pages::signing {

namespace {

// Counted in bytes, not letters: an umlaut takes two in UTF-8, so 100 of them just fit.
constexpr size_t kMaxIdentityFieldBytes = 200;

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool validGermanTaxNumber(std::string_view text) {
  std::string s;
  for (char c : TrimSpace(text)) {
    // Only the plain space is dropped; a tab inside the text stays and is refused below.
    if (c != ' ') s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (s.empty()) return false;
  if (s.starts_with("DE")) {
    std::string_view rest = std::string_view(s).substr(2);
    return rest.size() == 9 && std::all_of(rest.begin(), rest.end(), asciiDigit);
  }
  int digits = 0;
  for (char c : s) {
    if (asciiDigit(c)) {
      ++digits;
    } else if (c != '/' && c != '.' && c != '-') {
      return false;
    }
  }
  // Separators are not counted: "12/345/67890" holds 10 digits and passes.
  return digits >= 10 && digits <= 13;
}

tseIdentityForm parseTSEIdentityForm(std::string_view country, const http::Values& form) {
  tseIdentityForm out;
  if (!EqualFoldASCII(TrimSpace(country), "DE")) return out;
  tseIdentity& id = out.identity;
  id.LegalName = std::string(TrimSpace(form.Get("tse_legal_name")));
  id.OwnerName = std::string(TrimSpace(form.Get("tse_owner_name")));
  id.TaxNumber = std::string(TrimSpace(form.Get("tse_tax_number")));
  id.Address = std::string(TrimSpace(form.Get("tse_address")));
  const std::string* fields[] = {&id.LegalName, &id.OwnerName, &id.TaxNumber, &id.Address};
  // All four blank gives no key, so a shop may leave the device out.
  if (id.empty()) return out;
  if (std::any_of(std::begin(fields), std::end(fields), [](const std::string* f) { return f->empty(); })) {
    out.key = "setup.error.tse_identity_incomplete";
  } else if (std::any_of(std::begin(fields), std::end(fields),
                         [](const std::string* f) { return f->size() > kMaxIdentityFieldBytes; })) {
    out.key = "setup.error.tse_identity_too_long";
  } else if (!validGermanTaxNumber(id.TaxNumber)) {
    out.key = "setup.error.tse_tax_number";
  }
  return out;
}

Result<std::optional<tseProvisioningState>> loadTSEProvisioningState(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return Fail(Error("no settings store"));
  auto v = deps.Settings->Get(ctx, "fiscal.tse_provisioning_state");
  if (!v) return Fail(v.error());
  // Saving no state writes an empty string, so a blank value reads as none.
  if (TrimSpace(v->value_or("")).empty()) return std::optional<tseProvisioningState>();
  auto j = nlohmann::json::parse(**v, nullptr, false);
  if (!j.is_object()) return Fail(Error("decode fiscal.tse_provisioning_state"));
  auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  // A field of the wrong JSON type reads as empty; the identity stays JSON text, which
  // tseIdentityOf takes apart.
  tseProvisioningState s{text("status"), text("country"), j.contains("identity") ? j["identity"].dump() : "",
                         text("error_code")};
  if (s.Status.empty()) return std::optional<tseProvisioningState>();
  return std::optional(s);
}

}  // namespace cv::pages::signing
