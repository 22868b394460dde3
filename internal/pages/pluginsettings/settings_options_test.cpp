/*
 * Exercises the answer decoder, the cache and the dropdown helpers by direct calls, with no
 * plug-in process, database or web server. Results are flattened into short strings so that one
 * comparison covers values, order and flags together. The cache runs on a clock variable that the
 * test moves by hand.
 */
#include "internal/pages/pluginsettings/settings_options.h"

#include <gtest/gtest.h>

namespace cv::pages::pluginsettings {
namespace {

// Turns either outcome into one string: the error text, "value=label" pairs joined by spaces, or
// "none" for an accepted but empty list.
std::string options(const std::string& answer) {
  auto r = decodeSettingsOptionsAnswer(answer);
  if (!r) return r.error().message();
  std::string out;
  for (const auto& o : *r) out += (out.empty() ? "" : " ") + o.Value + "=" + o.Label;
  return out.empty() ? "none" : out;
}

// Builds an answer of n distinct values without labels; many(2) offers v0 and v1.
std::string many(int n) {
  std::string s = R"({"options":[)";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"value":"v)") + std::to_string(i) + R"("})";
  return s + "]}";
}

TEST(AskedOptions, TheAnswerIsCheckedWhole) {
  // With no label sent, the value stands in for it, hence "v0=v0 v1=v1" and so on up to v31.
  std::string all32;
  for (int i = 0; i < 32; ++i) all32 += (i ? " v" : "v") + std::to_string(i) + "=v" + std::to_string(i);
  // The first answer ends in a space, which is accepted, while a second object after the first is
  // not. The oversized one counts 22 bytes before the padding, 16400 of padding and 4 after it:
  // 16426.
  const struct {
    std::string answer, want;
  } cases[] = {
      {R"({"options":[{"value":"gpt","label":"Fast"},{"value":"big"}]} )", "gpt=Fast big=big"},
      {"null", "none"},
      {"{}", "none"},
      {R"({"options":[]})", "none"},
      {many(32), all32},
      {many(33), "33 options, over 32"},
      {std::string(R"({"options":[{"value":")") + std::string(16400, 'x') + R"("}]})", "answer is 16426 bytes, over 16384"},
      {R"({"options":[],"more":1})", R"(answer is not a JSON object: unknown member "more")"},
      {R"({"options":[]} {"options":[]})", "trailing data after the answer"},
      {R"({"options":[{"value":"a,b"}]})", "option 0: value is not allowed"},
      {R"({"options":[{"value":"a"},{"value":"a"}]})", "option 1: duplicate value"},
      {R"({"options":[{"value":"a","label":"x\ty"}]})", "option 0: label is not allowed"},
      {R"({"options":[{"value":"a","extra":"1"}]})", "option 0: not an object of text members value and label"},
  };
  for (const auto& c : cases) EXPECT_EQ(options(c.answer), c.want) << c.answer.substr(0, 60);
}

// The lambda captures now by reference, so adding to now ages the entries at once.
TEST(AskedOptions, TheCacheExpiresCapsAndHonoursTheGeneration) {
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  SettingsOptionsCache cache([&] { return now; });
  const std::vector<AskedOption> opts = {{"a", "A"}};
  ASSERT_TRUE(cache.putIfGeneration("p", cache.generation("p"), "k", opts));
  EXPECT_EQ(cache.get("p", "k"), opts);
  // Exactly the limit is added, which pins that an entry aged ten minutes already counts as
  // expired.
  now += std::chrono::minutes(10);
  EXPECT_EQ(cache.get("p", "k"), std::nullopt) << "gone after ten minutes";

  // A save during the ask moves the generation: the late answer is not kept.
  uint64_t gen = cache.generation("p");
  cache.dropPlugin("p");
  EXPECT_FALSE(cache.putIfGeneration("p", gen, "k", opts));
  EXPECT_EQ(cache.get("p", "k"), std::nullopt);

  // At 64 entries a new key pushes out the oldest.
  gen = cache.generation("p");
  // One second between entries makes k0 the single oldest. The whole run spans about a minute, so
  // the entry that disappears is pushed out rather than expired.
  for (int i = 0; i < 64; ++i) {
    now += std::chrono::seconds(1);
    cache.putIfGeneration("p", gen, "k" + std::to_string(i), opts);
  }
  cache.putIfGeneration("p", gen, "new", opts);
  EXPECT_EQ(cache.get("p", "k0"), std::nullopt);
  EXPECT_EQ(cache.get("p", "k1"), opts);
  EXPECT_EQ(cache.get("p", "new"), opts);
  EXPECT_EQ(cache.get("q", "new"), std::nullopt) << "each plug-in has its own entries";
}

TEST(AskedOptions, DropdownRowsAndValuesSent) {
  auto m = plugins::manifest::ParseManifestText(R"({"id":"acme.ai","name":"AI","version":"1.0.0","runtime":"none",
    "settings":[{"key":"provider","type":"choice","options":[{"value":"a","label":"A"}]},
      {"key":"api_key","type":"secret"},{"key":"budget","type":"money"},{"key":"on","type":"bool"},
      {"key":"model","type":"choice","options_ask":true,"depends_on":["provider","budget"],"show_when":{"key":"on","in":["true"]},
       "options":[{"value":"small","label":"Small"}]}]})");
  ASSERT_TRUE(m) << m.error().message();
  const Decl& model = *m->SettingDecl("model");
  EXPECT_EQ(askOnKeys(model), "provider,budget,on");
  // Writes each row as its value, then "*" if selected and "@" if the plug-in offered it. A
  // selected row with an empty value therefore shows as a bare "*".
  auto rows = [&](std::string_view current, const std::vector<AskedOption>& asked) {
    std::string out;
    for (const auto& r : mergeChoiceOptions(model, current, asked, "en")) {
      out += (out.empty() ? "" : " ") + r.Value + (r.Selected ? "*" : "") + (r.Asked ? "@" : "");
    }
    return out;
  };
  EXPECT_EQ(rows("", {{"big", "Big"}}), "* big@ small");
  // A current value that nobody offers is kept as the first row. "small" is both declared and
  // offered, and appears once, marked as asked.
  EXPECT_EQ(rows("gone", {{"big", "Big"}, {"small", "S"}}), "gone*@ big@ small@");
  // The three calls pin the order of the messages: a failed ask is reported as such even though
  // "gone" is missing from the offers too.
  EXPECT_EQ(askedOptionsMessage(model, "gone", {{"big", "Big"}}, false), "saved_missing");
  EXPECT_EQ(askedOptionsMessage(model, "gone", {}, true), "failed");
  EXPECT_EQ(askedOptionsMessage(model, "", {}, false), "");

  Values stored = {{"provider", "a"}, {"api_key", "sk-1"}, {"on", "true"}, {"budget", "100"}};
  // "12,5" with two decimals becomes 1250. The marker present_setting_on without a setting_on
  // means an unticked box, so "false" beats the stored "true". provider was not posted and keeps
  // its stored "a".
  PostedForm form = {{"setting_budget", {"12,5"}}, {"present_setting_on", {"1"}}, {"setting_api_key", {"typed"}}};
  EXPECT_EQ(settingsAskValues(*m, form, stored, 2, "en"),
            (Values{{"budget", "1250"}, {"on", "false"}, {"provider", "a"}}))
      << "no secret is sent; a typed amount in minor units";
}

}  // namespace
}  // namespace cv::pages::pluginsettings
