/*
 * Checks three things by exact result: how a layout entry's configuration is read, when two
 * plug-ins clash, and what the core tables answer. In the first test verdict boils each
 * configuration down to one string, either the accepted amendments or the refusal's full text, so
 * a single table covers both outcomes. The second test hands amendments straight to FindConflict
 * without any parsing, and the third asks the lookups and protection checks of destinations.h
 * directly. Refusals are compared word for word, so a changed message has to be changed here too.
 */
#include <gtest/gtest.h>

#include "internal/uislot/amendments.h"
#include "internal/uislot/destinations.h"

namespace cv::uislot {
namespace {

// "ok" and the parsed amendments in a short form, or the refusal.
std::string verdict(std::string_view config) {
  auto r = ParseAmendmentsJSON("acme", config);
  // A refusal comes back bare while an accepted configuration starts with "ok", so neither can
  // pass for the other in the table.
  if (!r) return r.error().message();
  std::string out = "ok";
  // Amendments are printed in the order the parser returned them, so a row also pins that order.
  for (const auto& a : *r) {
    out += " " + a.PluginID + ":" + a.Slot + ":" + a.Key;
    // Only what is set gets printed: a field that should have stayed unset shows up as extra text
    // and fails the row.
    if (a.Hide) out += ":hide";
    // Tests whether an order is present, not its value, so an order of 0 still prints as
    // ":order=0".
    if (a.Order) out += ":order=" + std::to_string(*a.Order);
    // Printed without trimming: the row with the label " l " expects ":label= l ", which shows
    // that the spaces survive parsing.
    if (!a.LabelKey.empty()) out += ":label=" + a.LabelKey;
    if (!a.Group.empty()) out += ":group=" + a.Group;
    if (!a.Icon.empty()) out += ":icon=" + a.Icon;
  }
  return out;
}

// A row is refused as a whole. In the last one the move of "/menu" to 9 is acceptable, yet the
// relabelling of "/" leaves only the refusal of amendment #2; positions in messages count from 1.
TEST(LayoutAmendments, ConfigurationsAreReadWithTheirSlotsRules) {
  struct Case {
    const char* config;
    std::string want;
  };
  // The accepted rows come first. Without a "slot" the amendments land in "menu". An order counts
  // as an integer by its value, not its spelling: 2.0e3 is read as 2000, while 1.5 and the string
  // "5" are refused, and so is 3000000000, which is beyond the 2147483647 a 32-bit int can hold.
  const std::vector<Case> cases = {
      {"", "ok"},
      {" \n", "ok"},
      {"null", "ok"},
      {"{}", "ok"},
      {R"({"amendments":[]})", "ok"},
      {R"({"amendments":[{"key":"/reports","order":50}]})", "ok acme:menu:/reports:order=50"},
      {R"({"slot":"settings","role":"preset","amendments":[{"key":"settings-theme","group":"g","label_key":" l "}]})",
       "ok acme:settings:settings-theme:label= l :group=g"},
      {R"({"amendments":[{"key":"/orders","hide":true},{"key":"/journal","order":0},{"key":"/help","order":-2147483647}]})",
       "ok acme:menu:/orders:hide acme:menu:/journal:order=0 acme:menu:/help:order=-2147483647"},
      {R"({"amendments":[{"key":"/shifts","order":2.0e3}]})", "ok acme:menu:/shifts:order=2000"},
      // Refusals of the whole configuration.
      {"[1]", "layout entry config is not a JSON object: cannot read array into an object"},
      {"{", "layout entry config is not a JSON object: invalid JSON"},
      {R"({"slot":"footer","amendments":[]})",
       "layout entry names unsupported slot \"footer\" (supported: menu, items, rail, settings)"},
      {R"({"slot":"","amendments":[]})", "layout entry names unsupported slot  (supported: menu)"},
      {R"({"slot":7,"amendments":[]})", "layout entry names unsupported slot 7 (supported: menu)"},
      {R"({"amendments":[],"content_slot":"eod.footer"})",
       "layout entry config has unknown field \"content_slot\" (allowed: slot, amendments, role)"},
      {R"({"role":"main","amendments":[]})",
       "layout entry field role has unsupported value \"main\" (supported: \"preset\"; omit role for an ordinary "
       "shared amendment)"},
      {R"({"role":true,"amendments":[]})",
       "layout entry field role has unsupported value true (supported: \"preset\"; omit role for an ordinary shared "
       "amendment)"},
      {R"({"slot":"menu"})", "layout entry config has no amendments list"},
      {R"({"amendments":{"key":"/help"}})", "layout entry config field amendments must be a list"},
      {R"({"amendments":[{"key":"/help","order":1},"x"]})", "layout amendment #2 must be an object"},
      {R"({"amendments":[{"key":"/shifts","order":1},{"key":"/shifts","label_key":"x"}]})",
       "layout amendment #2: key \"/shifts\" is amended more than once in this entry"},
      // Refusals of one amendment.
      {R"({"amendments":[{"key":" "}]})", "layout amendment #1: field key must be a non-empty string"},
      {R"({"amendments":[{"key":"/help","hide":"yes"}]})", "layout amendment #1: field hide must be true or false"},
      {R"({"amendments":[{"key":"/help","order":1.5}]})", "layout amendment #1: field order must be an integer"},
      {R"({"amendments":[{"key":"/help","order":3000000000}]})", "layout amendment #1: field order must be an integer"},
      {R"({"amendments":[{"key":"/help","order":"5"}]})", "layout amendment #1: field order must be an integer"},
      {R"({"amendments":[{"key":"/help","icon":""}]})", "layout amendment #1: field icon must be a non-empty string"},
      {R"({"amendments":[{"key":"/help","colour":"red"}]})",
       "layout amendment #1: unknown field \"colour\" (allowed: key, hide, order, label_key, group, icon)"},
      {R"({"amendments":[{"order":1}]})", "layout amendment #1: missing required field key"},
      {R"({"slot":"rail","amendments":[{"key":"/designer","order":1}]})",
       "layout amendment #1: key \"/designer\" is not a core rail-slot destination"},
      {R"({"slot":"rail","amendments":[{"key":"/orders","hide":true}]})",
       "layout amendment #1: key \"/orders\": the rail slot has no restore surface for a hidden destination yet — "
       "hide is refused here until one exists"},
      {R"({"slot":"settings","amendments":[{"key":"settings-theme","icon":"star"}]})",
       "layout amendment #1: key \"settings-theme\": the settings slot's renderer does not draw an icon — icon is "
       "refused here rather than silently ignored"},
      {R"({"slot":"items","amendments":[{"key":"/catalog","group":"g"}]})",
       "layout amendment #1: key \"/catalog\": the items slot's renderer draws no group heading, but group would "
       "still silently reorder rows — refused here rather than accepted and ignored"},
      {R"({"amendments":[{"key":"/help","hide":true,"order":1}]})",
       "layout amendment #1: key \"/help\": hide cannot be combined with order/label_key/group/icon"},
      {R"({"amendments":[{"key":"/help","hide":false}]})",
       "layout amendment #1: key \"/help\": amendment does nothing (set hide, order, label_key, group or icon)"},
      {R"({"amendments":[{"key":"/journal","hide":true}]})",
       "layout amendment #1: key \"/journal\" is a protected destination and cannot be hidden by a plugin"},
      {R"({"amendments":[{"key":"/settings","label_key":"x","icon":"y"}]})",
       "layout amendment #1: key \"/settings\" is a protected destination and cannot be re-labelled by a plugin"},
      {R"({"slot":"rail","amendments":[{"key":"/menu","order":9},{"key":"/","label_key":"x"}]})",
       "layout amendment #2: key \"/\" is a protected destination and cannot be re-labelled by a plugin"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed
  // configuration names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.config), c.want) << c.config;
}

TEST(LayoutAmendments, OnlyTwoRestructuringsOfOneDestinationConflict) {
  Amendment mineOrder{.PluginID = "acme", .Slot = "menu", .Key = "/reports", .Order = 50};
  Amendment mineHide{.PluginID = "acme", .Slot = "menu", .Key = "/help", .Hide = true};
  Amendment theirsOrder{.PluginID = "rival", .Slot = "menu", .Key = "/reports", .Order = 10};
  // Same slot and key as mineOrder, so that only its being a hide can keep the two from clashing.
  Amendment theirsHide{.PluginID = "rival", .Slot = "menu", .Key = "/reports", .Hide = true};
  // "/orders" is a destination of both the rail and the menu, so a comparison by key alone would
  // wrongly pair this with mineMenuOrders.
  Amendment theirsOtherSlot{.PluginID = "rival", .Slot = "rail", .Key = "/orders", .Order = 1};
  Amendment mineMenuOrders{.PluginID = "acme", .Slot = "menu", .Key = "/orders", .LabelKey = "x"};
  Amendment ownOlder{.PluginID = "acme", .Slot = "menu", .Key = "/reports", .Group = "g"};

  // Both lists lead with a hide that must be passed over: mineHide restructures nothing, and
  // theirsHide touches "/reports" without restructuring it. Only mineOrder (50) against
  // theirsOrder (10) is left. The vectors are temporaries gone after this statement; the result
  // stays usable because Conflict holds its own strings.
  auto conflict = FindConflict(std::vector{mineHide, mineOrder}, std::vector{theirsHide, theirsOrder});
  // Stops the test here when there is no conflict, since the next lines dereference the result.
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->Key, "/reports");
  EXPECT_EQ(conflict->OtherPlugin, "rival");
  EXPECT_FALSE(FindConflict(std::vector{mineOrder}, std::vector{theirsHide})) << "hiding never conflicts";
  // The reverse of the case above: here the new amendment is the hide and the installed one sets
  // an order.
  EXPECT_FALSE(FindConflict(std::vector{mineHide},
                            std::vector{Amendment{.PluginID = "rival", .Slot = "menu", .Key = "/help", .Order = 1}}))
      << "a hide of mine never conflicts either";
  EXPECT_FALSE(FindConflict(std::vector{mineMenuOrders}, std::vector{theirsOtherSlot})) << "same key, other slot";
  // Both restructure "/reports" in the same slot, an order against a group; the shared plug-in id
  // alone lets them coexist, so a plug-in can add to its own earlier layout.
  EXPECT_FALSE(FindConflict(std::vector{mineOrder}, std::vector{ownOlder})) << "a plug-in never conflicts with itself";
}

TEST(LayoutAmendments, CoreTablesAndProtectedDestinations) {
  // Guards the dereference in the next line: a missing entry ends the test instead of reading an
  // empty optional.
  ASSERT_TRUE(CoreMenuEntry("/country-settings"));
  EXPECT_EQ(CoreMenuEntry("/country-settings")->Group, "menu.group.administration");
  EXPECT_TRUE(CoreMenuEntry("/designer")->InNav);
  EXPECT_FALSE(CoreMenuEntry("/help")->InNav);
  EXPECT_EQ(CoreItemsEntry("/catalog/option-sets")->SubtitleKey, "items.option_sets.subtitle");
  // Keys are compared exactly, so the trailing slash makes this an unknown destination.
  EXPECT_FALSE(CoreItemsEntry("/catalog/option-sets/"));
  EXPECT_TRUE(CoreRailEntry("/inventory"));
  EXPECT_EQ(CoreSettingsEntry("settings-theme")->Href, "#settings-theme");
  EXPECT_TRUE(IsProtectedMenuKey("/report-issue"));
  EXPECT_FALSE(IsProtectedMenuKey("/orders"));
  EXPECT_TRUE(IsProtectedRailKey("/menu"));
  // The items slot protects nothing, so even the catalogue's own entry may be hidden or
  // relabelled.
  EXPECT_FALSE(IsProtectedItemsKey("/catalog"));
  EXPECT_TRUE(IsProtectedSettingsKey("settings-all"));
}

}  // namespace
}  // namespace cv::uislot
