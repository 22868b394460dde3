/*
 * Builds the process configuration from environment variables in one pass, and holds the checks
 * that pass relies on. Init reads through small helpers that treat an empty variable as unset, and
 * each setting has its own answer to an unparsable value: a default, zero, a fixed boolean or an
 * error. Order matters inside Init, because later steps reuse earlier results such as the data
 * folder, the endpoint and the raw shop name. Shop names pass a single-line check and then a
 * per-character one, and the error value tells Init whether to keep the name or replace it.
 */
#include "internal/config/config.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cstdlib>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/taxrate/taxrate.h"

namespace cv::config {

const Error ErrStoreNameRequired("store name required");
const Error ErrStoreNameTooLong("store name too long");
const Error ErrStoreNameInvalid("store name has invalid characters");

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An empty variable gives the fallback too, but nothing is trimmed: a value of three spaces is
// returned as it is.
std::string EnvOr(const char* name, std::string_view fallback) {
  std::string v = Env(name);
  return v.empty() ? std::string(fallback) : v;
}

// A boolean variable; a value that is not a boolean gives `invalid`.
bool BoolOr(const char* name, bool fallback, bool invalid) {
  std::string v = Env(name);
  if (v.empty()) return fallback;
  bool b = false;
  return ParseBool(v, b) ? b : invalid;
}

// Unset or empty gives the fallback, while text that is not a number gives 0: with a fallback of
// 5, "12s" yields 0.
int64_t IntOr(const char* name, int64_t fallback) {
  std::string v = Env(name);
  if (v.empty()) return fallback;
  // Go's Atoi: an optional sign and decimal digits, within 64 bits.
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Checked before multiplying, since signed overflow is undefined. With out at
    // 922337203685477580, a next digit of 7 gives that same limit and passes as INT64_MAX; an 8
    // lowers the limit to 922337203685477579 and the result is 0.
    if (out > (INT64_MAX - (c - '0')) / 10) return 0;
    out = out * 10 + (c - '0');
  }
  return neg ? -out : out;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::string_view CompiledMarketplaceKey() { return CV_MARKETPLACE_KEY; }

Result<Config> Init() {
  Config c;
  auto& log = logging::L();

  // 1. The data folder, published at once for every path built inside it. The
  // program treats itself as the Windows build, whose default folder sits under
  // LOCALAPPDATA; elsewhere that variable is unset and "./data" stands in.
  c.DataDir = Env("CV_DATA_DIR");
  if (c.DataDir.empty()) {
    // The key is copied into a std::string because getenv needs a terminated string, which a
    // string_view does not promise.
    c.DataDir = paths::defaultFor("windows", [](std::string_view k) { return Env(std::string(k).c_str()); }, HomeDir);
  }
  paths::SetDataDir(c.DataDir);

  // 2-6. Switches.
  c.DevMode = BoolOr("CV_DEV_MODE", false, false);
  {
    std::string demo = EnvOr("CV_DEMO", "false");
    bool b = false;
    // Unlike the other switches, a bad value here stops Init. The data folder has already been
    // published by then.
    if (!ParseBool(demo, b)) {
      return Fail(Errorw(fmt::format("CV_DEMO={} is not a boolean: strconv.ParseBool: parsing {}: invalid syntax",
                                     Quote(demo), Quote(demo)),
                         {}));
    }
    c.Demo = b;
  }
  c.CSPReportOnly = BoolOr("CV_CSP_REPORT_ONLY", false, false);
  c.LANDiscovery = BoolOr("CV_LAN_DISCOVERY", true, true);
  {
    std::string nr(TrimSpace(Env("CV_NEVER_REGISTER")));
    bool b = false;
    // Only a value that parses as false leaves registration allowed. "please" fails to parse, so
    // the inner test is false and the switch turns on.
    c.NeverRegister = nr.empty() ? false : !(ParseBool(nr, b) && !b);
  }

  // 7-9. Marketplace endpoint and its time limits.
  c.Marketplace.EndpointURL = EnvOr("CV_MARKETPLACE_ENDPOINT_URL", "http://127.0.0.1:8081/api");
  {
    std::string v(TrimSpace(Env("CV_E2E_AUTO_REGISTER")));
    bool b = false;
    // Needs EndpointURL, so it must stay below the line that sets it. A remote endpoint keeps this
    // off whatever the variable says.
    c.E2EAutoRegister = ParseBool(v, b) && b && isLoopbackURL(c.Marketplace.EndpointURL);
  }
  c.Marketplace.HealthCheckTimeoutSec = IntOr("CV_MARKETPLACE_HEALTH_CHECK_TIMEOUT_SEC", 5);
  c.Marketplace.FallbackTimeoutSec = IntOr("CV_MARKETPLACE_FALLBACK_TIMEOUT_SEC", 30);
  c.Marketplace.RequestTimeoutSec = 30;

  // 10-12. Plain values.
  c.StoreName = EnvOr("CV_STORE_NAME", "My Store");
  c.ListenAddr = EnvOr("CV_LISTEN_ADDR", ":8080");
  c.DBPath = Env("CV_DB_PATH");
  if (c.DBPath.empty()) c.DBPath = paths::Join({c.DataDir, "corvane-pos.db"});
  c.LogLevel = EnvOr("CV_LOG_LEVEL", "info");
  c.Theme = EnvOr("CV_THEME", "monarch");
  c.DemoToken = Env("CV_DEMO_TOKEN");
  c.UIAllowCIDRs = Env("CV_UI_ALLOW_CIDRS");
  c.HostID = std::string(TrimSpace(Env("CV_HOST_ID")));
  c.Marketplace.StoreID = Env("CV_MARKETPLACE_STORE_ID");
  // Taken before the shop name is checked, so the id keeps the raw name even if step 13 replaces
  // it.
  if (c.Marketplace.StoreID.empty()) c.Marketplace.StoreID = EnvOr("CV_STORE_NAME", "My Store");
  c.Marketplace.DeviceID = Env("CV_MARKETPLACE_DEVICE_ID");
  c.Marketplace.PublicKey = Env("CV_MARKETPLACE_PUBLIC_KEY");
  c.Marketplace.UploadToken = Env("CV_MARKETPLACE_UPLOAD_TOKEN");
  c.Marketplace.MerchantToken = Env("CV_MARKETPLACE_MERCHANT_TOKEN");
  c.Marketplace.ClientID = Env("CV_MARKETPLACE_CLIENT_ID");
  c.Marketplace.APIVersion = EnvOr("CV_MARKETPLACE_API_VERSION", "1.0.0");
  c.Marketplace.DevOverrideURL = Env("CV_MARKETPLACE_DEV_OVERRIDE_URL");
  c.Marketplace.DevMode = c.DevMode;

  // 13. The shop name: blank and placeholder names stay as they are (the shop
  // names itself later); anything else unusable falls back to "My Store".
  if (auto checked = CheckStoreName(c.StoreName); !checked && !Is(checked.error(), ErrStoreNameRequired)) {
    log.Warnf("config: CV_STORE_NAME is not usable as a shop name ({}); ignoring it", checked.error());
    c.StoreName = "My Store";
  }

  // 14. A key compiled into the build always wins.
  if (std::string_view key = CompiledMarketplaceKey(); !key.empty()) {
    if (!c.Marketplace.PublicKey.empty() && !EqualFoldASCII(c.Marketplace.PublicKey, key)) {
      log.Warnf(
          "config: CV_MARKETPLACE_PUBLIC_KEY differs from the key compiled into this build; using the compiled key "
          "(ADR-0158)");
    }
    c.Marketplace.PublicKey = std::string(key);
  }

  // 15-18. Money and language defaults.
  int64_t bp = 0;
  // Basis points, hundredths of a percent: "7,5" gives 750. A rate that does not parse gives 2000,
  // the same as the default of 20.
  c.Locales.TaxRateBP = taxrate::ParsePercent(EnvOr("CV_TAX_RATE", "20"), bp) ? bp : 2000;
  c.Locales.TaxInclusive = BoolOr("CV_TAX_INCLUSIVE", true, false);
  c.Locales.Currency = EnvOr("CV_CURRENCY", "GBP");
  c.Locales.CurrencyDisplay = "auto";
  c.Locales.Locale = EnvOr("CV_DEFAULT_LOCALE", "en-US");
  c.DefaultLocale = EnvOr("CV_MARKETPLACE_LOCALE", "en-US");
  c.CompiledDefaultLocale = c.Locales.Locale;
  return c;
}

Result<std::string> NormalizeStoreName(std::string_view name) {
  // Comes first so that the decoding loops below only meet well-formed text.
  if (!ValidUTF8(name)) return Fail(ErrStoreNameInvalid);
  std::string_view s = TrimUnicodeSpace(name);
  size_t count = 0;
  bool only_format = true;
  for (size_t i = 0; i < s.size();) {
    // DecodeRune moves i forward, which is why the loop has no step of its own. The count is in
    // code points, so 80 two-byte letters still fit.
    [[maybe_unused]] char32_t r = DecodeRune(s, i);
    ++count;
  }
  if (count == 0) return Fail(ErrStoreNameRequired);
  if (count > 80) return Fail(ErrStoreNameTooLong);
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return Fail(ErrStoreNameInvalid);
    // Embedding, override and isolate controls can make a name display in a different order from
    // the one stored.
    if ((r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) return Fail(ErrStoreNameInvalid);
    bool format = u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR;
    // The zero-width non-joiner and joiner are let through because some scripts and joined emoji
    // need them; a soft hyphen or zero-width space is refused.
    if (format && r != 0x200C && r != 0x200D) return Fail(ErrStoreNameInvalid);
    if (!format) only_format = false;
  }
  // A name made of joiners alone would look blank, so it is reported like an empty one.
  if (only_format) return Fail(ErrStoreNameRequired);
  if (IsPlaceholderStoreName(s)) return Fail(ErrStoreNameRequired);
  return std::string(s);
}

Result<std::string> CheckStoreName(std::string_view name) {
  auto single = catalogrules::CheckSingleLineName(name);
  if (!single) {
    // Wraps both errors, so Is() matches either the shop-name error or the rule's own.
    return Fail(Errorw(fmt::format("{}: {}", ErrStoreNameInvalid, single.error()), {ErrStoreNameInvalid, single.error()}));
  }
  return NormalizeStoreName(*single);
}

bool IsPlaceholderStoreName(std::string_view name) {
  std::string_view s = TrimUnicodeSpace(name);
  return s.empty() || EqualFoldASCII(s, "My Store") || EqualFoldASCII(s, "Corvane store");
}

bool isLoopbackURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  std::string scheme = ToLowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  std::string host(std::string_view(u->encoded_host_address()));
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), loop)) return true;
    // An IPv4-mapped loopback address counts as loopback too.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(mapped, mapped + 12, v6.s6_addr) && v6.s6_addr[12] == 127;
  }
  return false;
}

const re2::RE2& PlaceholderPattern() {
  // Built on first use and never deleted, so the reference stays valid even while other statics
  // are being destroyed at exit.
  static const re2::RE2* re = new re2::RE2(R"(%(\[\d+\])?[-+#0]*(\d+|\*)?(\.(\d+|\*))?[a-zA-Z])");
  return *re;
}

}  // namespace cv::config
