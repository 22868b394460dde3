/*
 * Builds a Config by running straight through the settings, with settingsReader holding the first
 * error so that no step has to test for it. The receipt policy is settled in a fixed order: stored
 * value, legacy switch, plug-ins, then document suppression, which has the last word. AutoPrint is
 * derived from the result.
 */
#include "internal/print/printer_config.h"

#include "internal/base/text.h"
#include "internal/print/default_charset.h"
#include "internal/print/receipt_policy.h"

namespace cv::print {

namespace {

// Reads keys in order until one fails; from then on every key is its default.
class settingsReader {
 public:
  settingsReader(const Context& ctx, const SettingGetter& get) : ctx_(ctx), get_(get) {}

  // The trimmed value when stored and not blank, else the default.
  std::string Get(std::string_view key, std::string_view fallback) {
    // Without a getter the defaults are used and no error is reported.
    if (err_ || !get_) return std::string(fallback);
    auto v = get_(ctx_, key);
    if (!v) {
      err_ = v.error();
      return std::string(fallback);
    }
    if (!v->has_value()) return std::string(fallback);
    std::string_view trimmed = TrimUnicodeSpace(**v);
    return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
  }

  const std::optional<Error>& err() const { return err_; }

 private:
  // References only: the reader must not outlive the resolve call that made it.
  const Context& ctx_;
  const SettingGetter& get_;
  std::optional<Error> err_;
};

}  // namespace

namespace {

}  // namespace

ConfigRead resolvePrinterConfig(const Context& ctx, const ConfigDeps& deps, bool customer_facing) {
  settingsReader read(ctx, deps.Settings);
  Config c;
  c.Mode = read.Get("printer.mode", "off");
  c.Address = read.Get("printer.address", "");
  c.Device = read.Get("printer.device", "");
  c.Charset = read.Get("printer.charset", "");
  std::string policy = read.Get("printer.receipt_policy", "");
  c.KitchenAddress = read.Get("printer.kitchen_addr", "");
  // Compared after trimming: " 5 " gives 5, while "05" and "7" give 2.
  c.DrawerPin = read.Get("printer.drawer_pin", "2") == "5" ? 5 : 2;
  c.VoucherSlip = read.Get("printer.voucher_slip", "false") == "true";

  // "Always" is not a known policy, so auto_print decides; a missing switch counts as "true".
  if (!knownReceiptPolicy(policy)) policy = read.Get("printer.auto_print", "true") == "true" ? "always" : "never";
  if (!read.err() && deps.Policy) policy = narrowReceiptPolicy(policy, deps.Policy->AskReceiptPolicy(ctx));
  // Applies after a failed read too, when the policy is only a default.
  if (customer_facing) {
    if (deps.DocumentsSuppressed && deps.DocumentsSuppressed(ctx)) policy = "never";
  }
  c.ReceiptPolicy = policy;
  c.AutoPrint = policy == "always";
  if (c.Charset.empty()) {
    std::string currency = read.Get("store.currency", "");
    std::string locale = read.Get("store.locale", "");
    c.Charset = DefaultCharset(currency, locale);
  }
  // Taken after the last Get, so a failed currency or locale read is reported as well.
  return ConfigRead{std::move(c), read.err()};
}

Config printerConfig(const Context& ctx, const ConfigDeps& deps) {
  return resolvePrinterConfig(ctx, deps, true).config;
}

ConfigRead printerConfigChecked(const Context& ctx, const ConfigDeps& deps) {
  return resolvePrinterConfig(ctx, deps, true);
}

}  // namespace cv::print
