// The sales-channel block: a manifest that a cloud-hosted channel plug-in
// may carry, each rule's refusal, and the block written and read back.
#include <gtest/gtest.h>

#include <functional>

#include "internal/plugins/manifest/decode.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {
namespace {

// Baseline for both rule tests: it passes the channel rules as it stands, so when a case changes
// one thing and is refused, the change is the cause. It is returned by value, so a case can edit
// its own copy freely.
Manifest shopChannel() {
  Manifest m;
  m.ID = "com.example.shop";
  m.Name = "Shop";
  m.Version = "1.0.0";
  m.Entrypoint = "plugin.wasm";
  m.Runtime = "wasm";
  m.CanonicalType = "channel";
  m.DeviceArch = "any";
  m.Hosts = {"cloud"};
  m.ChannelContract = 1;
  m.Permissions = {"net:{account}"};
  ManifestChannel c;
  c.Kind = "webshop";
  // One letter or digit, then up to 62 more characters that may also be hyphens, so an account is
  // 1 to 63 characters long. The dot is in neither class, which keeps the account a single label
  // in front of the suffix.
  c.Account = "^[a-z0-9][a-z0-9-]{0,62}$";
  c.AccountSuffix = ".myshop.example";
  c.Auth = ManifestChannelAuth{.Grants = {"code"},
                               .AuthorizeURL = "https://{account}/oauth/authorize",
                               .TokenURL = "https://{account}/oauth/token",
                               .Scopes = {"read_products", "write_orders"},
                               .Inject = ManifestChannelAuthInject{"X-Shop-Access-Token"}};
  // Orders is given before items here, while the written text checked below has items first.
  c.Capabilities = {{"orders", "pull"}, {"items", "push"}};
  c.PushFields = {"name", "price"};
  c.Webhooks = ManifestChannelWebhook{.Topics = {"orders/create"},
                                      .Verify = ManifestChannelWebhookVerify{"X-Shop-Hmac", "hmac-sha256", "base64"}};
  // 300 seconds is well above the floor of 30 that the "fast schedule" case runs into.
  c.Schedules = {{.Event = "reconcile", .EveryS = 300, .JitterS = 30}};
  m.Channel = c;
  return m;
}

// Turns the outcome into one string, so a pass and a refusal are compared in the same way and a
// failed check prints the actual message. Only validateChannelFields runs, so the other manifest
// rules have no say in these tests.
std::string verdict(const Manifest& m) {
  auto st = validateChannelFields(m);
  return st ? "(ok)" : st.error().message();
}

TEST(ChannelBlocks, ValidBlockPassesAndReadsBackAsWritten) {
  Manifest m = shopChannel();
  EXPECT_EQ(verdict(m), "(ok)");
  auto text = MarshalManifest(m);
  // Has to be an ASSERT: the following lines dereference text, which holds no manifest text if
  // writing failed.
  ASSERT_TRUE(text);
  // The fragment has no blanks, so this pins the compact form as well as the order of the names.
  EXPECT_NE(text->find(R"("capabilities":{"items":"push","orders":"pull"})"), std::string::npos)
      << "capabilities in byte order of their names";
  auto back = DecodeManifest(*text);
  ASSERT_TRUE(back) << back.error();
  // Compares whole manifests, so a field set in shopChannel that is written but not read back, or
  // read into the wrong place, fails here. A new channel field is covered only once shopChannel
  // gives it a value other than its default.
  EXPECT_EQ(*back, m);
}

// In the pattern cases the suffix is good, and in the suffix cases the pattern is good, so each
// message can be put down to one of the two. Every quoted probe matches its pattern as a whole:
// "^[0-9][a-z0-9.]*$" admits "127.0.0.1.myshop.example" because a digit comes first and only
// digits, letters and dots follow.
TEST(ChannelBlocks, AccountPatternsAndSuffixes) {
  struct Case {
    // Here want is the start of the expected message, not all of it. The unbalanced "^([a-z]+$"
    // case stops after the colon and leaves the wording of the pattern error open.
    std::string account, suffix, want;
  } cases[] = {
      {"[a-z]+", ".myshop.example", "manifest channel.account must be anchored (start with ^, end with $)"},
      {"^([a-z]+$", ".myshop.example", "manifest channel.account is not a valid pattern: "},
      // Patterns name the account label; one that also admits what could
      // stand in front of the suffix is refused by the first probe it admits.
      {"^[a-z/.]+$", ".myshop.example",
       "manifest channel.account pattern accepts \"evil.example/x.myshop.example\" in front of the suffix: it must "
       "match only a plain host name label"},
      {"^[a-z.@]+$", ".myshop.example", "manifest channel.account pattern accepts \"a@b.myshop.example\""},
      {"^[a-z_.]+$", ".myshop.example", "manifest channel.account pattern accepts \".myshop.example\""},
      {"^[0-9][a-z0-9.]*$", ".myshop.example", "manifest channel.account pattern accepts \"127.0.0.1.myshop.example\""},
      {"^[a-z]+$", "myshop.example", "manifest channel.account_suffix \"myshop.example\" must be a dot followed by"},
      {"^[a-z]+$", ".example", "manifest channel.account_suffix \".example\" must be a dot followed by"},
      {"^[a-z]+$", ".MyShop.example", "manifest channel.account_suffix \".MyShop.example\" must be a dot"},
      {"^[a-z]+$", ".example.10", "manifest channel.account_suffix \".example.10\" ends in a number"},
      {"^[a-z]+$", ".co.uk", "manifest channel.account_suffix \".co.uk\" is a public suffix"},
      {"^[a-z]+$", ".github.io", "(ok)"},  // the list's private section only
  };
  for (const auto& c : cases) {
    Manifest m = shopChannel();
    m.Channel->Account = c.account;
    m.Channel->AccountSuffix = c.suffix;
    // The verdict is cut to the length of want before comparing. A verdict shorter than want stays
    // whole and so counts as a mismatch, which means "(ok)" can't pass for an expected refusal.
    EXPECT_EQ(verdict(m).substr(0, c.want.size()), c.want) << c.account << " " << c.suffix;
  }
}

// Each case breaks one rule of the baseline through a small function, since the changes reach into
// different parts of the manifest and can't be listed as plain values.
TEST(ChannelBlocks, AuthHeadersAndTheRestOfTheBlock) {
  using Change = std::function<void(Manifest&)>;
  struct Case {
    std::string name;
    // Runs on a fresh baseline and dereferences the optional blocks in it without checking. If
    // shopChannel stopped setting Auth, Inject, Webhooks or Verify, these functions would access
    // empty optionals.
    Change change;
    std::string want;
  };
  // The order of the cases doesn't matter, as none sees another's change. The last two are a pair:
  // a channel plug-in without the block is refused, and so is the block on a plug-in of another
  // type.
  std::vector<Case> cases = {
      {"cookie header", [](Manifest& m) { m.Channel->Auth->Inject->Header = "Cookie"; },
       "manifest channel.auth.inject.header \"Cookie\" cannot carry a credential"},
      {"forwarded header", [](Manifest& m) { m.Channel->Auth->Inject->Header = "X-Forwarded-Host"; },
       "manifest channel.auth.inject.header \"X-Forwarded-Host\" cannot carry a credential"},
      {"header with a blank", [](Manifest& m) { m.Channel->Auth->Inject->Header = "X Token"; },
       "manifest channel.auth.inject.header \"X Token\" cannot carry a credential"},
      {"no inject", [](Manifest& m) { m.Channel->Auth->Inject.reset(); }, "manifest channel.auth.inject.header is required"},
      {"signature on host", [](Manifest& m) { m.Channel->Webhooks->Verify->Header = "host"; },
       "manifest channel.webhooks.verify.header \"host\" is not a usable header name"},
      {"token url with a query", [](Manifest& m) { m.Channel->Auth->TokenURL = "https://{account}/t?x=1"; },
       "manifest channel.auth.token_url \"https://{account}/t?x=1\" must be https://{account}/<path> with no "
       "credentials, query or other template"},
      {"token url templated twice", [](Manifest& m) { m.Channel->Auth->TokenURL = "https://{account}/{account}"; },
       "manifest channel.auth.token_url \"https://{account}/{account}\" must be https://{account}/<path>"},
      {"token url elsewhere", [](Manifest& m) { m.Channel->Auth->TokenURL = "https://evil.example/t"; },
       "manifest channel.auth.token_url \"https://evil.example/t\" must start with https://{account}/"},
      {"no token url", [](Manifest& m) { m.Channel->Auth->TokenURL.clear(); },
       "manifest channel.auth.token_url \"\" must start with https://{account}/"},
      {"no grants", [](Manifest& m) { m.Channel->Auth->Grants.clear(); },
       "manifest channel.auth.grants must list code, client_credentials or both"},
      {"grant twice", [](Manifest& m) { m.Channel->Auth->Grants = {"code", "code"}; },
       "manifest channel.auth.grants lists \"code\" twice"},
      {"bad scope", [](Manifest& m) { m.Channel->Auth->Scopes = {"Read Products"}; },
       "manifest channel.auth.scopes \"Read Products\" is not a valid scope"},
      {"unknown capability", [](Manifest& m) { m.Channel->Capabilities["taxes"] = "push"; },
       "manifest channel.capabilities has unknown capability \"taxes\" (allowed: items, variants, categories, images, "
       "stock, orders, fulfilment, refunds, cancel, customers, compare_at, item_create)"},
      {"bad direction", [](Manifest& m) { m.Channel->Capabilities["items"] = "sideways"; },
       "manifest channel.capabilities[\"items\"] is \"sideways\" (allowed: push|pull|both, or omit the capability)"},
      {"push field twice", [](Manifest& m) { m.Channel->PushFields = {"name", "name"}; },
       "manifest channel.push_fields lists \"name\" twice"},
      {"topics unverified", [](Manifest& m) { m.Channel->Webhooks->Verify.reset(); },
       "manifest channel.webhooks.verify is required when topics are listed (the host verifies every webhook)"},
      {"weak signature", [](Manifest& m) { m.Channel->Webhooks->Verify->Alg = "sha1"; },
       "manifest channel.webhooks.verify.alg \"sha1\" is not supported (hmac-sha256)"},
      {"fast schedule", [](Manifest& m) { m.Channel->Schedules[0].EveryS = 10; },
       "manifest channel.schedules[0].every_s must be at least 30 (got 10)"},
      {"negative limits", [](Manifest& m) { m.Channel->Limits = ManifestChannelLimits{.MaxOptions = -1}; },
       "manifest channel.limits must not be negative"},
      {"till entries", [](Manifest& m) { m.Entries = {{.Type = "page", .Key = "p"}}; },
       "a channel plugin may not declare entries: it runs in the cloud host and reads only the channel block"},
      {"wider permission", [](Manifest& m) { m.Permissions = {"net:*"}; },
       "a channel plugin's only permission is \"net:{account}\" (got [net:*])"},
      {"runs on the till too", [](Manifest& m) { m.Hosts = {"cloud", "till"}; },
       "a channel plugin must declare hosts [\"cloud\"] (got [cloud till])"},
      {"no block", [](Manifest& m) { m.Channel.reset(); }, "a channel plugin must declare a channel block"},
      {"block on a till plug-in", [](Manifest& m) { m.CanonicalType = "integration"; },
       "manifest channel block is only allowed on a plugin of canonical_type \"channel\""},
  };
  for (const auto& c : cases) {
    Manifest m = shopChannel();
    c.change(m);
    EXPECT_EQ(verdict(m).substr(0, c.want.size()), c.want) << c.name;
    // The prefix check alone would let an empty want match any verdict, so this also demands that
    // the manifest was refused.
    EXPECT_NE(verdict(m), "(ok)") << c.name;
  }
}

}  // namespace
}  // namespace cv::plugins::manifest
