/*
 * Runs the reader repository and the credential repository against the store that the test base
 * supplies. The fixture binds both to one database, so a pairing or removal made through the first
 * shows up in the second. Cases drive the public methods, and use raw SQL to plant plug-in rows
 * and to check columns directly. Refusals are matched by identity with Is, which also sees through
 * a wrapped error, and by text where the wording itself counts.
 */
#include "internal/cardreaders/card_readers_repo.h"

#include <gtest/gtest.h>

#include "internal/dbtest/log_capture.h"
#include "internal/dbtest/store_test.h"

namespace cv::cardreaders {
namespace {

// Test helpers share the method "card" and the plug-in "pay.acme" as defaults, so a case names
// only what it varies.
class Readers : public dbtest::StoreTest {
 protected:
  // The test base keeps ownership of the database. The empty deleter lets the repositories take
  // the shared_ptr they require without deleting the database when the last copy goes.
  std::shared_ptr<db::DB> Shared() { return std::shared_ptr<db::DB>(&DB(), [](db::DB*) {}); }

  // Returns the raw Result so that a case can inspect a refusal. Empty kind and transport are
  // passed on as they are, which leaves Create to fill in its defaults.
  Result<CardReader> Add(std::string name, std::string ref, std::string kind = "", std::string transport = "",
                         std::string method = "card", std::string plugin = "pay.acme") {
    return repo_.Create(ctx_, CardReader{.Name = std::move(name),
                                         .MethodKey = std::move(method),
                                         .PluginID = std::move(plugin),
                                         .ReaderRef = std::move(ref),
                                         .Kind = std::move(kind),
                                         .Transport = std::move(transport)});
  }
  // Uses EXPECT because the fatal ASSERT macros don't compile in a function that returns a value.
  // After a failure the test goes on with a blank reader, whose ID is empty.
  CardReader MustAdd(std::string name, std::string ref, std::string kind = "") {
    auto r = Add(std::move(name), std::move(ref), std::move(kind));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(CardReader{});
  }
  // Built on ListActive, so removed readers are absent and the sequence is the one callers see.
  std::vector<std::string> Order() {
    std::vector<std::string> out;
    for (const auto& r : repo_.ListActive(ctx_).value()) out.push_back(r.Name);
    return out;
  }
  // An installed payment plug-in with its entries and register-scope settings.
  void Plugin(std::string_view id, std::string_view name, std::vector<std::string> entries) {
    Exec(
        "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
        "api_version, published_at) VALUES (?, '1', ?, 'wasm', 'p.wasm', '', '', '', '1.0.0', '')",
        id, name);
    Exec("INSERT INTO plugins (id, name, version, entrypoint) VALUES (?, ?, '1', 'p.wasm')", id, name);
    int order = 0;
    for (const auto& e : entries) {
      // sort_order counts from 0 in list order, which gives the plug-in a defined first entry; the
      // import falls back on it when a setting names no known entry.
      Exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order) VALUES (?, ?, 'payment', ?, ?, ?)",
           std::string(id) + "/" + e, id, e, e, int64_t{order++});
    }
  }
  // The value is stored exactly as given, so tests can plant both a JSON string with its quotes
  // and bare text. The row id is built from plug-in and key, so a second row for the same pair
  // needs its own INSERT.
  void Setting(std::string_view plugin, std::string_view key, std::string_view value) {
    Exec("INSERT INTO plugin_settings (id, plugin_id, key, value_json, scope, scope_id) VALUES (?, ?, ?, ?, "
         "'register', 'reg-1')",
         std::string(plugin) + "/" + std::string(key), plugin, key, value);
  }

  // Members are initialised before the fixture's SetUp can run, so DB() has to be usable as soon
  // as the base class is constructed.
  CardReaderRepo repo_{Shared()};
  CardReaderCredentialRepo creds_{Shared()};
};

TEST_F(Readers, NamesAreOneToFortyCharactersAndUnusedByAnotherActiveReader) {
  MustAdd("Front", "r-front");
  struct Case {
    std::string name;
    std::string ref;
    bool ok;
    std::string stored;
  } cases[] = {
      {std::string(40, 'n'), "r-40", true, std::string(40, 'n')},
      {std::string(41, 'n'), "r-41", false, ""},
      {[] {
         // Forty letters make 80 bytes, so a limit counted in bytes would refuse this name.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\u0628";  // two bytes, one letter
         return s;
       }(),
       "r-ar", true, ""},
      {"  Back  ", "r-back", true, "Back"},
      {"Side\tone", "r-tab", false, ""},
      {"   ", "r-blank", false, ""},
      {"FRONT", "r-case", false, ""},
  };
  for (const auto& c : cases) {
    auto got = Add(c.name, c.ref);
    EXPECT_EQ(bool(got), c.ok) << c.ref;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrName)) << c.ref << ": " << got.error();
      // A refused name must leave nothing behind, or the reference would be taken by a reader that
      // nobody could see being added.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM card_readers WHERE reader_ref = ?", c.ref), 0) << c.ref;
    } else if (!c.stored.empty()) {
      // An empty expected name means that only acceptance is checked.
      EXPECT_EQ(got->Name, c.stored);
    }
  }
  auto front = repo_.GetByRef(ctx_, "card", "r-front").value();
  EXPECT_TRUE(repo_.Rename(ctx_, front.ID, "front")) << "its own name, other case";
  // "  Back  " was stored trimmed as "Back", so "back" clashes with it once case is ignored.
  EXPECT_TRUE(Is(repo_.Rename(ctx_, front.ID, "back").error(), ErrName));
  // A Result tests true on success whatever bool it holds. This removal deletes no settings, so
  // the value inside is false and the assertion still passes.
  ASSERT_TRUE(repo_.SoftRemove(ctx_, repo_.GetByRef(ctx_, "card", "r-back")->ID));
  EXPECT_TRUE(repo_.Rename(ctx_, front.ID, "back")) << "a removed reader's name is free";
}

TEST_F(Readers, ReferencesKindsAndTransportsAreChecked) {
  struct Case {
    std::string ref, kind, transport;
    // Points at the shared error object because Is compares identity; a copy of the text would not
    // do.
    const Error* want;  // nullptr: accepted
    std::string want_kind, want_transport;
  } cases[] = {
      {"tmr_AB:12-x.y", "", "", nullptr, "cloud", "internet"},
      {"a..b", "", "", &ErrID, "", ""},
      {"-abc", "", "", &ErrID, "", ""},
      {"", "", "", &ErrID, "", ""},
      {std::string(129, 'a'), "", "", &ErrID, "", ""},
      {"ext1", "external", "", nullptr, "external", "none"},
      {"tap1", "tap_to_pay", "", nullptr, "tap_to_pay", "device_own"},
      {"sdk1", "sdk", "usb", nullptr, "sdk", "usb"},
      {"sdk2", "sdk", "", &ErrKind, "", ""},
      {"cl2", "cloud", "usb", &ErrKind, "", ""},
      {"bt1", "bluetooth", "", &ErrKind, "", ""},
  };
  // Numbered names keep the readers distinct, so a refusal can come only from the reference, kind
  // or transport under test.
  int n = 0;
  for (const auto& c : cases) {
    auto got = Add("Reader " + std::to_string(n++), c.ref, c.kind, c.transport);
    if (!c.want) {
      ASSERT_TRUE(got) << c.ref << ": " << got.error();
      EXPECT_EQ(got->Kind, c.want_kind);
      EXPECT_EQ(got->Transport, c.want_transport);
      EXPECT_EQ(got->Source, "manual");
      continue;
    }
    ASSERT_FALSE(got) << c.ref;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.ref << ": " << got.error();
  }
  // "sdk" has no default transport, so leaving it empty is a mismatch, reported with a prefix
  // around ErrKind. An unknown kind such as "bluetooth" gets the bare error.
  EXPECT_EQ(Add("X", "sdk3", "sdk").error().message(),
            "card reader kind and connection do not match: card reader kind is not allowed here");
  EXPECT_EQ(Add("Y", "bt2", "bluetooth").error().message(), "card reader kind is not allowed here");
  // The name is new but the reference belongs to an active reader. Only a removed reader's
  // reference can be added again, and that revives its row.
  EXPECT_TRUE(Is(Add("Z", "tmr_AB:12-x.y").error(), ErrID)) << "already added";
}

TEST_F(Readers, ThirtyTwoActiveReadersAtMostEvenWhenReviving) {
  for (int i = 0; i < kMaxActiveReaders; ++i) MustAdd("R" + std::to_string(i), "ref" + std::to_string(i));
  auto extra = Add("Extra", "extra");
  ASSERT_FALSE(extra);
  EXPECT_TRUE(Is(extra.error(), ErrLimit));
  // Removing ref0 leaves 31 active readers and "Extra" makes 32 again, so reviving ref0 would be
  // the 33rd. A check made only when a new row is inserted would miss this.
  auto first = repo_.GetByRef(ctx_, "card", "ref0").value();
  ASSERT_TRUE(repo_.SoftRemove(ctx_, first.ID));
  MustAdd("Extra", "extra");
  EXPECT_TRUE(Is(Add("Back", "ref0").error(), ErrLimit)) << "reviving counts too";
}

TEST_F(Readers, AddingARemovedReaderAgainRevivesItsRow) {
  auto a = MustAdd("A", "ra");
  MustAdd("B", "rb");
  // Fills the columns that must not survive a revival: the unattended flag here, the serial number
  // and binding time by SQL below.
  ASSERT_TRUE(repo_.SetUnattendedDefault(ctx_, a.ID, true));
  Exec("UPDATE card_readers SET device_serial = 'SN1', bound_at = '2026-01-01 00:00:00' WHERE id = ?", a.ID);
  ASSERT_TRUE(repo_.SoftRemove(ctx_, a.ID));
  EXPECT_FALSE(repo_.Get(ctx_, a.ID).value().RemovedAt.empty()) << "a removed reader still reads";

  // The plug-in differs from the first time. Method and reference alone identify the row to
  // revive, and the plug-in is then overwritten.
  auto again = Add("A again", "ra", "", "", "card", "pay.other").value();
  EXPECT_EQ(again.ID, a.ID);
  EXPECT_EQ(again.Name, "A again");
  EXPECT_EQ(again.PluginID, "pay.other");
  EXPECT_TRUE(again.RemovedAt.empty());
  EXPECT_FALSE(again.UnattendedDefault);
  EXPECT_EQ(again.DeviceSerial, "");
  EXPECT_EQ(again.BoundAt, "");
  // A revived reader joins at the end instead of taking back its old place: A was first and now
  // follows B.
  EXPECT_EQ(Order(), (std::vector<std::string>{"B", "A again"}));
}

TEST_F(Readers, MovingSwapsNeighboursAndRenumbers) {
  auto a = MustAdd("A", "ra");
  auto b = MustAdd("B", "rb");
  auto c = MustAdd("C", "rc");
  ASSERT_TRUE(repo_.SoftRemove(ctx_, b.ID));  // leaves a gap
  auto d = MustAdd("D", "rd");
  // A is already first and D already last, so both moves succeed without changing the order.
  EXPECT_TRUE(repo_.Move(ctx_, a.ID, -1));
  EXPECT_TRUE(repo_.Move(ctx_, d.ID, 1));
  EXPECT_EQ(Order(), (std::vector<std::string>{"A", "C", "D"}));
  ASSERT_TRUE(repo_.Move(ctx_, d.ID, -1));
  EXPECT_EQ(Order(), (std::vector<std::string>{"A", "D", "C"}));
  // The move renumbers the whole active list, so the gap left by B closes: A, D and C hold 0, 1
  // and 2.
  EXPECT_EQ(Text("SELECT group_concat(sort_order) FROM (SELECT sort_order FROM card_readers WHERE removed_at IS NULL "
                 "ORDER BY sort_order)"),
            "0,1,2");
  EXPECT_EQ(repo_.Move(ctx_, c.ID, 2).error().message(), "card reader move: direction must be -1 or 1");
  // B's row still exists, but a removed reader has no place in the order and counts as not found.
  EXPECT_TRUE(Is(repo_.Move(ctx_, b.ID, 1).error(), ErrNotFound));
}

TEST_F(Readers, OneUnattendedDefaultOfACloudOrPhoneReader) {
  auto cloud = MustAdd("Cloud", "rc");
  auto tap = MustAdd("Tap", "rt", "tap_to_pay");
  auto phone = repo_.CreatePaired(ctx_, "h1", "pin", CardReader{.Name = "Phone", .MethodKey = "card",
                                                                  .PluginID = "pay.acme", .ReaderRef = "ph1",
                                                                  .Kind = "phone"})
                   .value();
  EXPECT_TRUE(Is(repo_.SetUnattendedDefault(ctx_, tap.ID, true).error(), ErrKind));
  ASSERT_TRUE(repo_.SetUnattendedDefault(ctx_, cloud.ID, true));
  // Setting the flag on one reader takes it from the previous holder in the same call; no separate
  // clearing is needed.
  ASSERT_TRUE(repo_.SetUnattendedDefault(ctx_, phone.ID, true));
  EXPECT_EQ(Text("SELECT group_concat(name) FROM card_readers WHERE unattended_default = 1"), "Phone");
  EXPECT_TRUE(repo_.SetUnattendedDefault(ctx_, tap.ID, false)) << "clearing needs no kind";
  // Clearing the flag hands it to no other reader, so having no default at all is a valid state.
  ASSERT_TRUE(repo_.SetUnattendedDefault(ctx_, phone.ID, false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM card_readers WHERE unattended_default = 1"), 0);
}

TEST_F(Readers, RemovalRevokesTheCredentialAndDeletesTheLegacySettingNamingIt) {
  Plugin("pay.acme", "Acme", {"card"});
  auto phone = repo_.CreatePaired(ctx_, "h1", "pin", CardReader{.Name = "Phone", .MethodKey = "card",
                                                                  .PluginID = "pay.acme", .ReaderRef = "ph1",
                                                                  .Kind = "phone"})
                   .value();
  auto cloud = MustAdd("Cloud", "tmr_1");
  Setting("pay.acme", "card_reader_id", "\"tmr_1\"");
  // The suffix is right but the value names another reader, so this row must outlive the removal.
  Setting("pay.acme", "tip_reader_id", "tmr_other");
  Setting("pay.acme", "cardXreaderXid", "tmr_1");  // "_" is no wildcard
  int calls = 0;
  repo_.OnSettingsChanged([&] { ++calls; });

  EXPECT_EQ(repo_.LegacySettingKey(ctx_, cloud).value(), "card_reader_id");
  // No setting holds "ph1", so the result is false and the callback stays silent, yet the phone's
  // credential is revoked all the same.
  EXPECT_EQ(repo_.SoftRemove(ctx_, phone.ID).value(), false);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM card_reader_credentials WHERE revoked_at IS NOT NULL"), 1);
  EXPECT_FALSE(creds_.Active(ctx_, phone.ID));

  // The stored value is the JSON string "tmr_1" with quotes, and it still matches the bare
  // reference. One setting goes, so the callback runs once.
  EXPECT_EQ(repo_.SoftRemove(ctx_, cloud.ID).value(), true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Text("SELECT group_concat(key) FROM (SELECT key FROM plugin_settings ORDER BY key)"),
            "cardXreaderXid,tip_reader_id");
  EXPECT_TRUE(Is(repo_.SoftRemove(ctx_, cloud.ID).error(), ErrNotFound));
}

TEST_F(Readers, LegacySettingsAreImportedOnce) {
  Plugin("pay.acme", "Acme", {"acme_card", "acme_tap"});
  Plugin("pay.bad", "Bad", {"bad_card"});
  MustAdd("Acme", "taken");  // the plug-in's name is in use
  Setting("pay.acme", "acme_tap_reader_id", "\"tmr_tap\"");
  Setting("pay.acme", "other_reader_id", "tmr_first");  // no such entry: the first one
  Setting("pay.acme", "empty_reader_id", "\"\"");
  Setting("pay.bad", "bad_card_reader_id", "\"../etc\"");
  // Has to exist before the import runs in order to catch its message.
  dbtest::LogCapture log;

  // Of four settings, two become readers. The empty value names none, and "../etc" breaks the
  // reference rules and is only logged, so one bad setting doesn't stop the rest.
  EXPECT_EQ(repo_.MigrateLegacyReaderSettings(ctx_).value(), 2);
  EXPECT_EQ(log.Matching("not importing pay.bad/bad_card_reader_id").size(), 1u);
  // "Acme" is taken, so the imports get the next free numbers: "Acme 2" for acme_tap, then "Acme
  // 3" for the setting that fell back on the entry acme_card.
  EXPECT_EQ(Text("SELECT group_concat(x) FROM (SELECT method_key || ':' || reader_ref || ':' || name || ':' || source "
                 "AS x FROM card_readers WHERE source = 'migrated' ORDER BY x)"),
            "acme_card:tmr_first:Acme 3:migrated,acme_tap:tmr_tap:Acme 2:migrated");

  ASSERT_TRUE(repo_.SoftRemove(ctx_, repo_.GetByRef(ctx_, "acme_tap", "tmr_tap")->ID));
  // Removal deletes the setting that names the reader, so a row from a second register brings the
  // reference back for the next import to meet.
  Exec("INSERT INTO plugin_settings (id, plugin_id, key, value_json, scope, scope_id) VALUES ('again', 'pay.acme', "
       "'acme_tap_reader_id', 'tmr_tap', 'register', 'reg-2')");
  // The setting for tmr_first is still there too, so zero also shows that a reader already
  // imported isn't added twice.
  EXPECT_EQ(repo_.MigrateLegacyReaderSettings(ctx_).value(), 0) << "a removed reader stays removed";
}

TEST_F(Readers, PairedCredentialsKeepHashesAndHonourTheOldBearerForTenMinutes) {
  CardReader phone{.Name = "Phone", .MethodKey = "card", .PluginID = "pay.acme", .ReaderRef = "ph1", .Kind = "phone"};
  CardReader cloud = phone;
  cloud.Kind = "cloud";
  EXPECT_TRUE(Is(repo_.CreatePaired(ctx_, "h1", "pin", cloud).error(), ErrKind));
  EXPECT_EQ(repo_.CreatePaired(ctx_, "", "pin", phone).error().message(), "create paired reader: empty bearer hash");
  auto made = repo_.CreatePaired(ctx_, "h1", "pin-a", phone).value();
  EXPECT_EQ(made.Source, "paired");
  EXPECT_EQ(made.Kind, "phone");

  // A fixed time is passed to each call that depends on the clock, so the grace period can be
  // tested to the second without waiting.
  Time t0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9);
  ASSERT_EQ(creds_.ByBearerHashAt(ctx_, "h1", t0).value()->ReaderID, made.ID);
  EXPECT_FALSE(creds_.ByBearerHashAt(ctx_, "", t0).value());
  EXPECT_EQ(creds_.RotateBearer(ctx_, made.ID, "h1", "h1", t0).error().message(),
            "rotate reader bearer: invalid new bearer");
  // Tests the Result itself: an empty new hash is an error, whereas a bearer that was already
  // replaced is a successful call holding false, as checked below.
  EXPECT_FALSE(creds_.RotateBearer(ctx_, made.ID, "h1", "", t0));
  ASSERT_TRUE(creds_.RotateBearer(ctx_, made.ID, "h1", "h2", t0).value());
  EXPECT_FALSE(creds_.RotateBearer(ctx_, made.ID, "h1", "h3", t0).value()) << "already replaced";

  // The grace period excludes its end: h1 still works at 599 seconds and fails at exactly 600,
  // while h2 has no such end.
  struct Case {
    std::string hash;
    std::chrono::seconds after;
    bool found;
  } cases[] = {{"h1", std::chrono::seconds(0), true},   {"h1", std::chrono::seconds(599), true},
               {"h1", std::chrono::seconds(600), false}, {"h2", std::chrono::seconds(0), true},
               {"h2", std::chrono::seconds(3600), true}};
  for (const auto& c : cases) {
    EXPECT_EQ(creds_.ByBearerHashAt(ctx_, c.hash, t0 + c.after).value().has_value(), c.found)
        << c.hash << " at +" << c.after.count();
  }
  EXPECT_EQ(creds_.ProofHashesByID(ctx_, made.ID, t0 + std::chrono::seconds(599)).value().Previous, "h1");
  auto late = creds_.ProofHashesByID(ctx_, made.ID, t0 + std::chrono::seconds(600)).value();
  EXPECT_TRUE(late.Found);
  EXPECT_EQ(late.Current, "h2");
  EXPECT_EQ(late.Previous, "");

  auto pins = [&] { return Text("SELECT pin_spki || '|' || next_pin FROM card_reader_credentials"); };
  ASSERT_TRUE(creds_.SetNextPin(ctx_, made.ID, "pin-a"));
  EXPECT_EQ(pins(), "pin-a|") << "the pin in use is no next pin";
  ASSERT_TRUE(creds_.SetNextPin(ctx_, made.ID, "pin-b"));
  // "pin-c" isn't the announced next pin, so the call succeeds but changes nothing. Only "pin-b"
  // can move into use, which then empties the next pin.
  ASSERT_TRUE(creds_.PromotePin(ctx_, made.ID, "pin-c"));
  EXPECT_EQ(pins(), "pin-a|pin-b");
  ASSERT_TRUE(creds_.PromotePin(ctx_, made.ID, "pin-b"));
  EXPECT_EQ(pins(), "pin-b|");
  creds_.Touch(ctx_, made.ID, "192.0.2.7");
  EXPECT_EQ(creds_.ByBearerHashAt(ctx_, "h2", t0).value()->LastIP, "192.0.2.7");

  ASSERT_TRUE(repo_.SoftRemove(ctx_, made.ID));
  EXPECT_FALSE(creds_.ByBearerHashAt(ctx_, "h2", t0).value());
  EXPECT_FALSE(creds_.ProofHashesByID(ctx_, made.ID, t0).value().Found);

  // Pairing again reuses the reader's id but must carry over no old secret. In the row below, "-"
  // stands for NULL: no previous bearer and no revocation, with the next pin and last address
  // empty.
  auto again = repo_.CreatePaired(ctx_, "h9", "pin-z", phone).value();
  EXPECT_EQ(again.ID, made.ID);
  EXPECT_EQ(Text("SELECT bearer_hash || '|' || pin_spki || '|' || next_pin || '|' || COALESCE(bearer_prev_hash, "
                 "'-') || '|' || COALESCE(revoked_at, '-') || '|' || last_ip FROM card_reader_credentials"),
            "h9|pin-z||-|-|");
  EXPECT_TRUE(creds_.Active(ctx_, again.ID));
}

}  // namespace
}  // namespace cv::cardreaders
