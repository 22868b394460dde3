/*
 * Drives TillsRepo against the test store's database and checks both what its methods answer and
 * what the rows hold afterwards. Rows are seeded with raw SQL, and most calls that depend on the
 * time are given it, so that an expiry can be hit to the second. Two tests, the one on the
 * generation counter and the one on bearer states, run a table of steps in order on one till; each
 * step there starts from what the earlier ones left, so steps cannot be reordered or removed
 * alone.
 */
#include "internal/fleet/tills_repo.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"

namespace cv::fleet {
namespace {

using std::chrono::seconds;

// The parse result is used without a check, so pass only well-formed literals.
Time at(std::string_view rfc3339) { return ParseRFC3339(rfc3339)->time; }

class TillsRepoTest : public dbtest::StoreTest {
 protected:
  // The stored hash follows from the id, 'hash-t1' for t1, so a test can present it in a later
  // rotation. The values are pasted into the SQL text; an id or name with a single quote would
  // break the statement.
  void addTill(std::string_view id, std::string_view name, std::string_view enrolled_at = "2026-01-01 10:00:00") {
    Exec(fmt::format("INSERT INTO tills (id, name, bearer_hash, enrolled_at, bearer_issued_at) "
                     "VALUES ('{0}', '{1}', 'hash-{0}', '{2}', '2026-01-01T10:00:00Z')",
                     id, name, enrolled_at));
  }
  int64_t generation() { return Count("SELECT generation FROM sync_admin_version"); }

  TillsRepo repo_;
};

TEST_F(TillsRepoTest, RoleNameAndTheGenerationCounter) {
  addTill("t1", "Front");
  // Taken after the seed insert, so only the movement caused by the cases counts.
  int64_t gen = generation();

  struct Case {
    std::string name;
    std::function<void()> op;
    int64_t moves;  // what the generation counter does
  } cases[] = {
      {"invalid roles refused",
       [&] {
         // Role names match exactly: a capital letter or an empty text is refused, and the error
         // quotes the refused text.
         for (std::string_view bad : {"card_reader", "Satellite", ""}) {
           auto r = repo_.SetRole(ctx_, DB(), "t1", bad);
           ASSERT_FALSE(r);
           EXPECT_EQ(r.error().message(), fmt::format("set till role: invalid role \"{}\"", bad));
         }
       },
       0},
      {"same role",
       [&] {
         // addTill names no role, so this also shows that a new row starts as "additional". The
         // till is found although nothing changes.
         auto r = repo_.SetRole(ctx_, DB(), "t1", "additional").value();
         EXPECT_TRUE(r.found);
         EXPECT_EQ(r.role, "additional");
       },
       0},
      {"unknown till",
       [&] {
         // An unknown till is an ordinary answer with found false, not an error.
         EXPECT_FALSE(repo_.SetRole(ctx_, DB(), "nope", "satellite").value().found);
         EXPECT_FALSE(repo_.RoleByID(ctx_, DB(), "nope").value().found);
       },
       0},
      {"new role",
       [&] {
         // SetRole answers the role held before the change; only the look-up after it shows the
         // new one.
         EXPECT_EQ(repo_.SetRole(ctx_, DB(), "t1", "satellite").value().role, "additional");
         EXPECT_EQ(repo_.RoleByID(ctx_, DB(), "t1").value().role, "satellite");
       },
       1},
      {"same name", [&] { EXPECT_FALSE(repo_.UpdateName(ctx_, DB(), "t1", "Front").value()); }, 0},
      {"new name", [&] { EXPECT_TRUE(repo_.UpdateName(ctx_, DB(), "t1", "Back").value()); }, 1},
      {"seen and pinned", [&] {
         ASSERT_TRUE(repo_.TouchLastSeen(ctx_, DB(), "t1"));
         // Touching an unknown till succeeds and does nothing, unlike MarkTLSPinned, which fails
         // for one.
         ASSERT_TRUE(repo_.TouchLastSeen(ctx_, DB(), "nope"));
         ASSERT_TRUE(repo_.MarkTLSPinned(ctx_, DB(), "t1"));
         // Presents the hash that addTill stored. None of these four calls may move the counter.
         ASSERT_TRUE(repo_.RotateBearer(ctx_, DB(), "t1", "hash-t1", "hash-2", clock::Now()).value());
       },
       0},
      {"receipt prefix", [&] { Exec("UPDATE tills SET receipt_prefix = 'T2-' WHERE id = 't1'"); }, 1},
      {"delete", [&] { ASSERT_TRUE(repo_.DeleteTill(ctx_, DB(), "t1")); }, 1},
      {"delete a missing till", [&] { ASSERT_TRUE(repo_.DeleteTill(ctx_, DB(), "t1")); }, 0},
  };
  // Order matters: the second delete finds nothing because the first removed t1. The receipt
  // prefix case moves the counter with plain SQL, so the counting does not hang on a call to the
  // repo.
  for (const auto& c : cases) {
    c.op();
    EXPECT_EQ(generation() - gen, c.moves) << c.name;
    // Starting again from the present value makes each moves figure a case's own count and not a
    // running total.
    gen = generation();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_tls_pinned"), 0) << "the pin row goes with its till";
}

// A till is one id at the cloud across its re-joins: the first of its line
// of ids, whichever of them these books hold its sales under.
TEST_F(TillsRepoTest, ATillsCloudIdIsTheFirstOfItsLineOfIds) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::vector<std::string> roster;
    std::string retired, formers;  // VALUES of (id, retired_at) and (till_id, former_id)
    // Pairs of till id and cloud id, compared in order. An id that is its own first id has no
    // entry: in the c case c1 is left out, while c2 and c3 both lead to c1. In the d case no row
    // links d2 to d1, so the earlier retired_at, 2026-05-01, picks d1.
    Pairs want;
  } cases[] = {
      {"no till joined again", {"a"}, "", "", {}},
      {"joined once again", {"b2"}, "('b1', '2026-05-02')", "('b2', 'b1')", {{"b2", "b1"}}},
      {"joined twice again, the retired one still recording its own",
       {"c3"},
       "('c1', '2026-05-01'), ('c2', '2026-05-02')",
       "('c2', 'c1'), ('c3', 'c2'), ('c3', 'c1')",
       {{"c2", "c1"}, {"c3", "c1"}}},
      {"the earlier ids' own rows gone: the earliest retired",
       {"d3"},
       "('d2', '2026-05-02'), ('d1', '2026-05-01')",
       "('d3', 'd2'), ('d3', 'd1')",
       {{"d3", "d1"}}},
      {"a former id that is a till on the roster counts for nothing", {"e2", "e1"}, "", "('e2', 'e1')", {}},
      {"a till that is gone itself: its rows go under its first id too",
       {},
       "('f1', '2026-05-01'), ('f2', '2026-05-02')",
       "('f2', 'f1')",
       {{"f2", "f1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so all three tables are emptied before each one.
    Exec("DELETE FROM tills");
    Exec("DELETE FROM retired_tills");
    Exec("DELETE FROM till_former_ids");
    for (const auto& id : c.roster) Exec("INSERT INTO tills (id, name) VALUES (?, 'T')", id);
    // A VALUES list with no rows is not valid SQL, so an empty text skips its insert.
    if (!c.retired.empty()) {
      // column1 and column2 are the default names of the columns in a bare VALUES list; the select
      // adds the same reason to every row.
      Exec("INSERT INTO retired_tills (id, retired_at, why) SELECT column1, column2, 'rejoined' FROM (VALUES " +
           c.retired + ")");
    }
    if (!c.formers.empty()) Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES " + c.formers);
    auto got = repo_.CloudTillIDs(ctx_, DB());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
    // The look-up of one id must agree with the full listing.
    for (const auto& [id, cloud] : c.want) EXPECT_EQ(repo_.CloudTillID(ctx_, DB(), id).value(), cloud) << id;
  }
  // A till that follows a main till names what it proved there of its own
  // line, which its copy of the roster may not record.
  EXPECT_EQ(repo_.CloudTillID(ctx_, DB(), "g2", {"g1"}).value(), "g1");
  // With no former id passed and no row of its own, g2 is its own cloud id. This also shows that
  // the call above stored nothing.
  EXPECT_EQ(repo_.CloudTillID(ctx_, DB(), "g2").value(), "g2");
}

TEST_F(TillsRepoTest, NameTakenFoldsCaseAndBlanks) {
  // The stored name carries blanks too, so both sides of the comparison have to be trimmed.
  addTill("t1", "  Çay Evi ");
  addTill("t2", "KASSE");
  struct Case {
    std::string_view name, skip;
    bool want;
  } cases[] = {
      {"çay evi", "", true}, {"ÇAY EVI", "", true}, {" kasse\t", "", true},
      {"kasse", "t2", false},   {"Kasse 2", "", false},  {"çay evi", "t2", true}, {"çay evı", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_.NameTakenExcept(ctx_, DB(), c.name, c.skip).value(), c.want) << c.name << " skip " << c.skip;
  }
}

TEST_F(TillsRepoTest, PinningAndListing) {
  EXPECT_FALSE(repo_.AllTillsTLSPinned(ctx_, DB()).value()) << "no tills";
  // The enrolment dates run in another order than the ids, so the listing below, newest first,
  // must come out as t2, t3, t1.
  addTill("t1", "One", "2026-01-01 10:00:00");
  addTill("t2", "Two", "2026-03-01 10:00:00");
  addTill("t3", "Three", "2026-02-01 10:00:00");
  {
    // These methods take no time argument and read the clock, so it is held at 08:00:00 and moved
    // by hand.
    clock::ScopedPin pin(at("2026-04-01T08:00:00Z"));
    ASSERT_TRUE(repo_.MarkTLSPinned(ctx_, DB(), "t1"));
    ASSERT_TRUE(repo_.MarkTLSPinned(ctx_, DB(), "t2"));
    pin.Advance(seconds(60));
    ASSERT_TRUE(repo_.MarkTLSPinned(ctx_, DB(), "t1"));
    ASSERT_TRUE(repo_.TouchLastSeen(ctx_, DB(), "t2"));
  }
  // The second mark for t1 came at 08:01:00 and left the first stamp in place.
  EXPECT_EQ(Text("SELECT pinned_at FROM till_tls_pinned WHERE till_id = 't1'"), "2026-04-01T08:00:00Z");
  EXPECT_FALSE(repo_.AllTillsTLSPinned(ctx_, DB()).value()) << "one of three unpinned";
  ASSERT_TRUE(repo_.MarkTLSPinned(ctx_, DB(), "t3"));
  EXPECT_TRUE(repo_.AllTillsTLSPinned(ctx_, DB()).value());
  auto missing = repo_.MarkTLSPinned(ctx_, DB(), "ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("mark till tls pinned: ")) << missing.error();

  auto list = repo_.ListTills(ctx_, DB()).value();
  ASSERT_EQ(list.size(), 3u);
  // The whole row is compared, so the fields not named here must have their defaults. The touch
  // came after the clock moved, hence 08:01:00.
  EXPECT_EQ(list[0], (TillRow{.ID = "t2", .Name = "Two", .EnrolledAt = "2026-03-01 10:00:00",
                               .LastSeenAt = "2026-04-01T08:01:00Z", .Role = "additional"}));
  EXPECT_EQ(list[1].ID, "t3");
  // t3 was never touched; a missing stamp reads as an empty text.
  EXPECT_EQ(list[1].LastSeenAt, "");
  EXPECT_EQ(list[2].ID, "t1");
}

// One till through its bearer states: each step presents a hash at a time and
// checks what the look-up answers and what the row holds afterwards.
TEST_F(TillsRepoTest, BearerStateMachine) {
  addTill("t1", "One");
  // Issued at noon on 1 May, the bearer is 30 days old at noon on 31 May, which the second and
  // third steps straddle by one second.
  Exec("UPDATE tills SET bearer_hash = 'H1', bearer_issued_at = '2026-05-01T12:00:00Z' WHERE id = 't1'");
  ASSERT_TRUE(repo_.MarkTLSPinned(ctx_, DB(), "t1"));
  auto columns = [&] {
    // Joining with NULL gives NULL in SQL, so the two columns that can be empty are turned into
    // '-' first.
    return Text("SELECT bearer_hash || '|' || COALESCE(bearer_prev_hash, '-') || '|' || "
                "COALESCE(bearer_prev_expires_at, '-') FROM tills WHERE id = 't1'");
  };
  struct Step {
    std::string name;
    std::function<void()> before;  // a rotation, when the step has one
    std::string hash, when;
    // prev means the presented hash is the previous bearer, pending that its successor has not
    // been used yet, and due that the till should rotate.
    bool found, prev, pending, due;
    std::string after;  // bearer_hash|bearer_prev_hash|bearer_prev_expires_at
  };
  auto rotate = [&](std::string presented, std::string fresh, bool want) {
    // The strings are captured by copy because the closure runs long after rotate has returned.
    return [=, this] {
      EXPECT_EQ(repo_.RotateBearer(ctx_, DB(), "t1", presented, fresh, at("2026-05-31T00:00:00Z")).value(), want)
          << presented << " -> " << fresh;
    };
  };
  // H1 is replaced by H2, then by H3 while H1 stays the previous one, so a till that missed the
  // first answer can try again. Using H3 at 01:00:00 sets the end of H1 to 01:10:00: H1 still
  // works at 01:09:59 and is refused and cleared at 01:10:00. That refusal still reports prev; a
  // second later H1 is simply unknown.
  Step steps[] = {
      {"unknown hash", nullptr, "HX", "2026-05-01T12:00:00Z", false, false, false, false, "H1|-|-"},
      {"exactly 30 days old", nullptr, "H1", "2026-05-31T12:00:00Z", true, false, false, false, "H1|-|-"},
      {"30 days and a second", nullptr, "H1", "2026-05-31T12:00:01Z", true, false, false, true, "H1|-|-"},
      {"rotated: previous still pending", rotate("H1", "H2", true), "H1", "2026-06-01T00:00:00Z", true, true, true,
       true, "H2|H1|-"},
      {"a stranger cannot rotate", rotate("HX", "H9", false), "H1", "2026-06-01T00:00:01Z", true, true, true, true,
       "H2|H1|-"},
      {"missed answer: rotated again from the previous", rotate("H1", "H3", true), "H1", "2026-06-01T00:00:02Z", true,
       true, true, true, "H3|H1|-"},
      {"first use of the new bearer starts the window", nullptr, "H3", "2026-06-01T01:00:00Z", true, false, false,
       false, "H3|H1|2026-06-01T01:10:00Z"},
      {"a second use leaves the window", nullptr, "H3", "2026-06-01T01:05:00Z", true, false, false, false,
       "H3|H1|2026-06-01T01:10:00Z"},
      {"no rotation from the previous once the new one was used", rotate("H1", "H4", false), "H1",
       "2026-06-01T01:09:59Z", true, true, false, false, "H3|H1|2026-06-01T01:10:00Z"},
      {"previous refused at the exact expiry", nullptr, "H1", "2026-06-01T01:10:00Z", false, true, false, false,
       "H3|-|-"},
      {"then not known at all", nullptr, "H1", "2026-06-01T01:10:01Z", false, false, false, false, "H3|-|-"},
  };
  std::string seen;  // what last_seen_at should hold: at most one stamp in 10 s
  for (const auto& s : steps) {
    // The rotation has to come before the look-up, whose answer and row are checked against the
    // state after it.
    if (s.before) s.before();
    auto got = repo_.TillByBearerHashAt(ctx_, DB(), s.hash, at(s.when)).value();
    EXPECT_EQ(got.found, s.found) << s.name;
    EXPECT_EQ(got.till.BearerPrev, s.prev) << s.name;
    EXPECT_EQ(got.till.BearerPending, s.pending) << s.name;
    EXPECT_EQ(got.till.RotateDue, s.due) << s.name;
    EXPECT_EQ(columns(), s.after) << s.name;
    if (got.found) {
      EXPECT_EQ(got.till.ID, "t1");
      EXPECT_EQ(got.till.Name, "One");
      EXPECT_TRUE(got.till.TLSPinned);
      // Follows the stamping rule beside the repo: the look-up at 12:00:01 comes one second after
      // the stamp of 12:00:00 and leaves it, while 01:05:00 is five minutes after 01:00:00 and
      // replaces it.
      if (seen.empty() || at(s.when) - at(seen) >= std::chrono::seconds(10)) seen = s.when;
      EXPECT_EQ(Text("SELECT last_seen_at FROM tills"), seen) << s.name;
    } else if (s.prev) {
      // A refusal of an expired previous bearer gives away the id and the flag, and no name, role
      // or pin state.
      EXPECT_EQ(got.till, (TillRow{.ID = "t1", .BearerPrev = true})) << s.name;
    }
  }
}

TEST_F(TillsRepoTest, LegacyBearerIsDueAndProofHashes) {
  // No bearer_issued_at is set, so the bearer has no known age and counts as due.
  Exec("INSERT INTO tills (id, name, bearer_hash) VALUES ('old', 'Old', 'HO')");
  Exec("INSERT INTO tills (id, name) VALUES ('copy', 'Copied')");
  auto got = repo_.TillByBearerHashAt(ctx_, DB(), "HO", at("2026-01-01T00:00:00Z")).value();
  EXPECT_TRUE(got.found && got.till.RotateDue) << "issued before rotation existed";
  // The look-up stamps the till it matched and no other row.
  EXPECT_EQ(Text("SELECT COALESCE(last_seen_at, '(never)') FROM tills WHERE id = 'copy'"), "(never)");

  EXPECT_FALSE(repo_.ProofHashesByID(ctx_, DB(), "copy").value().found) << "a copied roster row holds no hash";
  EXPECT_FALSE(repo_.ProofHashesByID(ctx_, DB(), "ghost").value().found);
  auto p = repo_.ProofHashesByID(ctx_, DB(), "old").value();
  EXPECT_EQ(p.current, "HO");
  EXPECT_EQ(p.pending_prev, "");
  ASSERT_TRUE(repo_.RotateBearer(ctx_, DB(), "old", "HO", "HN", at("2026-01-02T00:00:00Z")).value());
  p = repo_.ProofHashesByID(ctx_, DB(), "old").value();
  EXPECT_EQ(p.current, "HN");
  EXPECT_EQ(p.pending_prev, "HO") << "the till may still hold only its previous bearer";
  // Using HN ends the pending state, so HO is no longer offered as a proof, even though a look-up
  // would accept it until its window closes.
  ASSERT_TRUE(repo_.TillByBearerHashAt(ctx_, DB(), "HN", at("2026-01-02T00:00:01Z")).value().found);
  EXPECT_EQ(repo_.ProofHashesByID(ctx_, DB(), "old").value().pending_prev, "") << "the window has started";
}

TEST_F(TillsRepoTest, PendingPreviousBearerLastsThirtyDays) {
  Exec("INSERT INTO tills (id, name, bearer_hash) VALUES ('t1', 'One', 'H1')");
  ASSERT_TRUE(repo_.RotateBearer(ctx_, DB(), "t1", "H1", "H2", at("2026-01-01T00:00:00Z")).value());
  // An unused successor keeps the previous bearer alive for 30 days from the rotation, the last
  // instant included: 1 January plus 30 days is 31 January 00:00:00.
  EXPECT_TRUE(repo_.TillByBearerHashAt(ctx_, DB(), "H1", at("2026-01-31T00:00:00Z")).value().found);
  // One second later the rotation is refused by its own check of the age, before any look-up has
  // cleared the old hash.
  EXPECT_FALSE(repo_.RotateBearer(ctx_, DB(), "t1", "H1", "H3", at("2026-01-31T00:00:01Z")).value());
  auto late = repo_.TillByBearerHashAt(ctx_, DB(), "H1", at("2026-01-31T00:00:01Z")).value();
  EXPECT_FALSE(late.found);
  EXPECT_TRUE(late.till.BearerPrev);
  // The refused look-up also cleared the old hash from the row.
  EXPECT_EQ(Text("SELECT COALESCE(bearer_prev_hash, '-') FROM tills"), "-");
  // The new bearer does not lapse with the old one, although this is its first use.
  EXPECT_TRUE(repo_.TillByBearerHashAt(ctx_, DB(), "H2", at("2026-01-31T00:00:02Z")).value().found);
}

TEST(BearerHashTest, Sha256Hex) {
  // A fixed text, not a digest computed here, so a change of algorithm or letter case shows up.
  EXPECT_EQ(BearerHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace cv::fleet
