#pragma once
// The one value through which the server reads and writes settings, and the
// boot steps that tie the process configuration to the stored shop settings:
// stored values win over configured ones, missing ones are filled from the
// configuration, and the stored forms are normalised at every boot.
// Safe from any thread (it holds nothing but the repository).

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/settings/settings_repo.h"

namespace cv::config {
struct Config;
}

namespace cv::settings {

class Store {
 public:
  explicit Store(db::DB& db) : repo_(db) {}

  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) const {
    return repo_.Get(ctx, repo_.handle(), key);
  }
  Status Set(const Context& ctx, std::string_view key, std::string_view value) const {
    return repo_.Set(ctx, repo_.handle(), key, value);
  }
  Result<std::string> GetOrCreate(const Context& ctx, std::string_view key, std::string_view value) const {
    return repo_.GetOrCreate(ctx, repo_.handle(), key, value);
  }
  Result<SettingsMap> GetByPrefix(const Context& ctx, std::string_view prefix) const {
    return repo_.GetByPrefix(ctx, repo_.handle(), prefix);
  }
  Status SetMany(const Context& ctx, const SettingsMap& values) const {
    return repo_.SetMany(ctx, repo_.handle(), values);
  }
  Status SetIfReplica(const Context& ctx, const SettingsMap& values) const {
    return repo_.SetIfReplica(ctx, repo_.handle(), values);
  }
  Result<bool> IsReplica(const Context& ctx) const { return repo_.IsReplica(ctx, repo_.handle()); }
  Result<SettingsMap> All(const Context& ctx) const { return repo_.All(ctx, repo_.handle()); }

  // Puts the stored shop settings (theme, name, currency and its display,
  // locale, tax-inclusive flag, tax rate) into cfg where they are set; a key
  // that cannot be read leaves the configured value. Never fails.
  void LoadRuntimeConfig(const Context& ctx, config::Config& cfg) const;
  // Writes cfg's shop settings back in one batch, normalised. A shop name the
  // name check refuses is left out, and so is a stored tax rate that cannot be
  // read or understood (with a WARN line), so it is never overwritten.
  Status SaveRuntimeConfig(const Context& ctx, const config::Config& cfg) const;

  // Moves a set-up till that still prints with the untouched "utf8" character
  // set onto the default set for its currency and language, once per database
  // (the marker "printer.charset.adopted" = "v3" ends it). A till not yet set up
  // is looked at again at the next boot.
  struct CharsetAdoption {
    std::string previous;
    std::string next;
    bool changed = false;
  };
  Result<CharsetAdoption> AdoptDefaultPrinterCharset(const Context& ctx) const;

  // "store.tax_rate" trimmed.
  Result<std::string> storedTaxRate(const Context& ctx) const;

 private:
  SettingsRepo repo_;
};

// "symbol" and "code" as they are; anything else is "auto".
std::string_view normalizeCurrencyDisplay(std::string_view v);

}  // namespace cv::settings
