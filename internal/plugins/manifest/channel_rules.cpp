// Where a plug-in runs and the sales-channel block: a channel plug-in is run
// by the cloud's plug-in host under channel contract 1 and declares nothing
// but its channel block; every other plug-in runs on the till.

#include <libpsl.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include <boost/url/parse.hpp>

#include "internal/base/text.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {
namespace {

constexpr std::array<std::string_view, 12> kCapabilities = {
    "items", "variants", "categories", "images", "stock", "orders", "fulfilment", "refunds", "cancel", "customers",
    "compare_at", "item_create"};
constexpr std::array<std::string_view, 7> kPushFields = {"name",  "description", "sku",          "barcodes",
                                                         "price", "compare_at",  "category_path"};
// Headers a credential or a signature may not ride on: they frame, route or
// authenticate the request itself.
constexpr std::array<std::string_view, 22> kRefusedHeaders = {
    "host",          "content-length", "transfer-encoding", "connection",      "upgrade",         "te",
    "trailer",       "proxy-authorization", "proxy-authenticate", "expect",    "content-type",    "content-encoding",
    "cookie",        "set-cookie",     "forwarded",         "origin",          "max-forwards",    "keep-alive",
    "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "x-real-ip"};
// What an account pattern must refuse in front of the suffix.
const std::array<std::string, 16> kAccountProbes = {
    "evil.example/x", "evil.example/", "a@b", "a:b", "a?b", "a#b", "a b", "a\\b", "a/b", "", ".", "a_b", "a\n",
    std::string("a\0b", 3), "[::1]", "127.0.0.1"};
// Takes the place of {account} while a template is parsed, since a URL may not hold braces. The
// top-level name .invalid is reserved and belongs to no real host.
constexpr std::string_view kPlaceholderHost = "account-placeholder.invalid";

// Exact and case-sensitive; a caller folds the case first where it should not matter.
template <size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}
template <size_t N>
std::string joined(const std::array<std::string_view, N>& table, std::string_view sep) {
  std::string out;
  for (auto v : table) out += (out.empty() ? "" : std::string(sep)) + std::string(v);
  return out;
}
// For messages only: the entries till and cloud become [till cloud], an empty list [].
std::string listText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}
// The whole name must be letters, digits and inner hyphens: X-Api-Key passes; an empty name, "-x"
// and "x_y" do not. The table is in lower case, so the name is folded first and "Cookie" is
// refused like "cookie".
bool usableHeader(std::string_view h) {
  static const RE2 re("[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?");
  return RE2::FullMatch(h, re) && !inTable(kRefusedHeaders, ToLowerASCII(h));
}

// Tells whether domain is a suffix under which names are registered, such as co.uk. Only the
// list's ICANN section counts, so suffixes from its private section are not reported. The second
// flag turns off the default rule by which an unlisted top-level name counts as a suffix.
bool icannPublicSuffix(const std::string& domain) {
  // Debian's list, read once; without it every suffix passes this test.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p ? p : psl_builtin();
  }();
  return psl && psl_is_public_suffix2(psl, domain.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE);
}

// Judges the pattern by trying it, since its text alone does not tell what it matches. The suffix
// is checked before the probes because each probe is joined to it. With ".myshop.example",
// ^[a-z0-9-]+\.myshop\.example$ refuses every probe, while ^.+\.myshop\.example$ accepts
// "evil.example/x.myshop.example" and is turned down.
Status validateChannelAccount(const std::string& account, const std::string& suffix) {
  if (account.empty() || account.size() > 256) {
    return Fail(Errorf("manifest channel.account must be a pattern of 1 to {} characters", 256));
  }
  if (!account.starts_with('^') || !account.ends_with('$')) {
    return Fail(Error("manifest channel.account must be anchored (start with ^, end with $)"));
  }
  // Quiet keeps RE2 from logging a bad pattern; the error goes into the answer instead.
  RE2 pattern(account, RE2::Quiet);
  if (!pattern.ok()) return Fail(Errorf("manifest channel.account is not a valid pattern: {}", pattern.error()));
  static const RE2 suffix_re(R"((\.[a-z0-9]([a-z0-9-]*[a-z0-9])?){2,})");
  if (!RE2::FullMatch(suffix, suffix_re)) {
    return Fail(Errorf("manifest channel.account_suffix {} must be a dot followed by at least two lower-case DNS "
                       "labels, like \".myshop.example\"",
                       Quote(suffix)));
  }
  // The match above makes sure of a leading dot and two labels, so both cuts find their dot and
  // last is not empty. ".0.0.1" gives the domain 0.0.1 and the last label "1", which is refused.
  std::string domain = suffix.substr(1);
  std::string last = domain.substr(domain.rfind('.') + 1);
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("manifest channel.account_suffix {} ends in a number: an address, not a domain", Quote(suffix)));
  }
  if (icannPublicSuffix(domain)) {
    return Fail(Errorf("manifest channel.account_suffix {} is a public suffix: it would allow any registrant under it",
                       Quote(suffix)));
  }
  for (const auto& probe : kAccountProbes) {
    std::string host = probe + suffix;
    // PartialMatch adds no anchors, so the pattern's own ^ and $ have to do the refusing.
    // FullMatch would supply them and hide a pattern that lacks one in some alternative.
    if (RE2::PartialMatch(host, pattern)) {
      return Fail(Errorf("manifest channel.account pattern accepts {} in front of the suffix: it must match only a "
                         "plain host name label",
                         Quote(host)));
    }
  }
  return Ok();
}

// Serves both URL templates. An empty URL fails the prefix test, which is how a missing token_url
// gets refused. The slash in the prefix ends the host, so what follows cannot extend the account's
// name.
Status checkChannelTemplateURL(std::string_view field, const std::string& url) {
  constexpr std::string_view kStart = "https://{account}/";
  if (!url.starts_with(kStart)) {
    return Fail(Errorf("manifest channel.auth.{} {} must start with {}", field, Quote(url), kStart));
  }
  // Cutting one character less than the prefix keeps its slash: "{account}/oauth/token" becomes
  // "account-placeholder.invalid/oauth/token".
  std::string filled = "https://" + std::string(kPlaceholderHost) + url.substr(kStart.size() - 1);
  auto u = boost::urls::parse_absolute_uri(filled);
  // u is tested first because the other calls need a parsed URL. path() is percent-decoded, so a
  // brace written as %7B is found as well.
  bool ok = u && u->host() == kPlaceholderHost && !u->has_port() && !u->has_userinfo() && !u->has_query() &&
            !u->has_fragment() && u->path().find_first_of("{}") == std::string::npos;
  if (!ok) {
    return Fail(Errorf("manifest channel.auth.{} {} must be https://{{account}}/<path> with no credentials, query or "
                       "other template",
                       field, Quote(url)));
  }
  return Ok();
}

// Stops at the first rule that fails. seen catches a grant listed twice and later tells whether
// authorize_url is needed.
Status validateChannelAuth(const std::optional<ManifestChannelAuth>& auth) {
  if (!auth) return Fail(Error("manifest channel.auth is required"));
  if (auth->Grants.empty()) return Fail(Error("manifest channel.auth.grants must list code, client_credentials or both"));
  std::set<std::string> seen;
  for (const auto& g : auth->Grants) {
    if (g != "code" && g != "client_credentials") {
      return Fail(Errorf("manifest channel.auth.grants {} is not one of code|client_credentials", Quote(g)));
    }
    if (!seen.insert(g).second) return Fail(Errorf("manifest channel.auth.grants lists {} twice", Quote(g)));
  }
  // client_credentials alone needs no authorize_url, but one that is given has to be valid all the
  // same.
  if (seen.contains("code") || !auth->AuthorizeURL.empty()) {
    if (auto st = checkChannelTemplateURL("authorize_url", auth->AuthorizeURL); !st) return st;
  }
  if (auto st = checkChannelTemplateURL("token_url", auth->TokenURL); !st) return st;
  if (auth->Scopes.empty() || auth->Scopes.size() > 64) {
    return Fail(Errorf("manifest channel.auth.scopes must list 1 to {} scopes", 64));
  }
  static const RE2 scope_re(R"([a-z0-9_:.\-]{1,100})");
  for (const auto& s : auth->Scopes) {
    if (!RE2::FullMatch(s, scope_re)) return Fail(Errorf("manifest channel.auth.scopes {} is not a valid scope", Quote(s)));
  }
  if (!auth->Inject || auth->Inject->Header.empty()) return Fail(Error("manifest channel.auth.inject.header is required"));
  if (!usableHeader(auth->Inject->Header)) {
    return Fail(Errorf("manifest channel.auth.inject.header {} cannot carry a credential", Quote(auth->Inject->Header)));
  }
  return Ok();
}

// No block, or a block with neither topics nor verify, passes. A verify part is checked in full
// even when no topic is listed.
Status validateChannelWebhooks(const std::optional<ManifestChannelWebhook>& w) {
  if (!w) return Ok();
  if (w->Topics.size() > 64) {
    return Fail(Errorf("manifest channel.webhooks.topics lists {} topics (at most {})", w->Topics.size(), 64));
  }
  static const RE2 topic_re(R"([a-z0-9_./\-]{1,100})");
  std::set<std::string> seen;
  for (const auto& t : w->Topics) {
    if (!RE2::FullMatch(t, topic_re)) return Fail(Errorf("manifest channel.webhooks.topics {} is not a valid topic", Quote(t)));
    if (!seen.insert(t).second) return Fail(Errorf("manifest channel.webhooks.topics lists {} twice", Quote(t)));
  }
  if (!w->Verify) {
    if (w->Topics.empty()) return Ok();
    return Fail(Error("manifest channel.webhooks.verify is required when topics are listed (the host verifies every "
                      "webhook)"));
  }
  if (!usableHeader(w->Verify->Header)) {
    return Fail(Errorf("manifest channel.webhooks.verify.header {} is not a usable header name", Quote(w->Verify->Header)));
  }
  if (w->Verify->Alg != "hmac-sha256") {
    return Fail(Errorf("manifest channel.webhooks.verify.alg {} is not supported (hmac-sha256)", Quote(w->Verify->Alg)));
  }
  if (w->Verify->Encoding != "base64" && w->Verify->Encoding != "hex") {
    return Fail(Errorf("manifest channel.webhooks.verify.encoding {} is not base64 or hex", Quote(w->Verify->Encoding)));
  }
  return Ok();
}

// id serves only to build the prefix for schedule names. The first broken rule ends the check, so
// a call reports one message at a time.
Status validateChannelBlock(std::string_view id, const ManifestChannel& c) {
  if (c.Kind != "webshop" && c.Kind != "marketplace") {
    return Fail(Errorf("manifest channel.kind {} is not one of webshop|marketplace", Quote(c.Kind)));
  }
  if (auto st = validateChannelAccount(c.Account, c.AccountSuffix); !st) return st;
  if (auto st = validateChannelAuth(c.Auth); !st) return st;
  if (c.Capabilities.size() > 32) {
    return Fail(Errorf("manifest channel.capabilities lists {} entries (at most {})", c.Capabilities.size(), 32));
  }
  for (const auto& [name, dir] : c.Capabilities) {
    if (!inTable(kCapabilities, name)) {
      return Fail(Errorf("manifest channel.capabilities has unknown capability {} (allowed: {})", Quote(name),
                         joined(kCapabilities, ", ")));
    }
    // Leaving a capability out is the way to say none; an empty direction is refused.
    if (dir != "push" && dir != "pull" && dir != "both") {
      return Fail(Errorf("manifest channel.capabilities[{}] is {} (allowed: push|pull|both, or omit the capability)",
                         Quote(name), Quote(dir)));
    }
  }
  if (c.Limits && (c.Limits->MaxOptions < 0 || c.Limits->MaxVariants < 0)) {
    return Fail(Error("manifest channel.limits must not be negative"));
  }
  std::set<std::string> seen;
  for (const auto& f : c.PushFields) {
    if (!inTable(kPushFields, f)) {
      return Fail(Errorf("manifest channel.push_fields has unknown field {} (allowed: {})", Quote(f),
                         joined(kPushFields, ", ")));
    }
    if (!seen.insert(f).second) return Fail(Errorf("manifest channel.push_fields lists {} twice", Quote(f)));
  }
  if (auto st = validateChannelWebhooks(c.Webhooks); !st) return st;
  static const RE2 event_re("[a-z][a-z0-9_]{0,63}");
  for (size_t i = 0; i < c.Schedules.size(); ++i) {
    const auto& s = c.Schedules[i];
    std::string own = std::string(id) + ".";
    // For the id com.example.widget, "reconcile" and "com.example.widget.reconcile" pass.
    // "com.example.other.reconcile" does not: it lacks the prefix, and event_re takes no dots.
    bool named = RE2::FullMatch(s.Event, event_re) ||
                 (s.Event.starts_with(own) && RE2::FullMatch(s.Event.substr(own.size()), event_re));
    if (!named) {
      return Fail(Errorf("manifest channel.schedules[{}].event {} must be a lower-case name like \"reconcile\" or "
                         "<plugin-id>.<name>",
                         i, Quote(s.Event)));
    }
    // Goes before the jitter check, which then has a positive every_s to compare with: at 60,
    // jitter_s may be 0 to 60.
    if (s.EveryS < 30) {
      return Fail(Errorf("manifest channel.schedules[{}].every_s must be at least {} (got {})", i, 30, s.EveryS));
    }
    if (s.JitterS < 0 || s.JitterS > s.EveryS) {
      return Fail(Errorf("manifest channel.schedules[{}].jitter_s must be between 0 and every_s (got {})", i, s.JitterS));
    }
  }
  return Ok();
}

// Each row pairs a test for a field with its name in the message, and the first row that holds is
// reported. Empty, zero or unset counts as not declared, so wasm_abi 0 passes. The "limits" row is
// the manifest's own; channel.limits stays allowed. A new manifest field that channel plug-ins may
// not use needs a row here, or it is accepted.
Status refuseTillPluginFields(const Manifest& m) {
  const std::pair<bool, std::string_view> fields[] = {
      {!m.Entries.empty(), "entries"},
      {!m.Settings.empty(), "settings"},
      {!m.Hooks.empty(), "hooks"},
      {!m.Provides.empty(), "provides"},
      {!m.Markets.empty(), "markets"},
      {m.WasmABI != 0, "wasm_abi"},
      {m.Limits.has_value(), "limits"},
      {!m.Schedules.empty(), "schedules (use channel.schedules)"},
      {m.DB.has_value(), "db"},
      {m.Retention.has_value(), "retention"},
      {!m.ViewsUsed.empty(), "views_used"},
      {!m.SettingsTabs.empty() || !m.SettingsTests.empty() || m.SettingsSetup.has_value(),
       "settings_tabs, settings_tests and settings_setup"},
  };
  for (const auto& [declared, name] : fields) {
    if (declared) {
      return Fail(Errorf("a channel plugin may not declare {}: it runs in the cloud host and reads only the channel "
                         "block",
                         name));
    }
  }
  return Ok();
}

}  // namespace

// Entry to these rules for till and channel plug-ins alike. hosts is checked for both; then
// canonical_type picks the branch: other types may carry no channel part, while a channel plug-in
// must meet each rule down to its block. The order decides which message a manifest with several
// faults gets.
Status validateChannelFields(const Manifest& m) {
  if (m.Hosts && m.Hosts->empty()) return Fail(Error("manifest hosts must not be empty (omit it for a till plugin)"));
  // The conditional yields a temporary vector, and binding it to a const reference keeps it alive
  // to the end of the function.
  const auto& declared = m.Hosts ? *m.Hosts : std::vector<std::string>{};
  std::set<std::string> hosts;
  for (const auto& h : declared) {
    if (h != "till" && h != "cloud") {
      return Fail(Errorf("manifest hosts {} is not {} or {}", Quote(h), Quote("till"), Quote("cloud")));
    }
    if (!hosts.insert(h).second) return Fail(Errorf("manifest hosts lists {} twice", Quote(h)));
  }
  if (m.CanonicalType != "channel") {
    if (m.Channel) {
      return Fail(Errorf("manifest channel block is only allowed on a plugin of canonical_type {}", Quote("channel")));
    }
    if (m.ChannelContract != 0) {
      return Fail(Errorf("manifest channel_contract is only allowed on a plugin of canonical_type {}", Quote("channel")));
    }
    if (hosts.contains("cloud")) {
      return Fail(Errorf("manifest hosts {} is only allowed on a plugin of canonical_type {}", Quote("cloud"),
                         Quote("channel")));
    }
    return Ok();
  }
  // An exact comparison: omitted hosts, which print as [], and a list of both till and cloud are
  // refused alike.
  if (declared != std::vector<std::string>{"cloud"}) {
    return Fail(Errorf("a channel plugin must declare hosts [{}] (got {})", Quote("cloud"), listText(declared)));
  }
  // Checked before the block, so a plug-in made for another contract hears of the contract and not
  // of some block rule.
  if (m.ChannelContract != 1) {
    return Fail(Errorf("manifest channel_contract {} is not served; this till knows channel_contract {}",
                       m.ChannelContract, 1));
  }
  // Has to come before the final call, which dereferences m.Channel.
  if (!m.Channel) return Fail(Error("a channel plugin must declare a channel block"));
  if (auto st = refuseTillPluginFields(m); !st) return st;
  if (m.Runtime != "wasm") {
    return Fail(Errorf("a channel plugin must use runtime {} (got {})", Quote("wasm"), Quote(m.Runtime)));
  }
  // The braces are literal text here, and the list must hold this one entry and nothing else.
  if (m.Permissions != std::vector<std::string>{"net:{account}"}) {
    return Fail(Errorf("a channel plugin's only permission is {} (got {})", Quote("net:{account}"),
                       listText(m.Permissions)));
  }
  return validateChannelBlock(m.ID, *m.Channel);
}

}  // namespace cv::plugins::manifest
