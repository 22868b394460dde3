// Package files on a real database and a real plug-ins folder: import of
// signed and hostile packages, export and import again, uninstall and trust.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/dbtest/store_test.h"
#include "internal/pluginreg/storage_repo.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/support/files.h"

namespace cv::plugins::manager::packagetest {
namespace {

namespace fs = std::filesystem;
// Packages built by the fixture carry this id, and several expected texts below spell it out
// literally, so a change here means changing those too.
constexpr std::string_view kID = "com.example.widget";

// What data means depends on type: the bytes of a regular file or the target of a symlink. Folders
// and pipes ignore it.
struct Entry {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  int mode = 0644;
};

// A package file with exactly these entries, in this order.
void WriteArchive(const std::string& path, bool zip, const std::vector<Entry>& entries) {
  // Names reach the archive exactly as given, so a test can store "../evil.txt" or the same name
  // twice, which a packing tool working from a real folder would not produce.
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // Inside a helper ASSERT_EQ returns from the helper only; the test that called it runs on, with
  // the failure recorded.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& en : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_filetype(e, en.type);
    archive_entry_set_perm(e, en.mode);
    if (en.type == AE_IFLNK) archive_entry_set_symlink(e, en.data.c_str());
    // The size has to be in the header before any data is written, since libarchive takes no more
    // bytes for an entry than its header declares. Entries without content declare 0.
    archive_entry_set_size(e, en.type == AE_IFREG ? static_cast<la_int64_t>(en.data.size()) : 0);
    archive_write_header(a, e);
    if (en.type == AE_IFREG) archive_write_data(a, en.data.data(), en.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Every path below dir with its bytes (folders as "/"), to show what changed.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error code overload a missing folder gives an empty map instead of an exception, so a
  // folder that is absent and one that is empty compare equal.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out[fs::relative(it->path(), dir).string()] = it->is_directory() ? "/" : testsupport::ReadFile(it->path().string());
  }
  return out;
}

// Tests chain the helpers: Signed makes the entries, Package writes them to a file below tmp_, and
// Import runs it against base_. The same signer_ signs the releases and supplies the importer's
// public key, so a package from Signed verifies unless a test alters it afterwards.
class PackagesTest : public dbtest::StoreTest {
 protected:
  // The signed files of a release, as entries of a package.
  std::vector<Entry> Signed(const std::string& version = "1.0.0", const std::string& module = "module bytes",
                            const std::function<void(manifest::Manifest&)>& tweak = {}) {
    // The staging folder lives only for this call; the entries returned hold copies of the bytes,
    // so nothing refers to it later.
    testsupport::TempDir stage{"stage"};
    testpkg::WriteFile(stage.path(), "plugin.wasm", module);
    testpkg::WriteFile(stage.path(), "locales/en.json", R"({"hello":"Hello"})");
    manifest::Manifest m = testpkg::MinimalManifest(std::string(kID), version);
    // Runs before signing, so the signature covers whatever the tweak changes and the package
    // still verifies.
    if (tweak) tweak(m);
    testpkg::WriteSigned(signer_, m, stage.path());
    // Tests reach into this list by position: 0 is the manifest, 2 the locale file, 3 the module.
    // Keep the order, or they alter the wrong entry. The manifest is read back from disk because
    // the signed form is the one written there.
    return {{"manifest.json", testsupport::ReadFile(stage / "manifest.json")},
            {"locales", "", AE_IFDIR, 0755},
            {"locales/en.json", R"({"hello":"Hello"})"},
            {"plugin.wasm", module}};
  }
  // The container follows the name by the importer's own rule, so "Widget.ZIP" is written as a zip
  // and "widget" as a tar.gz. A second call with the same name overwrites the first file.
  std::string Package(const std::vector<Entry>& entries, const std::string& name = "widget.tar.gz") {
    std::string path = tmp_ / name;
    WriteArchive(path, detectFormat(name) == "zip", entries);
    return path;
  }
  // Without the key the verifier stays empty, the state in which the importer refuses every
  // package.
  Importer MakeImporter(bool with_key = true) {
    std::optional<verify::ManifestVerifier> v;
    if (with_key) v = *verify::newManifestVerifier("", signer_.PublicKeyHex());
    return Importer(DB(), base_, v);
  }
  Result<ImportResult> Import(const std::string& path, bool with_key = true) {
    return MakeImporter(with_key).Import(ctx_, {.FilePath = path, .TrustLevel = "verified"});
  }
  // Folds all plug-in rows into one text, so a single compare notices a row added or removed, or a
  // changed id, version or trust level.
  std::string Registry() { return Text("SELECT group_concat(id || ' ' || version || ' ' || trust_level) FROM plugins"); }
  std::string Live(const std::string& v = "1.0.0") { return base_ + "/" + std::string(kID) + "/" + v; }

  testpkg::Signer signer_;
  testsupport::TempDir tmp_{"packages"};
  // Has to be declared after tmp_, because members are initialised in declaration order and this
  // path is built from it.
  std::string base_ = tmp_ / "plugins";
};

TEST_F(PackagesTest, SignedPackageImportsInEitherContainer) {
  // The rounds share one database and folder, so the second and third import the same version over
  // the one already live. The last name has no extension and is read as tar.gz.
  for (std::string name : {"widget.tar.gz", "Widget.ZIP", "widget"}) {
    SCOPED_TRACE(name);
    auto r = Import(Package(Signed(), name));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ExtractedPath, Live());
    EXPECT_TRUE(r->Warnings.empty());
    EXPECT_EQ(Registry(), "com.example.widget 1.0.0 verified");
    EXPECT_EQ(testsupport::ReadFile(Live() + "/plugin.wasm"), "module bytes");
    EXPECT_EQ(Text("SELECT installed_from_url FROM plugins"), "file://" + (tmp_ / name));
    EXPECT_EQ(Text("SELECT count(*) FROM plugin_permissions"), "0") << "an import grants nothing";
    EXPECT_EQ(Tree(base_ + "/tmp"), (std::map<std::string, std::string>{})) << "no import folder stays";
  }
}

// Each package is refused whole: the registry, the installed release and
// the plug-ins folder stay as they were, and nothing lands outside.
TEST_F(PackagesTest, HostilePackagesChangeNothing) {
  // An accepted release has to be in place first. The hostile packages carry version 2.0.0, so one
  // that slipped through would show both in the registry text and as a new folder.
  ASSERT_TRUE(Import(Package(Signed())));
  const std::string before = Registry();
  const auto files = Tree(base_);
  // The hostile entry goes last, after a complete signed release, so good files come before it in
  // the archive and the refusal has to clean up whatever was unpacked by then.
  auto with = [&](std::vector<Entry> extra) {
    auto e = Signed("2.0.0");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  auto tampered = Signed("2.0.0");
  // Changed after signing: the manifest is still validly signed, but the module no longer matches
  // what was signed.
  tampered[3].data = "patched module";
  auto unsigned_pkg = Signed("2.0.0");
  unsigned_pkg[0].data = R"({"id":"com.example.widget","name":"Widget","version":"2.0.0","canonical_type":"extension",)"
                         R"("entrypoint":"plugin.wasm","device_arch":"any"})";
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    std::string error;
    bool with_key = true;
    std::string name = "p.tar.gz";
  } cases[] = {
      {"zip slip", with({{"../evil.txt", "x"}}), "illegal file path in archive: ../evil.txt"},
      {"zip slip in a zip", with({{"a/../../evil.txt", "x"}}), "illegal file path in archive: a/../../evil.txt", true,
       "p.zip"},
      {"absolute name", with({{"/abs/file.txt", "x"}}), "illegal file path in archive: /abs/file.txt"},
      {"backslash", with({{"..\\evil.txt", "x"}}), "illegal file path in archive"},
      {"file at the root itself", with({{"a/..", "x"}}), "illegal file path in archive: a/.."},
      {"repeated entry", with({{"plugin.wasm", "other bytes"}}), "duplicate entry in archive: plugin.wasm"},
      {"manifest in a sub-folder", {{"widget/manifest.json", Signed("2.0.0")[0].data}}, "manifest.json not found"},
      {"zip named as tar", Signed("2.0.0"), "failed to create gzip reader", true, "p.zip.tgz"},
      {"tampered file", tampered, "manifest verification failed"},
      {"unsigned", unsigned_pkg, "manifest verification failed: plugin manifest is unsigned"},
      {"no signing key", Signed("2.0.0"), "plugin import refused: no marketplace signing key configured", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = tmp_ / c.name;
    // The name "p.zip.tgz" does not end in ".zip", so the importer picks tar.gz; this case forces
    // zip content under it to make the two disagree.
    bool zip = c.label == "zip named as tar" || detectFormat(c.name) == "zip";
    WriteArchive(path, zip, c.entries);
    auto r = MakeImporter(c.with_key).Import(ctx_, {.FilePath = path});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(Registry(), before);
    // The snapshot covers base_ with its tmp folder, so an import folder left behind by a refusal
    // fails here as well.
    EXPECT_EQ(Tree(base_), files);
    // tmp_ is the parent of base_ and outside the tree compared above, so it needs a look of its
    // own.
    EXPECT_FALSE(fs::exists(tmp_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(base_ + "/evil.txt"));
  }
}

// A link or a pipe is skipped and the import still succeeds, unlike an illegal name, which refuses
// the whole package.
TEST_F(PackagesTest, OnlyFoldersAndPlainFilesAreUnpacked) {
  auto e = Signed();
  e.push_back({"link", "/etc/passwd", AE_IFLNK, 0777});
  e.push_back({"pipe", "", AE_IFIFO, 0644});
  e[3].mode = 04755;  // setuid on the module
  e[2].mode = 0600;
  ASSERT_TRUE(Import(Package(e)));
  // symlink_status examines the link itself; a plain exists would follow it and answer for its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Live() + "/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Live() + "/pipe")));
  struct stat st {};
  ASSERT_EQ(::stat((Live() + "/plugin.wasm").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in view. The stored 04755 becomes
  // 0755, and the 0600 of the locale file below becomes 0644: only whether a file is executable
  // survives.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "setuid dropped, execute kept";
  ASSERT_EQ(::stat((Live() + "/locales/en.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PackagesTest, ExtractionStopsAtTheBudget) {
  const std::string big(40000, 'z');  // compresses to almost nothing
  // The budget counts unpacked bytes. 40000 + 24 = 40024 just fits and one byte more does not; a
  // folder entry costs nothing, so 40000 is enough for the third case; the last unpacks 4 MiB
  // against 65536.
  struct Case {
    std::vector<Entry> entries;
    int64_t budget;
    bool ok;
  } cases[] = {
      {{{"a", big}, {"b", std::string(24, 'y')}}, 40024, true},
      {{{"a", big}, {"b", std::string(25, 'y')}}, 40024, false},
      {{{"dir", "", AE_IFDIR, 0755}, {"dir/a", big}}, 40000, true},
      {{{"bomb", std::string(4 << 20, '\0')}}, 65536, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.budget);
    std::string pkg = Package(c.entries);
    testsupport::TempDir out{"out"};
    Importer im = MakeImporter();
    im.maxExtractedBytes = c.budget;
    // Called directly, so these archives need neither a manifest nor a signature.
    auto st = im.extractArchive(pkg, out.path(), "tar.gz");
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().message());
    if (!c.ok) {
      EXPECT_NE(st.error().message().find("exceeds the extraction limit"), std::string::npos);
      int64_t written = 0;
      for (auto& [name, bytes] : Tree(out.path())) written += bytes == "/" ? 0 : static_cast<int64_t>(bytes.size());
      // extractArchive leaves what it wrote, and clearing it is up to the caller. The second case
      // leaves 40000 + 25 = 40025 bytes, the last 65537.
      EXPECT_EQ(written, c.budget + 1) << "one byte past the budget at most";
    }
  }
  Importer im = MakeImporter();
  // Entries are limited separately from bytes: these four files hold one byte each, far below the
  // byte budget, and the fourth is refused.
  im.maxEntries = 3;
  testsupport::TempDir out{"out"};
  auto st = im.extractArchive(Package({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}), out.path(), "tar.gz");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive holds more than 3 entries");
}

TEST_F(PackagesTest, FailedReinstallKeepsTheInstalledFiles) {
  ASSERT_TRUE(Import(Package(Signed("1.0.0", "first build"))));
  // The plug-in already has a row, so the second import has to update it, and the trigger aborts
  // that update. The failure thus comes after the package has been unpacked and verified.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON plugins BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  auto r = Import(Package(Signed("1.0.0", "second build")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed to persist plugin"), std::string::npos) << r.error().message();
  EXPECT_EQ(testsupport::ReadFile(Live() + "/plugin.wasm"), "first build");
  Exec("DROP TRIGGER refuse");
  verify::VerificationResult vr;
  auto v = verify::newManifestVerifier("", signer_.PublicKeyHex());
  EXPECT_TRUE(v->VerifyManifest(Live() + "/manifest.json", vr)) << "the old files still verify and load";
  EXPECT_EQ(Tree(base_ + "/" + std::string(kID)).count("1.0.0"), 1u);
  // The extra one is the entry for the version folder itself; a backup or half-moved folder beside
  // it would raise the count.
  EXPECT_EQ(Tree(base_ + "/" + std::string(kID)).size(), Tree(Live()).size() + 1) << "no folder set aside stays";
}

// A first import the registry refuses leaves no folder of its plug-in: the
// plug-ins folder is as it was.
TEST_F(PackagesTest, ARefusedFirstImportLeavesNoFolderOfItsOwn) {
  // A payment method with no owning plug-in already holds the key "wallet". The manifest below
  // claims the same key in a payment entry, so the signature is good and the registry step
  // refuses.
  Exec("INSERT INTO payment_methods (id, name, type, sort_order, plugin_id) VALUES ('wallet', 'Wallet', 'card', 10, "
       "NULL)");
  auto r = Import(Package(Signed("1.0.0", "module bytes", [](manifest::Manifest& m) {
    m.Entries.push_back({.Type = "payment", .Key = "wallet", .Label = "Widget Pay", .Config = R"({"method_type":"card"})"});
  })));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed to persist plugin"), std::string::npos) << r.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugins"), 0);
  // Only the shared tmp folder may remain, and it must be empty; a folder named after the plug-in
  // would show up here.
  EXPECT_EQ(Tree(base_), (std::map<std::string, std::string>{{"tmp", "/"}}));
}

TEST_F(PackagesTest, ExportImportsAgainToTheSameBytes) {
  ASSERT_TRUE(Import(Package(Signed())));
  // Added after the import, so the live folder holds something no package put there. The name list
  // below shows that the export passes over it.
  fs::create_symlink("/etc/passwd", Live() + "/link");
  auto first = ExportPlugin(base_, kID, "1.0.0", tmp_ / "out1.tar.gz");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Size, static_cast<int64_t>(fs::file_size(tmp_ / "out1.tar.gz")));
  EXPECT_EQ(first->SHA256.size(), 64u);

  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_filename(a, (tmp_ / "out1.tar.gz").c_str(), 4096), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
  archive_read_free(a);
  // Folders carry a trailing slash and come before their contents. The order is part of the
  // contract, since the digests compared below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"locales/", "locales/en.json", "manifest.json", "plugin.wasm"}));

  // With row and folder gone, the next import starts from nothing and takes its files from the
  // exported archive alone.
  ASSERT_TRUE(UninstallPluginTree(ctx_, DB(), base_, kID));
  auto again = Import(tmp_ / "out1.tar.gz");
  ASSERT_TRUE(again) << again.error().message();
  auto second = ExportPlugin(base_, kID, "1.0.0", tmp_ / "out2.tar.gz");
  ASSERT_TRUE(second);
  // The second export reads freshly unpacked files, so equal digests show that the archive depends
  // on the release and not on when it was installed.
  EXPECT_EQ(second->SHA256, first->SHA256);
  EXPECT_EQ(testsupport::ReadFile(tmp_ / "out2.tar.gz"), testsupport::ReadFile(tmp_ / "out1.tar.gz"));

  struct Case {
    std::string id, version, error;
  } refusals[] = {
      {"com.example.widget", "9.9.9", "plugin com.example.widget v9.9.9 not found on disk"},
      {"com.example.widget", "", "plugin id and version are required"},
      {"../etc", "1.0.0", ""},
  };
  for (auto& c : refusals) {
    auto r = ExportPlugin(base_, c.id, c.version, tmp_ / "bad.tar.gz");
    ASSERT_FALSE(r) << c.id;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // A refused export must not leave an empty or partial file at the destination.
    EXPECT_FALSE(fs::exists(tmp_ / "bad.tar.gz"));
  }
}

TEST_F(PackagesTest, UninstallKeepsOnlyTheFiscalRegister) {
  ASSERT_TRUE(Import(Package(Signed())));
  pluginreg::PluginStorageRepo storage;
  // The colon belongs to the kept prefix: "fiscal_register:counter" survives, while the bare
  // "fiscal_register" goes with "receipts".
  for (const char* key : {"fiscal_register:counter", "fiscal_register", "receipts"}) {
    ASSERT_TRUE(storage.StorageSet(ctx_, DB(), kID, key, "1"));
  }
  ASSERT_TRUE(UninstallPluginTree(ctx_, DB(), base_, kID));
  EXPECT_EQ(Text("SELECT count(*) FROM plugins"), "0");
  EXPECT_EQ(Text("SELECT group_concat(key) FROM plugin_storage"), "fiscal_register:counter");
  EXPECT_FALSE(fs::exists(base_ + "/" + std::string(kID)));
  // Uninstalling an id that was never installed succeeds and is audited like a real one.
  ASSERT_TRUE(UninstallPlugin(ctx_, DB(), "com.example.never"));
  EXPECT_EQ(Text("SELECT group_concat(entity_id) FROM audit_log WHERE action = 'plugin_uninstall' AND data_json = '{}'"),
            "com.example.widget,com.example.never");

  ASSERT_TRUE(Import(Package(Signed())));
  // The version becomes a folder name below the plug-in, so one that climbs out is refused before
  // anything is deleted.
  auto r = RemoveVersionDir(base_, kID, "../1.0.0");
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(Live()));
  EXPECT_TRUE(RemoveVersionDir(base_, kID, "1.0.0"));
  EXPECT_FALSE(fs::exists(Live()));
  EXPECT_TRUE(RemoveVersionDir(base_, kID, "1.0.0")) << "a missing folder is no error";
}

TEST_F(PackagesTest, TrustLevels) {
  ASSERT_TRUE(Import(Package(Signed())));
  struct Case {
    std::string id, level;
    bool ok;
    std::string trust_after;
  } cases[] = {
      {"com.example.widget", "trusted", true, "trusted"},
      {"com.example.widget", "Trusted", false, "trusted"},
      {"com.example.widget", "system", false, "trusted"},
      {"com.example.widget", " verified", false, "trusted"},
      {"com.example.widget", "revoked", true, "revoked"},
      {"com.example.none", "revoked", true, "revoked"},
  };
  int audits = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto st = UpdatePluginTrustLevel(ctx_, DB(), c.id, c.level);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "invalid trust level: " + c.level +
                                          " (must be untrusted, verified, trusted, or revoked)");
    }
    audits += c.ok;
    EXPECT_EQ(Text("SELECT trust_level FROM plugins"), c.trust_after);
    EXPECT_EQ(Text("SELECT count(*) FROM audit_log WHERE action = 'plugin_trust_change'"), std::to_string(audits));
  }
  // The stored data is a JSON string, so the quotes are part of the expected value.
  EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE action = 'plugin_trust_change' AND entity_id = 'com.example.none'"),
            R"("trust_level=revoked")");
}

}  // namespace
}  // namespace cv::plugins::manager::packagetest
