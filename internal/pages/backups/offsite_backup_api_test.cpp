/*
 * Drives the off-site backup pages over HTTP against a fake cloud and checks the answers together
 * with what they leave behind: settings rows, audit rows, key files and requests the cloud
 * received. The OffsiteScreens fixture wires one till whose page handlers, background restorer and
 * key folder are shared with the test through svc_, cfg_ and keys_. Tests usually put a key and
 * settings in place, post a form, then read the state back, waiting with Eventually or WaitTimeout
 * where a restore runs in the background. Several tests walk a table of cases on one till, so the
 * order of the rows, or the reset at the top of the loop, is part of what they check.
 */
#include "internal/pages/backups/offsite_backup_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/base64.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/l10n/translate.h"
#include "internal/db/backups.h"
#include "internal/db/restore.h"
#include "internal/offsite/key_store_internal.h"
#include "internal/offsite/recovery_code.h"
#include "internal/offsite/service.h"
#include "internal/pages/errors.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/settings/store.h"
#include "tests/support/fake_cloud.h"

namespace cv::pages::backups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What a fragment says, its entities read back.
std::string Shown(const std::string& html) {
  // Entities are undone one level deep, in a fixed order with &amp; last. Were it first, the
  // escaped text "&amp;#39;" would become "&#39;" and then an apostrophe, which is not what a
  // reader of the page sees.
  std::string t = testing::ShownText(html);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&#39;", "'"}, {"&#34;", "\""}, {"&amp;", "&"}}) {
    // The search goes on behind the character just written, so a fresh "&" is not joined with the
    // text after it: "&amp;amp;" ends as "&amp;" and not as "&".
    for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) t.replace(at, from.size(), to);
  }
  return t;
}
using testsupport::Eventually;
using testsupport::FakeCloud;

// A main till of the shop "store-1", enrolled with the fake cloud, its key
// folder the test's own.
class OffsiteScreens : public testing::PagesTest {
 protected:
  // The order matters. The old shared service goes first and cfg_ is filled before offsite::Shared
  // is called, so the service starts from this test's cloud address and shop. Key folders and the
  // poll interval are set before Serve, when no request can have started a run yet.
  void SetUp() override {
    PagesTest::SetUp();
    offsite::resetSharedForTest();
    fake_.Reset();
    cfg_.DBPath = fx_->path();
    cfg_.DataDir = fx_->dir();
    cfg_.Marketplace.EndpointURL = fake_.Base();
    cfg_.Marketplace.StoreID = "store-1";
    cfg_.Marketplace.MerchantToken = "tok-1";
    // The handlers get a pointer to cfg_, which lets a test change the configuration between two
    // requests, such as emptying the merchant token to leave the enrolled state.
    deps_.Cfg = &cfg_;
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    svc_ = offsite::Shared(cfg_, deps_.Db);
    svc_->Uploader.Keys.Dir = keys_.path();
    svc_->Restorer.Keys.Dir = keys_.path();
    // A short poll lets a background run notice an approval within milliseconds, so the waits in
    // these tests stay short.
    svc_->Restorer.PollEvery = 5ms;
    fs::remove_all(keys_.path());
    registerOffsiteBackup(router_, deps_);
    registerBackupCopyChip(router_, deps_);
    Serve();
  }
  // A test may end with a restore still waiting for approval. The run is cancelled and waited for
  // before the service and then the base fixture's database go away; otherwise the background work
  // could touch them after their end.
  void TearDown() override {
    svc_->Restorer.Cancel();
    EXPECT_TRUE(svc_->Restorer.WaitTimeout(testsupport::kHangLimit));
    svc_.reset();
    offsite::resetSharedForTest();
    PagesTest::TearDown();
  }

  std::string Setting(std::string_view key) {
    std::string v;
    auto st = fx_->db().QueryRow(ctx_, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
    return st ? v : "<none>";
  }
  void Put(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  void Drop(std::string_view key) { ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = ?", key)); }
  // The till holds the shop's key, which the cloud knows (holding a copy when asked).
  std::string GiveKey(bool cloud_copy = false) {
    // The key lands in the till's folder through the uploader's own key store, and the cloud is
    // told its generation and fingerprint. dek_b64 stays empty unless a cloud copy is asked for:
    // the cloud can then recognise the key but cannot hand it out. The returned text is the paper
    // code for that same key.
    auto k = svc_->Uploader.Keys.Generate("store-1");
    EXPECT_TRUE(k);
    FakeCloud::Key ck;
    ck.generation = 1;
    ck.fingerprint = offsite::Fingerprint(k->key.span());
    if (cloud_copy) ck.dek_b64 = Base64Encode(k->key.span());
    fake_.SetCloudKey(ck);
    return offsite::EncodeRecovery(k->generation, k->key.span());
  }
  // One backup of this till uploaded to the fake; its id.
  std::string Uploaded() {
    // A local snapshot has to exist before the round, which then uploads it. The till needs its
    // key at this point, so tests that play a lost key delete it after this call. If nothing
    // completes, the test is marked failed and "" is returned, but the caller runs on.
    auto snap = db::Snapshot(fx_->db(), fx_->path());
    EXPECT_TRUE(snap);
    EXPECT_TRUE(svc_->Uploader.Round(ctx_, true));
    for (const auto& [id, b] : fake_.Backups()) {
      if (b.status == "complete") return id;
    }
    ADD_FAILURE() << "nothing uploaded";
    return "";
  }
  std::string Phase() { return svc_->Restorer.State().Phase; }
  // A manager starts the restore of that backup and the owner approves it.
  void StartApproved(const std::string& id) {
    // The start is answered before the background run has registered its request with the cloud,
    // hence the wait for a restore id to appear. The ASSERTs leave just this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    auto started = PostForm("/api/offsite/recover/start", manager_token_, {{"backup_id", id}, {"override_pin", "2222"}});
    ASSERT_EQ(started.status, 200) << started.body;
    std::string rid;
    ASSERT_TRUE(Eventually([&] {
      auto all = fake_.Restores();
      if (!all.empty()) rid = all.begin()->first;
      return !rid.empty();
    }));
    // Plays the owner's approval on the cloud's side; the restorer learns of it at its next poll.
    fake_.SetRestore(rid, "approved");
  }
  http::testing::CurlResult Multipart(const std::string& path, const std::string& token,
                                      const std::vector<std::pair<std::string, std::string>>& parts) {
    // Builds the form body by hand: each part opens with "--b7", the last line closes with
    // "--b7--", and the boundary in the Content-Type header must stay the same b7. The content is
    // not escaped, so it must not contain the boundary itself.
    std::string body;
    for (const auto& [name, content] : parts) {
      body += "--b7\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      // The filename is what makes this part a file upload; the other parts are plain form fields.
      if (name == "key_file") body += "; filename=\"corvane-backup-key.txt\"\r\nContent-Type: text/plain";
      body += "\r\n\r\n" + content + "\r\n";
    }
    body += "--b7--\r\n";
    return client_.Do("POST", URL(path), body,
                      {Cookie(token), "Origin: " + Origin(), "Content-Type: multipart/form-data; boundary=b7"});
  }

  // Must outlive the server, since deps_ holds its address.
  config::Config cfg_;
  FakeCloud fake_;
  // Deleting the key from this folder is how the tests play a till that lost its key, while the
  // cloud still knows its fingerprint.
  dbtest::TempDir keys_{"cv-offsite-screen-keys"};
  std::shared_ptr<offsite::Service> svc_;
};

// Walks the key actions and the copy now through refusal, prompt and success. The PIN 2222 is
// accepted for them, while 1111 belongs to someone without the right.
TEST_F(OffsiteScreens, KeyActionsAskAPinEveryTimeAndRecordWhatTheyChange) {
  const std::string code = GiveKey();
  // An empty audit or setting leaves out that check in the loop; it does not prove that nothing
  // was written. The table's rows share one till, so a setting's value is the one left by the rows
  // up to and including this one.
  struct Case {
    std::string name, path;
    std::string token;  // "cashier", "manager"
    testing::Fields fields;
    int status;
    std::string response;  // X-CV-Response, "" for none
    // An empty text matches any body, because every string contains the empty one.
    std::string text;
    std::string audit;  // the action written, "" for none
    std::string setting, value;  // a setting and what it holds after
  };
  const Case cases[] = {
      {"a cashier may not choose", "/api/offsite/key/choice", "cashier", {{"choice", "on"}, {"override_pin", "2222"}},
       403, "refused", "Manager or admin required", "", "backup.offsite.key_in_cloud", "<none>"},
      {"the choice is exact after trimming", "/api/offsite/key/choice", "manager", {{"choice", "ON"}}, 400, "",
       "invalid choice", "", "backup.offsite.key_in_cloud", "<none>"},
      {"a manager is asked too", "/api/offsite/key/choice", "manager", {{"choice", " on "}}, 200, "elevation-prompt",
       "Keep a copy of the shop's backup key in the cloud.", "", "backup.offsite.key_in_cloud", "<none>"},
      {"a PIN without the right is refused", "/api/offsite/key/choice", "manager",
       {{"choice", "on"}, {"override_pin", "1111"}}, 200, "elevation-prompt", "", "", "backup.offsite.key_in_cloud",
       "<none>"},
      {"the choice with a PIN", "/api/offsite/key/choice", "manager", {{"choice", " on "}, {"override_pin", "2222"}},
       200, "", "A copy of your backup key is kept in the cloud.", "cloud_key_choice", "backup.offsite.key_in_cloud",
       "on"},
      {"a key of 201 bytes", "/api/offsite/key/enter", "manager", {{"saved_key", std::string(201, 'A')}}, 400, "",
       "invalid key", "", "", ""},
      {"a blank key", "/api/offsite/key/enter", "manager", {{"saved_key", "   "}}, 400, "", "invalid key", "", "", ""},
      {"a new key when none is needed", "/api/offsite/key/new", "manager", {{"override_pin", "2222"}}, 200, "",
       "This till does not need a new key.", "", "", ""},
      {"show asks the PIN", "/api/offsite/key/show", "manager", {}, 200, "elevation-prompt",
       "Show the shop's backup key on screen.", "", "backup.offsite.key_exported_at", "<none>"},
      {"show with the PIN", "/api/offsite/key/show", "manager", {{"override_pin", "2222"}}, 200, "", code,
       "cloud_key_shown", "", ""},
      {"print with the printer off", "/api/offsite/key/print", "manager", {{"override_pin", "2222"}}, 200, "",
       "The printer is off. Set up a printer first.", "", "", ""},
      {"a copy now asks a cashier's manager", "/api/offsite/now", "cashier", {}, 200, "elevation-prompt",
       "Copy the newest backup to the cloud now.", "", "", ""},
      {"a copy now approved", "/api/offsite/now", "cashier", {{"override_pin", "2222"}}, 200, "",
       "Started. The copy runs in the background.", "", "", ""},
      {"a manager's copy now needs no PIN", "/api/offsite/now", "manager", {}, 200, "",
       "Started. The copy runs in the background.", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the request, so the check below is for exactly one new row, whatever earlier
    // rows of the table wrote.
    size_t rows = c.audit.empty() ? 0 : AuditRows(c.audit).size();
    auto res = PostForm(c.path, c.token == "cashier" ? cashier_token_ : manager_token_, c.fields);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("X-CV-Response"), c.response);
    // Holds for the 400 and 403 answers too, not just for those that carry a code or a prompt.
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    EXPECT_THAT(Shown(res.body), HasSubstr(c.text));
    if (!c.audit.empty()) {
      EXPECT_EQ(AuditRows(c.audit).size(), rows + 1);
    }
    if (!c.setting.empty()) {
      EXPECT_EQ(Setting(c.setting), c.value);
    }
  }
  // The choice went to the cloud at once: the key with it.
  EXPECT_FALSE(fake_.CloudKey().dek_b64.empty());
  // Two posts went to the show action, one without and one with a PIN. A single row means that the
  // prompt alone is not recorded as a showing.
  auto shown = AuditRows("cloud_key_shown");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].ActorID, manager_);
  // Skips the five characters of the "CVK1-" prefix and looks for the next eight: of
  // CVK1-AAAA-BBBB they are "AAAA-BBB". The prefix alone would say nothing about the key.
  EXPECT_EQ(shown[0].DataJSON.find(code.substr(5, 8)), std::string::npos) << "no code in an audit row";
  EXPECT_NE(Setting("backup.offsite.key_exported_at"), "<none>");
}

// A key choice the full disk cannot store is refused 507 with the storage
// text; nothing is recorded and nothing goes to the cloud.
TEST_F(OffsiteScreens, AFullDiskIsNamedAsTheStorageFailing) {
  // The till needs a key here: with one in place, an accepted choice would send it to the cloud,
  // as the test above shows. That gives the empty dek_b64 at the end its meaning.
  GiveKey();
  FillTheDiskFor("settings");
  const testing::Fields choice = {{"choice", "on"}, {"override_pin", "2222"}};
  EXPECT_TRUE(RefusedForTheDisk(PostForm("/api/offsite/key/choice", manager_token_, choice), false));
  // The same refusal is asked for once as a page fragment and once as JSON; the last argument
  // tells the helper which form to expect.
  EXPECT_TRUE(RefusedForTheDisk(
      PostForm("/api/offsite/key/choice", manager_token_, choice, {"Accept: application/json"}), true));
  EXPECT_EQ(Setting("backup.offsite.key_in_cloud"), "<none>");
  EXPECT_TRUE(AuditRows("cloud_key_choice").empty());
  EXPECT_TRUE(fake_.CloudKey().dek_b64.empty());
}

// A key the full disk keeps from its file: a saved key entered or a new key
// made answers 507 with the card and the storage text in it; the till holds
// no key, nothing is audited, and the cloud hears of no new key. With room
// again the same actions go through.
TEST_F(OffsiteScreens, AKeyTheFullDiskCannotKeepIsRefusedWithTheStorageText) {
  // The code is kept while the key file goes, so the code typed below is right for this shop and
  // the disk is the one thing left that can refuse it.
  const std::string code = GiveKey();
  offsite::KeyStore{keys_.path()}.Delete();
  Put("backup.offsite.refused_reason", "needs_link");
  const std::string words = l10n::T("en", kStorageErrorKey).str();
  // Makes the key store's rename fail with ENOSPC, the error of a full disk. The hook replaces a
  // function for the whole process, so it is put in place just before a request and taken out
  // right after it; left in, it would break later key writes, those of other tests included.
  auto full = [] {
    offsite::setKeyRenameForTest([](const char*, const char*) {
      errno = ENOSPC;
      return -1;
    });
  };

  full();
  auto entered = PostForm("/api/offsite/key/enter", manager_token_, {{"saved_key", code}, {"override_pin", "2222"}});
  offsite::setKeyRenameForTest(nullptr);
  EXPECT_EQ(entered.status, 507) << entered.body;
  EXPECT_EQ(entered.Header("HX-Retarget"), "#backup-cloud-card");
  EXPECT_THAT(Shown(entered.body), HasSubstr(words));
  EXPECT_FALSE(svc_->HasKey());
  EXPECT_TRUE(AuditRows("cloud_key_linked").empty());
  // The rename is the step that fails, so whatever was written under another name before it has to
  // be cleared away too.
  EXPECT_TRUE(fs::is_empty(keys_.path())) << "no key file is left half-written";

  // The cloud's key lost everywhere: a new one is needed.
  FakeCloud::Key lost;
  // A fingerprint that no real key has, and no copy held: the till cannot get this key back, which
  // is the state in which a new key may be made. With a usable key the same action answers that
  // none is needed.
  lost.generation = 1;
  lost.fingerprint = "gone";
  fake_.SetCloudKey(lost);
  full();
  auto made = PostForm("/api/offsite/key/new", manager_token_, {{"override_pin", "2222"}});
  offsite::setKeyRenameForTest(nullptr);
  EXPECT_EQ(made.status, 507) << made.body;
  EXPECT_THAT(Shown(made.body), HasSubstr(words));
  EXPECT_FALSE(svc_->HasKey());
  EXPECT_TRUE(AuditRows("cloud_key_new_generation").empty());
  // The cloud is told of a new key only once the till has stored it. The other way round, a full
  // disk would leave the shop with a current key that nobody holds.
  EXPECT_EQ(fake_.CloudKey().generation, 1) << "the cloud heard of no new key";

  // The same request, now with the real rename. The single audit row counted below belongs to this
  // success, since the refused attempt left none.
  auto again = PostForm("/api/offsite/key/new", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(svc_->HasKey());
  EXPECT_EQ(AuditRows("cloud_key_new_generation").size(), 1u);
}

// Follows a typed code through the PIN prompt. The prompt carries a reference in place of the
// code, and the reference is what the second post sends back with the PIN.
TEST_F(OffsiteScreens, TheTypedCodeIsNeverEchoedByTheKeyEntryPrompt) {
  const std::string code = GiveKey();
  offsite::KeyStore{keys_.path()}.Delete();  // the till lost its key; the cloud knows it
  Put("backup.offsite.refused_reason", "needs_link");
  std::string loose = code;
  // Lower case serves two checks: the entry must accept the code whatever its case, and the search
  // for an echo looks for exactly the characters that were sent.
  for (auto& ch : loose) ch = static_cast<char>(std::tolower(ch));
  auto prompt = PostForm("/api/offsite/key/enter", manager_token_, {{"saved_key", loose}});
  ASSERT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_EQ(prompt.Header("Cache-Control"), "no-store");
  EXPECT_EQ(prompt.body.find(loose), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(prompt.body, m, std::regex("name=\"saved_key_ref\" value=\"([^\"]+)\"")));
  // Copied out of the match, because m holds positions in prompt.body and is filled again further
  // down.
  const std::string ref = m[1];
  // A wrong PIN keeps the reference; the right one uses it, once.
  auto wrong = PostForm("/api/offsite/key/enter", manager_token_, {{"saved_key_ref", ref}, {"override_pin", "9999"}});
  EXPECT_EQ(wrong.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_THAT(wrong.body, HasSubstr(ref));
  auto ok = PostForm("/api/offsite/key/enter", manager_token_, {{"saved_key_ref", ref}, {"override_pin", "2222"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(Shown(ok.body), HasSubstr("This till now has your backup key. Cloud copies start again."));
  EXPECT_EQ(ok.Header("HX-Retarget"), "#backup-cloud-card");
  EXPECT_TRUE(svc_->HasKey());
  // Taking the key clears the refusal, so the card stops asking for a link and copies can go on.
  EXPECT_EQ(Setting("backup.offsite.refused_reason"), "<none>");
  auto linked = AuditRows("cloud_key_linked");
  ASSERT_EQ(linked.size(), 1u);
  // Compared as a whole, so a code or a reference added to the row would fail here.
  EXPECT_EQ(linked[0].DataJSON, R"({"from":"saved_key"})");
  // A reference that has done its work is spent: the same one with the right PIN now gets a 400.
  auto again = PostForm("/api/offsite/key/enter", manager_token_, {{"saved_key_ref", ref}, {"override_pin", "2222"}});
  EXPECT_EQ(again.status, 400);

  // A code of another shop, or none at all, leaves the till as it was.
  offsite::KeyStore{keys_.path()}.Delete();
  // Two ways to be wrong. The first is a well-formed code whose 32 key bytes are not this shop's,
  // so it fails on the fingerprint; the second is too short to be a code at all.
  const std::pair<std::string, std::string> refusals[] = {
      {offsite::EncodeRecovery(1, std::vector<unsigned char>(32, 7)), "That key does not belong to this shop's backups."},
      {"CVK1-ABCD", "That is not a complete saved key. Check each character and try again."},
  };
  // Even a bad code gets a prompt first and is judged after the PIN, so each refusal takes two
  // posts. The answer p must stay alive until the second one, as m points into its body.
  for (const auto& [typed, text] : refusals) {
    auto p = PostForm("/api/offsite/key/enter", manager_token_, {{"saved_key", typed}});
    ASSERT_TRUE(std::regex_search(p.body, m, std::regex("name=\"saved_key_ref\" value=\"([^\"]+)\"")));
    auto res = PostForm("/api/offsite/key/enter", manager_token_, {{"saved_key_ref", m[1]}, {"override_pin", "2222"}});
    EXPECT_THAT(Shown(res.body), HasSubstr(text));
    EXPECT_FALSE(svc_->HasKey());
  }
}

// Sets up one state of the settings at a time and reads the card. The rows fix the precedence: a
// missing key wins over failing copies, and a refusal is still shown when a success is on record.
TEST_F(OffsiteScreens, TheCardTellsTheStateOfCloudCopies) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    // Whether the till holds the key. The question about keeping a copy in the cloud is expected
    // in a row where it does and no choice is stored.
    bool key = true;
    std::string state;  // "" for an empty answer
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"a refusal for the key wins over failures",
       {{"backup.offsite.refused_reason", "needs_link"}, {"backup.offsite.failing_since", "2026-01-01T00:00:00Z"},
        {"backup.offsite.link_copy", "no"}},
       false,
       "needs_link",
       {"This till does not have your shop's backup key", "Start a new backup key", "Type the backup key you saved"}},
      {"a refused card stays refused after a success",
       {{"backup.offsite.refused_reason", "quota"}, {"backup.offsite.last_success_at", "2026-01-01T00:00:00Z"}},
       true,
       "refused",
       {"The cloud refused the last copy.", "Something went wrong. Nothing was changed. Try again."}},
      {"a failing card names its reason",
       {{"backup.offsite.failing_since", "2026-01-01T00:00:00Z"}, {"backup.offsite.last_error", "disk"}},
       true,
       "failing",
       {"There is not enough free space on this till for a cloud backup."}},
      {"a copy made", {{"backup.offsite.last_success_at", "2026-01-01T00:00:00Z"}}, true, "ok",
       {"Last copied to the cloud", "Keep a copy of your backup key in the cloud?"}},
      {"nothing yet", {}, false, "waiting", {"This till has no copy of its own in the cloud yet."}},
      {"the choice turned off leaves the cloud's copy",
       {{"backup.offsite.key_in_cloud", "off"}, {"backup.offsite.cloud_holds_key", "1"}},
       true,
       "waiting",
       {"but the cloud still holds the copy it had", "Keep a copy in the cloud"}},
      {"blocked by the owner", {{"backup.offsite.key_in_cloud", "on"}, {"backup.offsite.escrow_blocked", "1"}}, true,
       "waiting", {"The shop owner has turned key copies off"}},
      {"a till that follows a main till", {{"sync.primary_url", "https://main.local:8080"}}, true, "", {}},
  };
  // Has to name each setting that a row of the table writes. One left out would carry over into
  // the following rows and change their state.
  const char* keys[] = {"backup.offsite.refused_reason", "backup.offsite.failing_since", "backup.offsite.link_copy",
                        "backup.offsite.last_success_at", "backup.offsite.last_error", "backup.offsite.key_in_cloud",
                        "backup.offsite.cloud_holds_key", "backup.offsite.escrow_blocked", "sync.primary_url"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* k : keys) Drop(k);
    offsite::KeyStore{keys_.path()}.Delete();
    if (c.key) GiveKey();
    for (const auto& [k, v] : c.settings) Put(k, v);
    auto res = Get("/ui/backup-cloud-card", manager_token_);
    EXPECT_EQ(res.status, 200);
    if (c.state.empty()) {
      EXPECT_EQ(res.body, "");
      continue;
    }
    EXPECT_THAT(res.body, HasSubstr("data-state=\"" + c.state + "\""));
    for (const auto& t : c.texts) EXPECT_THAT(Shown(res.body), HasSubstr(t));
  }
  EXPECT_EQ(Get("/ui/backup-cloud-card", cashier_token_).body, "") << "the slot stays empty for a cashier";
  cfg_.Marketplace.MerchantToken = "";
  EXPECT_EQ(Get("/ui/backup-cloud-card", manager_token_).body, "") << "and on a till not enrolled";
}

// Covers the line breaking on its own first, then a real print job, caught by a fake network
// printer.
TEST_F(OffsiteScreens, ThePrintedKeyCarriesOnlyTheCodeAndFixedTexts) {
  // Eight groups of four with seven dashes make 39 characters. A ninth group would make 44, so the
  // line breaks there and the dash goes. The second line is also 39 long, and "-S" would bring it
  // to 41, which leaves the S on a line alone.
  EXPECT_EQ(keyPrintLines("CVK1-AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH-JJJJ-KKKK-MMMM-NNNN-PPPP-QQQQ-RRRR-S"),
            (std::vector<std::string>{"CVK1-AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG", "HHHH-JJJJ-KKKK-MMMM-NNNN-PPPP-QQQQ-RRRR",
                                      "S"}));
  // A group longer than 40 characters is not cut: the 41 X stay together on a line that is too
  // long, and the break comes at the next dash.
  EXPECT_EQ(keyPrintLines(std::string(41, 'X') + "-AB"), (std::vector<std::string>{std::string(41, 'X'), "AB"}));
  EXPECT_TRUE(keyPrintLines("").empty());

  const std::string code = GiveKey();
  print::FakePrinter printer;
  printer.Listen();
  SetPrinter("network", printer.addr());
  Put("store.name", "Corner Shop");
  auto res = PostForm("/api/offsite/key/print", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_THAT(res.body, HasSubstr("Printed."));
  ASSERT_TRUE(printer.WaitFor(1, true));
  // The raw bytes of the print job, which may hold printer commands around the text. The code is
  // therefore searched for line by line, as keyPrintLines breaks it.
  const std::string paper = printer.Conns()[0].bytes;
  for (const auto& line : keyPrintLines(code)) EXPECT_NE(paper.find(line), std::string::npos) << line;
  for (const char* fixed : {"Backup key", "Keep this paper safe.", "Corner Shop"}) EXPECT_NE(paper.find(fixed), std::string::npos);
  EXPECT_TRUE(AuditRows("cloud_key_shown").empty()) << "printing is no showing";
  // The export time belongs to showing the code on screen; a print job sent leaves it alone.
  EXPECT_EQ(Setting("backup.offsite.key_exported_at"), "<none>");
}

// Takes one till through the refusals before a start, the start itself, the second start that
// finds it busy, and the cancel.
TEST_F(OffsiteScreens, ARestoreStartsOnlyForABackupTheCloudLists) {
  GiveKey(true);
  const std::string id = Uploaded();
  // Uploading may have asked for the list already, so the malformed ids are measured against this
  // count and not against zero.
  const size_t listed_before = fake_.Requests("GET", "/v1/stores/backups").size();
  // Empty, 65 characters long, or with a slash in it: such ids are turned away before any request
  // is made, so they cannot end up in a cloud path. The right PIN is sent along to show that it
  // makes no difference.
  for (const std::string& bad : {std::string(""), std::string(65, 'a'), std::string("../") + id, std::string("a/b")}) {
    SCOPED_TRACE(bad);
    auto res = PostForm("/api/offsite/recover/start", manager_token_, {{"backup_id", bad}, {"override_pin", "2222"}});
    EXPECT_EQ(res.status, 409);
    EXPECT_THAT(res.body, HasSubstr("That backup is no longer available."));
    EXPECT_THAT(res.body, HasSubstr("data-testid=\"cloud-restore-error\""));
  }
  EXPECT_EQ(fake_.Requests("GET", "/v1/stores/backups").size(), listed_before) << "nothing asked of the cloud";
  // A well-formed id that the cloud does not list, sent without a PIN: if the prompt came before
  // the lookup, it would show up here.
  auto unknown = PostForm("/api/offsite/recover/start", manager_token_, {{"backup_id", "00000000-0000-4000-8000-00000000ffff"}});
  EXPECT_EQ(unknown.status, 409);
  EXPECT_NE(unknown.Header("X-CV-Response"), "elevation-prompt") << "no PIN is asked for a backup the cloud lacks";
  // The list cannot be read this once, and the start is refused with the cloud's reason instead of
  // going ahead with an unchecked id. The next start, below, reads the list again.
  fake_.Script("GET", "/v1/stores/backups", FakeCloud::Refusal(429, "slow_down"));
  auto unlisted = PostForm("/api/offsite/recover/start", manager_token_, {{"backup_id", id}});
  EXPECT_EQ(unlisted.status, 409);
  EXPECT_THAT(unlisted.body, HasSubstr("Too many tries."));
  EXPECT_TRUE(fake_.Requests("POST", "/v1/stores/backups/" + id + "/restore-requests").empty());

  auto prompt = PostForm("/api/offsite/recover/start", manager_token_, {{"backup_id", id}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_THAT(Shown(prompt.body), HasSubstr("Replace ALL current data with the cloud backup made"));
  auto started = PostForm("/api/offsite/recover/start", manager_token_, {{"backup_id", id}, {"override_pin", "2222"}});
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_THAT(started.body, HasSubstr("data-testid=\"cloud-restore-region\""));
  // Nobody approves the first restore in this test, so it is still running here. A till has one
  // run at a time, and a key link counts as one.
  auto busy = PostForm("/api/offsite/recover/start", manager_token_, {{"backup_id", id}, {"override_pin", "2222"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_THAT(busy.body, HasSubstr("A cloud restore is already running on this till."));
  auto link = PostForm("/api/offsite/link/start", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(link.status, 409) << "a key link waits for the restore too";

  // The waiting region shows the code and a picture of the https approval page.
  ASSERT_TRUE(Eventually([&] { return Phase() == "waiting"; }));
  auto waiting = Get("/ui/backup-cloud-restore/status", manager_token_);
  EXPECT_THAT(waiting.body, HasSubstr("data-phase=\"waiting\""));
  EXPECT_THAT(waiting.body, HasSubstr("WXYZ"));
  EXPECT_THAT(waiting.body, HasSubstr("data:image/png;base64,"));
  EXPECT_THAT(waiting.body, HasSubstr("hx-trigger=\"every 3s\""));
  auto page = Get("/backups/cloud-restore", manager_token_);
  EXPECT_THAT(page.body, HasSubstr("hx-get=\"/ui/backup-cloud-restore/status\"")) << "a running restore shows its region";
  // Cancelling asks for no PIN. The answer is the region in its final phase without a trigger,
  // which ends the polling.
  auto cancelled = PostForm("/api/offsite/recover/cancel", manager_token_, {});
  EXPECT_THAT(cancelled.body, HasSubstr("data-phase=\"cancelled\""));
  EXPECT_THAT(cancelled.body, Not(HasSubstr("hx-trigger")));
  EXPECT_THAT(cancelled.body, HasSubstr("/backups/cloud-restore"));
  EXPECT_FALSE(db::PendingRestore(fx_->path()));
  // The prompts, the refusals and the busy answer leave no row, so the one start that went through
  // is the one on record.
  auto requested = AuditRows("cloud_restore_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].ActorID, manager_);
  EXPECT_THAT(requested[0].DataJSON, HasSubstr(id));
}

// A restore that reaches the point of needing the key, which then arrives through the form in its
// several shapes.
TEST_F(OffsiteScreens, TheSavedKeyDuringARestoreComesTypedOrAsAFile) {
  const std::string code = GiveKey();  // the cloud holds no copy
  const std::string id = Uploaded();
  // Must come after the upload, which needs the key to encrypt the backup.
  offsite::KeyStore{keys_.path()}.Delete();  // this till has lost it
  ASSERT_NO_FATAL_FAILURE(StartApproved(id));
  ASSERT_TRUE(Eventually([&] { return Phase() == "needkey"; }));
  auto form = Get("/ui/backup-cloud-restore/status", manager_token_);
  EXPECT_THAT(form.body, HasSubstr("name=\"key_file\""));
  EXPECT_THAT(form.body, Not(HasSubstr("every 3s"))) << "waiting for the key, the region does not poll";

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> parts;
    int status;
    std::string text;
  };
  std::string other = offsite::EncodeRecovery(1, std::vector<unsigned char>(32, 9));
  // All rows feed the same waiting run, so the refused ones must leave it waiting, and the
  // accepted one has to be last because it ends the wait. 70000 bytes exceed the 65536 of 64 KiB.
  // In the last row the typed code has blanks around it and the file holds another shop's code, so
  // success proves both the trimming and the preference.
  const Case cases[] = {
      {"an upload over 64 KiB", {{"key_file", std::string(70000, 'A')}}, 400, "invalid upload"},
      {"a file with more than the code", {{"key_file", code + "\nmy note"}}, 200,
       "That is not a complete saved key. Check each character and try again."},
      {"a code of another shop", {{"saved_key", other}}, 200, "That key does not belong to this shop's backups."},
      {"the typed code wins over the file", {{"saved_key", "  " + code + " "}, {"key_file", other}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Multipart("/api/offsite/recover/key", manager_token_, c.parts);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_THAT(Shown(res.body), HasSubstr(c.text));
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  }
  // The accepted key only lets the background run go on, so its end is awaited before the phase
  // and the staged database are looked at.
  ASSERT_TRUE(svc_->Restorer.WaitTimeout(testsupport::kHangLimit));
  EXPECT_EQ(Phase(), "ready") << svc_->Restorer.State().ErrCode;
  EXPECT_TRUE(db::PendingRestore(fx_->path()));
  auto ready = Get("/ui/backup-cloud-restore/status", manager_token_);
  EXPECT_THAT(Shown(ready.body), HasSubstr("The backup is ready. Restart the till to finish the restore."));
  auto staged = AuditRows("cloud_restore_staged");
  ASSERT_EQ(staged.size(), 1u);
  // The staging happens in the background, long after the start was answered, yet it is recorded
  // under the manager who was signed in.
  EXPECT_EQ(staged[0].ActorID, manager_);
}

// The copy of the key the cloud releases is not the shop's: the screen asks
// for the saved code and says why, instead of calling the backup damaged.
TEST_F(OffsiteScreens, ACloudCopyThatIsNotTheShopsKeyAsksForTheSavedOne) {
  const std::string code = GiveKey();
  const std::string id = Uploaded();
  offsite::KeyStore{keys_.path()}.Delete();
  // Starts from the key the cloud already has, so generation and fingerprint stay those of the
  // real key and only the held copy is wrong. The mismatch can then be noticed before any backup
  // is decrypted.
  FakeCloud::Key held = fake_.CloudKey();
  held.dek_b64 = Base64Encode(std::vector<unsigned char>(32, 7));
  fake_.SetCloudKey(held);
  ASSERT_NO_FATAL_FAILURE(StartApproved(id));
  ASSERT_TRUE(Eventually([&] { return Phase() == "needkey"; })) << svc_->Restorer.State().ErrCode;
  auto form = Shown(Get("/ui/backup-cloud-restore/status", manager_token_).body);
  EXPECT_THAT(form, HasSubstr("The copy of your key that the cloud holds does not open this shop's backups."));
  EXPECT_THAT(form, Not(HasSubstr("could not be decrypted")));
  // The run has not failed over the wrong copy: it waits, and the right code carries it on to
  // ready.
  auto res = Multipart("/api/offsite/recover/key", manager_token_, {{"saved_key", code}});
  EXPECT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(svc_->Restorer.WaitTimeout(testsupport::kHangLimit));
  EXPECT_EQ(Phase(), "ready") << svc_->Restorer.State().ErrCode;
}

// A second till of a shop whose cloud holds no copy of the key: the link
// asks for the saved code at once and says that the cloud has no copy; the
// owner is not asked to approve a release that can only come back empty.
TEST_F(OffsiteScreens, ALinkWhenTheCloudHoldsNoCopyAsksForTheSavedKey) {
  const std::string code = GiveKey();  // the cloud knows the key and holds no copy
  offsite::KeyStore{keys_.path()}.Delete();
  Put("backup.offsite.refused_reason", "needs_link");
  auto card = Shown(Get("/ui/backup-cloud-card", manager_token_).body);
  ASSERT_THAT(card, HasSubstr("Ask the shop owner for the key")) << "the card offers the link";

  auto started = PostForm("/api/offsite/link/start", manager_token_, {{"override_pin", "2222"}});
  ASSERT_EQ(started.status, 200) << started.body;
  // Should the cloud be asked anyway, the owner approves, as one would.
  ASSERT_TRUE(Eventually([&] {
    // Approves key requests, whose ids start with "kr-", as they turn up. A run that did ask the
    // owner would then move on instead of hanging, and the check for key requests below would name
    // the real cause. The wait also ends when the run stops, so a failure shows its error code
    // without using up the time limit.
    for (const auto& [rid, req] : fake_.Restores()) {
      if (rid.starts_with("kr-") && req.status == "pending") fake_.SetRestore(rid, "approved");
    }
    return Phase() == "needkey" || !svc_->Restorer.Active();
  }));
  EXPECT_EQ(Phase(), "needkey") << svc_->Restorer.State().ErrCode;
  EXPECT_TRUE(fake_.Requests("POST", "/v1/stores/backups/key-requests").empty()) << "no release asked of the owner";
  auto region = Get("/ui/backup-cloud-restore/status", manager_token_);
  EXPECT_THAT(region.body, HasSubstr("name=\"saved_key\""));
  const std::string shown = Shown(region.body);
  EXPECT_THAT(shown, HasSubstr("The cloud has no copy of your key."));
  EXPECT_THAT(shown, Not(HasSubstr("could not be decrypted")));

  // The answer is what the key led to, the card as the key entered there
  // leaves it: the form it was typed into waits for nothing more, and the
  // card no longer says that the till lacks the key.
  auto res = Multipart("/api/offsite/recover/key", manager_token_, {{"saved_key", code}});
  EXPECT_EQ(res.status, 200) << res.body;
  // The form sits in the restore region, but the answer is meant for the card, so this header
  // points the swap there.
  EXPECT_EQ(res.Header("HX-Retarget"), "#backup-cloud-card");
  EXPECT_THAT(res.body, Not(HasSubstr("data-state=\"needs_link\"")));
  EXPECT_THAT(Shown(res.body), HasSubstr("✓ This till now has your backup key. Cloud copies start again."));
  // Read without a wait: the post is answered only when the key has been dealt with, which is what
  // lets the answer tell the outcome.
  EXPECT_EQ(Phase(), "linked") << svc_->Restorer.State().ErrCode;
  EXPECT_TRUE(svc_->HasKey());
  auto linked = AuditRows("cloud_key_linked");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_THAT(linked[0].DataJSON, HasSubstr("\"from\":\"saved_key\""));
  EXPECT_TRUE(AuditRows("cloud_key_link_requested").empty());
}

// Takes away one condition at a time: first the till follows a main till, then it is not enrolled,
// and at last both are put right and sales are added.
TEST_F(OffsiteScreens, RestoreScreensAnswerOnlyAnEnrolledMainTill) {
  // A till with sales sees what a restore replaces; without, the next step.
  Put("sync.primary_url", "https://main.local:8080");
  EXPECT_THAT(Shown(Get("/backups/cloud-restore", manager_token_).body),
              HasSubstr("Cloud restore is only available on the main till"));
  auto link = PostForm("/api/offsite/link/start", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(link.status, 409);
  EXPECT_THAT(Shown(link.body), HasSubstr("Only the shop's main till makes cloud backups"));
  EXPECT_EQ(Get("/ui/offsite-nextstep", manager_token_).body, "");
  // Removed before the token is emptied, so the next refusal can come only from the missing
  // enrolment.
  Drop("sync.primary_url");
  cfg_.Marketplace.MerchantToken = "";
  auto start = PostForm("/api/offsite/recover/start", manager_token_, {{"backup_id", "x"}, {"override_pin", "2222"}});
  EXPECT_EQ(start.status, 409);
  EXPECT_THAT(start.body, HasSubstr("Cloud backups are not switched on yet."));
  // Counts from SetUp on, so it covers the screens opened while the till followed a main till as
  // well.
  EXPECT_TRUE(fake_.Requests().empty()) << "a till that is not enrolled asks the cloud nothing";
  cfg_.Marketplace.MerchantToken = "tok-1";

  EXPECT_THAT(Shown(Get("/ui/offsite-nextstep", manager_token_).body),
              HasSubstr("Restore your shop's data from its cloud backup"));
  EXPECT_EQ(Get("/ui/offsite-nextstep", cashier_token_).body, "");
  EXPECT_THAT(Shown(Get("/backups/cloud-restore", manager_token_).body), HasSubstr("There are no cloud backups yet."));
  // One completed and one voided sale. The restore page counts both, since a restore replaces
  // voided sales too.
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO sales (id, receipt_no, status, sale_type, created_at, local_date, subtotal, "
                             "total) VALUES ('s1', 'R1', 'completed', 'sale', '2026-01-01T10:00:00Z', '2026-01-01', "
                             "100, 100), ('s2', 'R2', 'voided', 'sale', '2026-01-01T10:00:00Z', '2026-01-01', 100, 100)"));
  EXPECT_EQ(Get("/ui/offsite-nextstep", manager_token_).body, "") << "gone once the till has a sale";
  EXPECT_THAT(Shown(Get("/backups/cloud-restore", manager_token_).body),
              HasSubstr("This till already has 2 sales. Restoring replaces them."));
  EXPECT_EQ(Get("/backups/cloud-restore", cashier_token_).status, 403);
  EXPECT_EQ(Get("/backups/cloud-key", manager_token_).Header("Cache-Control"), "no-store");
}

// Checks the reminder at its time limits: the rows put failing copies ahead of an open key choice,
// and both ahead of an overdue copy.
TEST_F(OffsiteScreens, TheCopyChipShowsWhatNeedsAttentionFirst) {
  const Time now = ToTime(std::chrono::system_clock::now());
  // Stops the clock the pages read at the moment the table is built from; without it, a copy meant
  // to be exactly at a limit would drift past it while the test runs.
  clock::ScopedPin pin(now);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool key = false;
    std::string text;  // "" for no chip
  };
  auto at = [&](std::chrono::seconds ago) { return FormatRFC3339UTC(now - ago); };
  // Ten seconds past the 7 days, so the reminder itself is old enough and the time of the last
  // copy decides the rows that use it.
  const std::string week_ago = at(std::chrono::hours(24 * 7) + 10s);
  // Failing copies show between 47 and 49 hours. A copy 167 hours old is still recent enough, and
  // one exactly 168 hours old is due. A copy time in the future counts as none, so the old
  // reminder start decides; a reminder start in the future is replaced by the present, and the
  // seven days begin anew.
  const Case cases[] = {
      {"failing for 47 hours", {{"backup.offsite.failing_since", at(47h)}, {"backup.copy_reminder_since", at(1h)}}, false,
       ""},
      {"failing for 49 hours, even with the key choice open", {{"backup.offsite.failing_since", at(49h)}}, true,
       "Cloud backup failing"},
      {"the key choice open", {{"backup.copy_reminder_since", at(1h)}}, true, "Backup key choice"},
      {"a copy 6 days 23 hours ago",
       {{"backup.copy_reminder_since", week_ago}, {"backup.last_copied_at", at(std::chrono::hours(24 * 7 - 1))}}, false,
       ""},
      {"a copy 7 days ago", {{"backup.copy_reminder_since", week_ago}, {"backup.last_copied_at", at(std::chrono::hours(24 * 7))}},
       false, "No backup copied off this till in 7 days"},
      {"a copy in the future is ignored",
       {{"backup.copy_reminder_since", week_ago}, {"backup.last_copied_at", FormatRFC3339UTC(now + 1h)}}, false,
       "No backup copied off this till in 7 days"},
      {"a reminder in the future starts again", {{"backup.copy_reminder_since", FormatRFC3339UTC(now + 48h)}}, false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* k : {"backup.offsite.failing_since", "backup.copy_reminder_since", "backup.last_copied_at"}) Drop(k);
    offsite::KeyStore{keys_.path()}.Delete();
    if (c.key) GiveKey();
    for (const auto& [k, v] : c.settings) Put(k, v);
    auto res = Get("/ui/backup-copy-chip", manager_token_);
    EXPECT_EQ(res.status, 200);
    if (c.text.empty()) {
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_THAT(Shown(res.body), HasSubstr(c.text));
      EXPECT_THAT(res.body, HasSubstr("href=\"/settings#settings-backup\""));
    }
  }
  // Depends on the last row of the table being the reminder from the future: asking for the chip
  // has stored the present time, cut to whole seconds, in its place.
  EXPECT_EQ(Setting("backup.copy_reminder_since"), FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(now)));
  // A state in which a manager does get the chip, as the table shows, so the empty answer comes
  // from the cashier's role.
  Put("backup.offsite.failing_since", at(49h));
  EXPECT_EQ(Get("/ui/backup-copy-chip", cashier_token_).body, "") << "never for a cashier";
}

}  // namespace
}  // namespace cv::pages::backups
