/*
 * Tests declaring, granting and checking permissions for a plug-in with the id p. The declare
 * helper plays a manifest install or update, so grants can be followed across several of them.
 */
#include "internal/pluginreg/permissions_repo.h"

#include <gtest/gtest.h>

#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pluginreg {
namespace {

class Permissions : public RegistryTest {
 protected:
  // Insert and prune get the same names, which leaves exactly the declared set. An ASSERT that
  // fails here ends just this helper, not the test calling it.
  void declare(std::vector<std::string> names) {
    ASSERT_TRUE(repo_.InsertPluginPermissions(ctx_, DB(), "p", names));
    ASSERT_TRUE(repo_.PrunePluginPermissions(ctx_, DB(), "p", names));
  }
  PluginPermissionsRepo repo_;
};

TEST_F(Permissions, AnUpdateKeepsGrantsOfWhatItStillDeclares) {
  Plugin({.id = "p"});
  // The empty name leaves no row, so two are expected.
  declare({"A", "", "B"});
  EXPECT_EQ(repo_.ListPermissions(ctx_, DB(), "p").value(), (std::vector<PermissionRow>{{"A", false}, {"B", false}}));
  ASSERT_TRUE(repo_.SetPermission(ctx_, DB(), "p", "A", true));
  // A stays with its grant, B is pruned and C arrives not granted.
  declare({"C", "A"});
  EXPECT_EQ(repo_.ListPermissions(ctx_, DB(), "p").value(), (std::vector<PermissionRow>{{"A", true}, {"C", false}}));
  // The insert returns at once for an empty list; it is the prune that removes A and C.
  declare({});
  EXPECT_TRUE(repo_.ListPermissions(ctx_, DB(), "p").value().empty());
}

TEST_F(Permissions, ChecksAndSets) {
  Plugin({.id = "p"});
  // net and Net differ just in case and count as two permissions, hence the three rows below.
  declare({"net", "devices:printer", "Net"});
  EXPECT_EQ(repo_.CheckPermission(ctx_, DB(), "p", "never").value(), (PermissionCheck{false, false}));
  EXPECT_EQ(repo_.CheckPermission(ctx_, DB(), "p", "net").value(), (PermissionCheck{false, true}));
  ASSERT_TRUE(repo_.SetPermission(ctx_, DB(), "p", "net", true));
  ASSERT_TRUE(repo_.SetPermission(ctx_, DB(), "p", "net", true)) << "the same value again";
  EXPECT_EQ(repo_.CheckPermission(ctx_, DB(), "p", "net").value(), (PermissionCheck{true, true}));
  auto st = repo_.SetPermission(ctx_, DB(), "p", "never", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "permission never not found for plugin p");
  // Still three: the refused call for an undeclared name added no row.
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_permissions"), 3);
  auto names = repo_.ListPermissions(ctx_, DB(), "p").value();
  ASSERT_EQ(names.size(), 3u);
  // Capital letters have lower byte values than small ones, so Net sorts before net and
  // devices:printer.
  EXPECT_EQ(names[0].Permission, "Net") << "byte order";
  EXPECT_TRUE(repo_.ListPermissions(ctx_, DB(), "nobody").value().empty());
}

}  // namespace
}  // namespace cv::pluginreg
