#include "internal/pluginreg/releases_repo.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pluginreg {
namespace {

class Releases : public RegistryTest {
 protected:
  CatalogEntry entry(std::string id, std::string version, std::string url) {
    return CatalogEntry{.ID = id,
                        .Version = version,
                        .Name = "N",
                        .Runtime = "wasm",
                        .Entrypoint = "p.wasm",
                        .PackageURL = url,
                        .SHA256 = "sha-" + url,
                        .Signature = "sig-" + url,
                        .MinPOSVersion = "2.5.0",
                        .PublishedAt = "2026-01-01T00:00:00Z"};
  }
  Time at(std::string_view s) { return ParseRFC3339(s)->time; }
  std::string revoked() {
    return Text(
        "SELECT group_concat(manifest_id || '@' || version || '=' || reason || '/' || recorded_at, ' ') "
        "FROM (SELECT * FROM plugin_revoked_releases ORDER BY manifest_id, version)");
  }
  PluginReleasesRepo repo_;
};

TEST_F(Releases, CatalogueRows) {
  ASSERT_TRUE(repo_.UpsertCatalogEntry(ctx_, DB(), entry("p", "1.0.0", "market")));
  ASSERT_TRUE(repo_.EnsureCatalogEntry(ctx_, DB(), entry("p", "1.0.0", "local")));
  EXPECT_EQ(Text("SELECT package_url || ' ' || sha256 || ' ' || signature FROM plugin_catalog"),
            "market sha-market sig-market");
  Exec("UPDATE plugin_catalog SET is_deprecated = 1, size_bytes = 42");
  ASSERT_TRUE(repo_.UpsertCatalogEntry(ctx_, DB(), entry("p", "1.0.0", "again")));
  EXPECT_EQ(Text("SELECT package_url || ' ' || is_deprecated || ' ' || size_bytes || ' ' || api_version "
                 "FROM plugin_catalog"),
            "again 0 42 1.0.0");
  ASSERT_TRUE(repo_.EnsureCatalogEntry(ctx_, DB(), entry("q", "2.0.0", "local")));
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_catalog"), 2);
}

TEST_F(Releases, PrinterCapability) {
  struct Case {
    std::string_view name;
    bool active;
    std::string state;
    int granted;
    bool want;
  } cases[] = {
      {"granted to an active installed plug-in", true, "installed", 1, true},
      {"inactive", false, "installed", 1, false},
      {"broken", true, "broken", 1, false},
      {"not granted", true, "installed", 0, false},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM plugins");
    Plugin({.id = "printer", .active = c.active, .state = c.state});
    Exec(
        fmt::format("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
                    "('x', 'printer', 'devices:printer', {})",
                    c.granted));
    EXPECT_EQ(repo_.HasActivePrinterCapability(ctx_, DB()).value(), c.want) << c.name;
  }
}

// The manifest writer once stored "2026-03-01 10:00:00.5 +0000 UTC", which as
// text sorts after every RFC 3339 time of that day.
TEST_F(Releases, VersionsAtAnInstantCompareInstantsNotTexts) {
  Plugin({.id = "long", .version = "1.0"});
  Plugin({.id = "dbtime", .version = "2.0"});
  Plugin({.id = "rfc", .version = "3.0"});
  Exec("UPDATE plugins SET updated_at = '2026-03-01 10:00:00.5 +0000 UTC' WHERE id = 'long'");
  Exec("UPDATE plugins SET updated_at = '2026-03-01 10:00:00' WHERE id = 'dbtime'");
  Exec("UPDATE plugins SET updated_at = '2026-03-01T10:00:00Z' WHERE id = 'rfc'");
  std::vector<std::string> ids{"long", "dbtime", "rfc", "absent"};
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string_view instant;
    M want;
  } cases[] = {
      {"2026-03-01T09:59:59Z", {}},
      {"2026-03-01T10:00:00Z", {{"dbtime", "2.0"}, {"rfc", "3.0"}}},
      {"2026-03-01T10:00:01Z", {{"long", "1.0"}, {"dbtime", "2.0"}, {"rfc", "3.0"}}},
      {"2026-03-01T11:00:01+01:00", {{"long", "1.0"}, {"dbtime", "2.0"}, {"rfc", "3.0"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_.GetPluginVersionsAt(ctx_, DB(), ids, at(c.instant)).value(), c.want) << c.instant;
  }
  EXPECT_TRUE(repo_.GetPluginVersionsAt(ctx_, DB(), {}, at("2030-01-01T00:00:00Z")).value().empty());
}

TEST(CapRevocationReason, SqueezesAndCaps) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" \t Security\r\n  issue\u00a0\u2028found \n", "Security issue found"},
      {"a\x01"
       "b\x7f"
       "c",
       "a b c"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(199, 'x') + "\u2026"},
      {" \t\n\u3000", ""},
      {"bad \xff byte", "bad \ufffd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(CapRevocationReason(c.in), c.want) << Quote(c.in);
  EXPECT_EQ(RuneCount(CapRevocationReason(std::string(300, 'x'))), 200u);
}

TEST_F(Releases, RevocationNoticesTakeTheNewestRowOfTheVersion) {
  Plugin({.id = "twice", .version = "1.0", .active = false, .state = "revoked"});
  Plugin({.id = "other-version", .version = "2.0", .active = false, .state = "revoked"});
  Plugin({.id = "fine"});
  auto audit = [&](std::string_view id, std::string_view version, std::string_view reason, std::string_view when) {
    Exec(
        fmt::format("INSERT INTO audit_log (id, entity_type, entity_id, action, data_json, created_at) VALUES "
                    "(lower(hex(randomblob(16))), 'plugin', '{}', 'disable_revoked', "
                    "json_object('version', '{}', 'reason', '{}'), '{}')",
                    id, version, reason, when));
  };
  audit("twice", "1.0", "first", "2026-02-01T10:00:00Z");
  audit("twice", "1.0", "  second\n reason ", "2026-02-01T10:00:00Z");
  audit("twice", "1.0", "older", "2026-01-01T10:00:00Z");
  audit("other-version", "1.5", "not this one", "2026-02-01T10:00:00Z");
  auto notices = repo_.RevocationNotices(ctx_, DB()).value();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices["twice"], (RevocationNotice{"1.0", "second reason", at("2026-02-01T10:00:00Z")}));
  EXPECT_EQ(notices["other-version"], (RevocationNotice{"2.0", "", Time{}}));
}

TEST_F(Releases, RevokedReleasePrefersTheExactVersion) {
  Exec(
      "INSERT INTO plugin_revoked_releases (manifest_id, version, reason, recorded_at) VALUES "
      "('p', '', 'all', 't'), ('p', '1.2', 'exact', 't'), ('q', '', 'every', 't')");
  struct Case {
    std::string_view id, version;
    bool found;
    std::string_view reason;
  } cases[] = {
      {"p", "1.2", true, "exact"}, {"p", "9.9", true, "all"}, {"p", "", true, "all"},
      {"q", "3.0", true, "every"}, {"r", "1.0", false, ""},
  };
  for (const auto& c : cases) {
    auto r = repo_.RevokedRelease(ctx_, DB(), c.id, c.version).value();
    EXPECT_EQ(r.found, c.found) << c.id << "@" << c.version;
    EXPECT_EQ(r.release.Reason, c.reason) << c.id << "@" << c.version;
  }
}

TEST_F(Releases, AFeedReplacesTheRevocationsAndAnEmptyOneIsRefused) {
  std::vector<RevokedRelease> first{{"a", "1", "L-a", "bad", "disable"}, {"b", "", "L-b", "worse", "disable"}};
  EXPECT_EQ(repo_.ReplaceRevokedReleases(ctx_, DB(), first, at("2026-01-01T00:00:00Z")).value(), 0);
  std::vector<RevokedRelease> second{{"b", "", "L-b", "worst", "disable"},
                                     {"c", "2", "L-c", "x", "disable"},
                                     {"c", "2", "L-c", "last wins", "disable"}};
  EXPECT_EQ(repo_.ReplaceRevokedReleases(ctx_, DB(), second, at("2026-02-01T00:00:00Z")).value(), 1);
  EXPECT_EQ(revoked(), "b@=worst/2026-01-01T00:00:00Z c@2=last wins/2026-02-01T00:00:00Z");

  // A fetch that came back empty must not re-enable withdrawn releases.
  auto empty = repo_.ReplaceRevokedReleases(ctx_, DB(), {}, at("2026-03-01T00:00:00Z"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty revocation feed; keeping 2 revocations");
  EXPECT_EQ(revoked(), "b@=worst/2026-01-01T00:00:00Z c@2=last wins/2026-02-01T00:00:00Z");

  // A feed that fails half-way leaves the stored set whole.
  Exec(
      "CREATE TRIGGER t_refuse BEFORE INSERT ON plugin_revoked_releases WHEN NEW.manifest_id = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<RevokedRelease> failing{{"d", "1", "", "", ""}, {"boom", "1", "", "", ""}};
  auto st = repo_.ReplaceRevokedReleases(ctx_, DB(), failing, at("2026-03-01T00:00:00Z"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "plugin.replace_revoked_releases: refused");
  EXPECT_EQ(revoked(), "b@=worst/2026-01-01T00:00:00Z c@2=last wins/2026-02-01T00:00:00Z");

  EXPECT_EQ(repo_.LiftAllRevokedReleases(ctx_, DB()).value(), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_revoked_releases"), 0);
}

}  // namespace
}  // namespace cv::pluginreg
