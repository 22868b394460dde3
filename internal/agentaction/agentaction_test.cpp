/*
 * Drives the plug-in actions through Prepare, which turns JSON arguments into rows to show and a
 * state to compare, and Apply, which writes only if that state still holds. The fixture seeds a
 * database and wraps both steps in helpers that return the error text with the name of the failing
 * step in front. Table tests run their cases in order on one database, so a case that applies
 * changes what later ones meet. Other tests change data between the two steps and expect a refusal
 * with nothing written. The proposal store, its expiry timer and the call budget are tested with
 * clocks the tests move by hand.
 */
#include "internal/agentaction/agentaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"

namespace cv::agentaction {
namespace {

// One row of a test table. A case either expects a refusal, given as the start of its text, or an
// apply with a known number of changes.
struct ActionCase {
  std::string name, action, args;
  std::string want_error;  // "" when it applies; else a prefix of "prepare: ..." or "apply: ..."
  // Compared only when want_error is empty; a refused case has no result to count.
  int changes = 0;
};

// Holds the seeded database and the helpers for the two steps. The tests reach rows through Exec,
// Count and Text of the base fixture.
class AgentActionTest : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up must come first, since the inserts below need its open database.
    StoreTest::SetUp();
    // The tests also use 'item-1', named 'Item one' at a price of 100, which is not inserted here
    // and so comes from the base set-up.
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-2', 'Item two', 250)");
    // An inactive item: updates and stock changes must treat it as not found.
    Exec("INSERT INTO items (id, name, base_price, is_active) VALUES ('old', 'Retired', 5, 0)");
    // An active item without stock tracking. The catalogue actions may change it, while
    // stock.adjust.v1 must refuse it.
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('svc', 'Service', 5, 1)");
    Exec("INSERT INTO categories (id, name) VALUES ('cat-a', 'Drinks'), ('cat-b', 'Snacks')");
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('u1', 'u1', 'Manager', 'manager')");
    // An inactive category: no item may be moved into it, though an item may already be in it and
    // be moved out.
    Exec("INSERT INTO categories (id, name, is_active) VALUES ('cat-off', 'Gone', 0)");
    // The empty deleter makes this pointer a mere view: the base fixture keeps ownership, and a
    // real delete here would destroy the database twice. Stores in the tests are locals, so they
    // are gone before the fixture is torn down.
    shared_ = std::shared_ptr<db::DB>(&DB(), [](db::DB*) {});
  }

  // Looks the action up by name and makes its plan. An unknown name gives an error of its own, so
  // a misspelt action in a test can't pass for a refusal by the action.
  cv::Result<Prepared> prepare(std::string_view action, std::string_view args) {
    const Action* a = Lookup(action);
    if (!a) return Fail(Error("no action"));
    return Prepare(*a, ctx_, DB(), args);
  }
  // Prepares and applies; the error text of whichever step failed, or "".
  std::string run(std::string_view action, std::string_view args, Result* out = nullptr,
                  const std::function<void()>& between = nullptr) {
    // A refusal here ends the run before between is called, so a test of stale data fails with a
    // "prepare: ..." text if its proposal was never valid.
    auto p = prepare(action, args);
    if (!p) return "prepare: " + p.error().message();
    // The moment between proposal and confirmation. Tests change the database here to make the
    // plan's state out of date.
    if (between) between();
    // Apply gets the parsed arguments and the state from the plan, not the JSON, so it can compare
    // what was seen then with what is there now. The null argument means no extra step inside the
    // transaction.
    auto r = Apply(*Lookup(action), ctx_, DB(), p->args, p->state, nullptr, "");
    if (!r) return "apply: " + r.error().message();
    if (out) *out = *r;
    return "";
  }
  // Runs one case of an action's table; the result of one that applied.
  Result expect(std::string_view action, const ActionCase& c) {
    // Stays at its defaults when the case is refused, so callers should look into it only for
    // cases that apply.
    Result r;
    std::string got = run(action, c.args, &r);
    if (c.want_error.empty()) {
      EXPECT_EQ(got, "") << c.name;
      EXPECT_EQ(r.Changes, c.changes) << c.name;
    } else {
      // Compares only the beginning, so a table can name the field at fault and leave out the rest
      // of the message. The full text is printed on a mismatch.
      EXPECT_TRUE(got.starts_with(c.want_error)) << c.name << ": " << got;
    }
    return r;
  }
  // Sums the item's stock over its locations; no inventory row counts as 0. Count yields whole
  // numbers, so the sum travels in hundredths: 0.25 becomes 25 in SQL and 0.25 again here.
  // Anything finer than two decimals is cut off.
  double Qty(std::string_view item) {
    return Count("SELECT CAST(COALESCE(SUM(quantity), 0) * 100 AS INTEGER) FROM inventory WHERE item_id = ?",
                 std::string(item)) / 100.0;
  }

  Context ctx_;
  // The same database in the shared form that the Store's Put, Take and Peek ask for; Prepare and
  // Apply take it by reference.
  std::shared_ptr<db::DB> shared_;
};

// ---- the framework ----

TEST_F(AgentActionTest, ArgumentsAreDecodedStrictly) {
  const std::string pad(kMaxArgBytes - 40, ' ');
  struct Case {
    std::string args, want;
  } cases[] = {
      {"", "agentaction: invalid arguments"},
      {R"({"changes":[]})" + std::string(kMaxArgBytes, ' '), "agentaction: invalid arguments"},
      // 32,768 bytes reach the parse step, which reports its own refusal.
      {R"({"changes":[]})" + std::string(kMaxArgBytes - 14, ' '), "agentaction: invalid arguments: 1..50 changes"},
      {R"({"changes":[]} {"x":1})", "agentaction: invalid arguments: trailing data"},
      {R"({"changes":[{"item_id":"item-1","delta":1}]} x)", "agentaction: invalid arguments: trailing data"},
      {R"({"changes":[{"item_id":"item-1","delta":1,"sku":"x"}]})", "agentaction: invalid arguments: unknown field"},
      {R"({"changez":[]})", "agentaction: invalid arguments: unknown field"},
      {R"([1,2])", "agentaction: invalid arguments: the arguments must be an object"},
      {R"({"changes":[{"item_id":"item-1","delta":"1"}]})", "agentaction: invalid arguments: delta must be a number"},
  };
  for (const auto& c : cases) {
    // The action only supplies a parser here. These cases fail while the arguments are read, so
    // the seeded items play no part.
    auto p = prepare("stock.adjust.v1", c.args);
    // The padded cases are about 32 KB long, so only their first 60 characters go into the failure
    // message.
    ASSERT_FALSE(p) << c.args.substr(0, 60);
    // Checks the kind of error as well as its text, because callers tell refusals apart by
    // ErrInvalidArguments and not by wording.
    EXPECT_TRUE(Is(p.error(), ErrInvalidArguments)) << p.error();
    EXPECT_TRUE(p.error().message().starts_with(c.want)) << p.error() << " want " << c.want;
  }
  // White space after the value and member names in another case are accepted.
  EXPECT_TRUE(prepare("stock.adjust.v1", "{\"CHANGES\":[{\"Item_ID\":\"item-1\",\"delta\":1}]}\n\t "));
}

TEST_F(AgentActionTest, StoreCeilingsAndBinding) {
  // A clock moved by hand. The store's lambda holds it by reference, so adding to now moves the
  // store's time at once.
  Time now = Time(std::chrono::hours(500000));
  // The flag is false here and true in the expiry timer test. Without the timer, proposals expire
  // only through the calls made below.
  Store s([&] { return now; }, false);
  auto put = [&](std::string session, std::string request) {
    // An empty plan is enough, since the store's limits depend on user, session, request and time.
    Prepared p;
    return s.Put(ctx_, shared_, NewProposal("p1", {"u1", "manager", session, request}, *Lookup("stock.adjust.v1"), p));
  };
  std::vector<std::string> ids;
  // Three open proposals are the most one request may have. value() throws if a Put is refused,
  // which ends the test early.
  for (int i = 0; i < 3; ++i) ids.push_back(put("s1", "r1").value());
  EXPECT_EQ(ids[0].size(), 32u);
  auto fourth = put("s1", "r1");
  ASSERT_FALSE(fourth);
  // A full request is told apart from other failures by this error.
  EXPECT_TRUE(Is(fourth.error(), ErrCeilingReached));

  // Bound to its own user and sign-in only; a foreign take leaves it open.
  EXPECT_FALSE(s.Take(ctx_, shared_, ids[0], "u2", "s1"));
  EXPECT_FALSE(s.Take(ctx_, shared_, ids[0], "u1", "s2"));
  // Peek only looks: the Take after it still succeeds. The second Take fails because the first one
  // has decided the proposal.
  EXPECT_TRUE(s.Peek(ctx_, shared_, ids[0], "u1", "s1"));
  EXPECT_TRUE(s.Take(ctx_, shared_, ids[0], "u1", "s1"));
  EXPECT_FALSE(s.Take(ctx_, shared_, ids[0], "u1", "s1"));
  EXPECT_TRUE(put("s1", "r1"));  // a decided one frees its request's place

  // Twenty a session within the hour, decided or not.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(put("s1", "r" + std::to_string(i + 2))) << i;
  // Three puts at first, one after the take and sixteen in the loop make twenty, so the refused
  // fourth put did not count. The request name is new, which leaves the session's limit as the
  // only one that can refuse.
  EXPECT_FALSE(put("s1", "other"));
  // The limits belong to the session: "r1" in another session starts from nothing, although s1 has
  // used the same request name.
  EXPECT_TRUE(put("s2", "r1"));

  // At exactly 300 s a proposal is gone, with one "expired" row.
  now += std::chrono::seconds(299);
  // 299 s after the put the proposal is still open; one second more closes it, which fixes the
  // limit at 300 s inclusive.
  EXPECT_TRUE(s.Peek(ctx_, shared_, ids[1], "u1", "s1"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(s.Peek(ctx_, shared_, ids[1], "u1", "s1"));
  // Asked twice on purpose: a second look at an expired proposal must not write a second audit
  // row, as the count below checks.
  EXPECT_FALSE(s.Peek(ctx_, shared_, ids[1], "u1", "s1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'agent.action.expired' AND "
                  "json_extract(data_json, '$.proposal') = ? AND json_extract(data_json, '$.result') = 'expired'",
                  ids[1]),
            1);
  // The clock stood still during the puts, so they all reach 300 s together, the one of session s2
  // included.
  EXPECT_EQ(s.Open(), 0u);
  // The hour's count still holds the session, until an hour after the first.
  EXPECT_FALSE(put("s1", "later"));
  // 299 + 1 + 3300 = 3600 s since the first puts, exactly the hour after which they no longer
  // count.
  now += std::chrono::seconds(3300);
  EXPECT_TRUE(put("s1", "later"));
}

TEST_F(AgentActionTest, StoreRefusesPastTheProcessCeiling) {
  // No clock is passed, because nothing in this test depends on moving time.
  Store s(nullptr, false);
  Prepared p;
  const Action& a = *Lookup("stock.adjust.v1");
  // A session of its own for each proposal keeps the limits of three a request and twenty a
  // session out of play, so only the total of 256 can be reached.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(s.Put(ctx_, shared_, NewProposal("p", {"u", "r", "s" + std::to_string(i), "q"}, a, p))) << i;
  }
  // The 257th proposal also comes from an unused session, which leaves the total as the only
  // reason to refuse it.
  auto over = s.Put(ctx_, shared_, NewProposal("p", {"u", "r", "s-last", "q"}, a, p));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrCeilingReached));
}

// The timer waits in real time but sweeps by the store's clock: a clock that
// moves past the expiry while the timer waits for it (here the timer has had
// time to start its five-minute wait first) is seen within a second.
TEST_F(AgentActionTest, ExpiryTimerAuditsWithoutAnyCall) {
  // Atomic because the timer reads the clock on its own thread while the test moves it.
  std::atomic<Time> now{clock::Now()};
  Store s([&] { return now.load(); }, true);
  Prepared p;
  auto id = s.Put(ctx_, shared_, NewProposal("p1", {"u1", "r", "s", "q"}, *Lookup("stock.adjust.v1"), p)).value();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 400 s is well past the 300 s a proposal lives. Reading and storing in two steps is enough, as
  // only this thread writes the clock.
  now = now.load() + std::chrono::seconds(400);
  // Waits for at most 1200 times 50 ms, about a minute, and stops as soon as the proposal is gone.
  // A slow machine gets time and a normal run ends early.
  for (int i = 0; i < 1200 && s.Open() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.Open(), 0u) << "the expiry the clock passed was not swept";
}

TEST_F(AgentActionTest, ToolCallBudget) {
  Time now = Time(std::chrono::hours(1));
  ToolCallBudget b([&] { return now; });
  // User, role, session and request together describe one turn of the operator. The budget is
  // counted for that turn.
  Operator op{"u", "r", "s", "q"};
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(b.Take(op)) << i;
  // The 26th call of the same turn is refused, with the clock unmoved since the first.
  EXPECT_FALSE(b.Take(op));
  // A different request in the same session has its own 25 calls, even while the first turn is
  // used up.
  EXPECT_TRUE(b.Take({"u", "r", "s", "other request"}));
  now += std::chrono::seconds(360);
  // After 360 s the used-up turn may call again.
  EXPECT_TRUE(b.Take(op));
  // Without a session or a request there is no turn to count against, so the call is refused
  // outright, here and in the next line.
  EXPECT_FALSE(b.Take({"u", "r", "", "q"}));
  EXPECT_FALSE(b.Take({"u", "r", "s", ""}));
  // With 1,024 turns tracked a new one evicts the oldest and is counted.
  for (int i = 0; i < 1100; ++i) {
    // A millisecond between turns gives each a distinct age, so which one is the oldest is never
    // in doubt. With 1,100 turns and room for 1,024, at least the last 76 must push another out,
    // and they must still be admitted.
    now += std::chrono::milliseconds(1);
    ASSERT_TRUE(b.Take({"u", "r", "s", "t" + std::to_string(i)})) << i;
  }
}

TEST_F(AgentActionTest, OrphanedProposalsGetTheirExpiredRow) {
  Prepared p;
  // b starts as a copy of a, so the two differ only in the ids set below. They go straight into
  // the audit log and never into a Store, like proposals left behind by an ended process.
  Proposal a = NewProposal("p1", {"", "r", "s", "q"}, *Lookup("stock.adjust.v1"), p), b = a;
  a.ID = "aaaa";
  b.ID = "bbbb";
  // This one gets no outcome and must be found as an orphan. b gets one two lines down and must be
  // left alone.
  ASSERT_TRUE(Audit(ctx_, DB(), "proposed", a, "pending"));
  ASSERT_TRUE(Audit(ctx_, DB(), "proposed", b, "pending"));
  ASSERT_TRUE(Audit(ctx_, DB(), "cancelled", b, "cancelled"));
  // Another plug-in's proposal of the same id is not decided by that outcome.
  Proposal other = NewProposal("p2", {"", "r", "s", "q"}, *Lookup("stock.adjust.v1"), p);
  other.ID = "bbbb";
  ASSERT_TRUE(Audit(ctx_, DB(), "proposed", other, "pending"));
  // The two are p1's "aaaa" and p2's "bbbb". The cancelled row for "bbbb" belongs to p1 and must
  // not hide p2's, so the match has to use plug-in and id together.
  EXPECT_EQ(AuditOrphanedProposals(ctx_, DB()).value(), 2);
  // The rows written by the first call count as outcomes, so running it again adds nothing.
  EXPECT_EQ(AuditOrphanedProposals(ctx_, DB()).value(), 0);
  // Sorting in the inner query gives the joined text a fixed order to compare with.
  EXPECT_EQ(Text("SELECT group_concat(entity_id || ':' || json_extract(data_json, '$.proposal'), ' ') FROM "
                 "(SELECT * FROM audit_log WHERE action = 'agent.action.expired' ORDER BY entity_id)"),
            "p1:aaaa p2:bbbb");
}

TEST_F(AgentActionTest, ApplyRollsBackWithTheInTransactionStep) {
  auto p = prepare("stock.adjust.v1", R"({"changes":[{"item_id":"item-1","delta":4}]})").value();
  // The callback stands for the caller's own write, such as an audit row, which runs in the
  // transaction of the stock change. Its failure must undo the change too, or stock would move
  // with no record of it.
  auto r = Apply(*Lookup("stock.adjust.v1"), ctx_, DB(), p.args, p.state,
                 [](db::Querier&, const Result&) -> Status { return Fail(Error("audit down")); }, "");
  ASSERT_FALSE(r);
  // Both the movement and the level are checked, as stock.adjust.v1 writes the two.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);
  EXPECT_EQ(Qty("item-1"), 0);
}

// ---- the actions: arguments and database before -> plan, refusal, rows after ----

TEST_F(AgentActionTest, CreateItems) {
  std::string fifty = R"({"items":[)";
  for (int i = 0; i < 50; ++i) fifty += std::string(i ? "," : "") + R"({"name":"n","price_minor":1})";
  // Built while fifty still lacks its closing brackets, which the next line adds. Swapping the two
  // lines would give invalid JSON here and a refusal for the wrong reason.
  std::string fiftyone = fifty + R"(,{"name":"n","price_minor":1}]})";
  fifty += "]}";
  // Occupies the code before the cases run, so that "barcode taken" meets it at the planning step.
  Exec("INSERT INTO item_barcodes (item_id, barcode, is_primary) VALUES ('item-1', '4006381333931', 1)");
  const std::string kInv = "prepare: agentaction: invalid arguments";
  ActionCase cases[] = {
      {"empty", "", R"({"items":[]})", kInv + ": 1..50 items"},
      {"51", "", fiftyone, kInv + ": 1..50 items"},
      {"50", "", fifty, "", 50},
      {"prices at the bounds", "", R"({"items":[{"name":"a","price_minor":0},{"name":"b","price_minor":999999999}]})",
       "", 2},
      {"price -1", "", R"({"items":[{"name":"a","price_minor":-1}]})", kInv + ": items[0].price_minor"},
      {"price too big", "", R"({"items":[{"name":"a","price_minor":1},{"name":"b","price_minor":1000000000}]})",
       kInv + ": items[1].price_minor"},
      {"no price", "", R"({"items":[{"name":"a"}]})", kInv + ": items[0].price_minor"},
      {"fraction", "", R"({"items":[{"name":"a","price_minor":12.5}]})", kInv + ": price_minor must be"},
      {"quoted", "", R"({"items":[{"name":"a","price_minor":"12"}]})", kInv + ": price_minor must be"},
      {"120 characters of two bytes", "", R"({"items":[{"name":")" + [] {
         // Builds 120 letters of two bytes, 240 bytes in all. The case applies only if the limit
         // of 120 counts characters and not bytes.
         std::string n;
         for (int i = 0; i < 120; ++i) n += "\xc3\xa9";
         return n;
       }() + R"(","price_minor":1}]})",
       "", 1},
      {"name of spaces", "", R"({"items":[{"name":"   ","price_minor":1}]})", "prepare: items[0].name: agentaction"},
      {"121 characters", "", R"({"items":[{"name":")" + std::string(121, 'x') + R"(","price_minor":1}]})",
       "prepare: items[0].name: agentaction: invalid arguments"},
      {"a SKU member", "", R"({"items":[{"name":"a","price_minor":1,"sku":"x"}]})", kInv + ": unknown field"},
      {"barcode shape", "", R"({"items":[{"name":"a","price_minor":1,"barcode":"AB_1"}]})", kInv + ": items[0].barcode"},
      {"barcode 65", "", R"({"items":[{"name":"a","price_minor":1,"barcode":")" + std::string(65, '1') + R"("}]})",
       kInv + ": items[0].barcode"},
      {"barcode twice", "",
       R"({"items":[{"name":"a","price_minor":1,"barcode":"ABC-123"},{"name":"b","price_minor":1,"barcode":"ABC-123"}]})",
       kInv + ": items[1].barcode"},
      {"barcode taken", "", R"({"items":[{"name":"a","price_minor":1,"barcode":"4006381333931"}]})",
       kInv + ": items[0].barcode already in the catalogue"},
      {"blank barcode is none", "", R"({"items":[{"name":" Tea ","price_minor":1,"barcode":"  "}]})", "", 1},
      {"two names alike, one barcode", "",
       R"({"items":[{"name":"Tea","price_minor":1},{"name":"Tea","price_minor":2,"barcode":"ABC-123"},{"name":"c","price_minor":3}]})",
       "", 4},
  };
  // A new item counts as one change and its barcode as another: the last case has three items and
  // one code, hence 4. A refused case leaves nothing behind.
  for (auto& c : cases) expect("catalog.item.create.v1", c);
  // One comes from " Tea ", stored without its spaces, and two from the case with equal names.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE name = 'Tea' AND is_active = 1"), 3);
  // The code must sit on the second of the two equal names, the one priced 2. A lookup by name
  // could have put it on the first.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_barcodes b JOIN items i ON i.id = b.item_id WHERE b.barcode = 'ABC-123' "
                  "AND i.base_price = 2"),
            1);
  // The rows: one price row, and a barcode row for an item with a barcode.
  auto p = prepare("catalog.item.create.v1", R"({"items":[{"name":" Cake ","price_minor":300,"barcode":"XYZ-9"}]})");
  ASSERT_TRUE(p) << p.error();
  // Only planned, never applied: the rows are what the operator is shown before confirming.
  ASSERT_EQ(p->rows.size(), 2u);
  EXPECT_EQ(p->rows[0], (Row{.Item = "Cake", .FieldKey = "agent.field.price", .Before = {.Kind = "none"},
                             .After = {.Kind = "money", .Minor = 300}}));
  EXPECT_EQ(p->rows[1].After, (Value{.Kind = "text", .Text = "XYZ-9"}));
}

TEST_F(AgentActionTest, CreateIsRefusedWhenTheBarcodeIsTakenMeanwhile) {
  std::string got = run("catalog.item.create.v1",
                        R"({"items":[{"name":"a","price_minor":1},{"name":"b","price_minor":1,"barcode":"ABC-123"}]})",
                        nullptr, [&] {
                          // The code is free when the plan is made and goes to another item before
                          // the apply.
                          Exec("INSERT INTO item_barcodes (item_id, barcode, is_primary) VALUES ('item-2', 'ABC-123', 1)");
                        });
  // The whole text is compared. A code found taken by the check gives the bare error, without the
  // "barcode: ..." detail that a failed normalisation or insert would add.
  EXPECT_EQ(got, "apply: agentaction: values changed since the proposal");
  // Item 'a' has no barcode and no conflict of its own, yet it must not be created either: a batch
  // applies whole or not at all.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE name IN ('a', 'b')"), 0);
}

TEST_F(AgentActionTest, UpdateItems) {
  // Puts item-2 where an item can no longer be moved to, so a later case can move it out.
  Exec("UPDATE items SET category_id = 'cat-off' WHERE id = 'item-2'");
  // Gives item-2 its barcode, so that adding another is refused.
  Exec("INSERT INTO item_barcodes (item_id, barcode, is_primary) VALUES ('item-2', '4006381333931', 1)");
  const std::string kInv = "prepare: agentaction: invalid arguments";
  ActionCase cases[] = {
      {"only the id", "", R"({"changes":[{"item_id":"item-1"}]})", kInv + ": changes[0] changes nothing"},
      {"same item twice", "", R"({"changes":[{"item_id":"item-1","name":"a"},{"item_id":" item-1 ","name":"b"}]})",
       kInv + ": changes[1].item_id"},
      {"id 65 bytes", "", R"({"changes":[{"item_id":")" + std::string(65, 'x') + R"(","name":"a"}]})",
       kInv + ": changes[0].item_id"},
      {"inactive", "", R"({"changes":[{"item_id":"old","name":"a"}]})", kInv + ": changes[0].item_id not found"},
      {"blank barcode", "", R"({"changes":[{"item_id":"item-1","barcode":"  "}]})", kInv + ": changes[0].barcode"},
      {"barcode repeated", "",
       R"({"changes":[{"item_id":"item-1","barcode":"A-1"},{"item_id":"svc","barcode":"A-1"}]})",
       kInv + ": changes[1].barcode repeated in the batch"},
      {"already has one", "", R"({"changes":[{"item_id":"item-2","barcode":"A-1"}]})",
       kInv + ": changes[0].barcode: item already has one"},
      {"inactive category", "", R"({"changes":[{"item_id":"item-1","category_id":"cat-off"}]})",
       kInv + ": changes[0].category_id not found"},
      {"all alike", "", R"({"changes":[{"item_id":"item-1","name":"Item one","price_minor":100}]})",
       kInv + ": nothing would change"},
      {"one real change and a no-op", "",
       R"({"changes":[{"item_id":"item-1","name":"Item one"},{"item_id":"svc","price_minor":7}]})", "", 1},
      {"case counts, and out of an inactive category", "",
       R"({"changes":[{"item_id":"item-1","name":"ITEM ONE"},{"item_id":"item-2","category_id":"cat-a","price_minor":300}]})",
       "", 3},
  };
  // The last case counts 3: a new name for item-1, and a category and a price for item-2. The case
  // before it counts 1, since repeating the current name is no change.
  for (auto& c : cases) expect("catalog.item.update.v1", c);
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = 'item-1'"), "ITEM ONE");
  EXPECT_EQ(Text("SELECT category_id || ' ' || base_price FROM items WHERE id = 'item-2'"), "cat-a 300");
  EXPECT_GE(Count("SELECT COUNT(*) FROM price_history WHERE item_id = 'item-2'"), 1);

  // Moving out of an inactive category shows an empty before value.
  Exec("UPDATE items SET category_id = 'cat-off' WHERE id = 'svc'");
  auto p = prepare("catalog.item.update.v1", R"({"changes":[{"item_id":"svc","category_id":"cat-b"}]})").value();
  ASSERT_EQ(p.rows.size(), 1u);
  // The item has a category, but an inactive one whose name is not loaded, so the value is an
  // empty text and not the "none" of an item without a category.
  EXPECT_EQ(p.rows[0].Before, (Value{.Kind = "text"}));
  EXPECT_EQ(p.rows[0].After, (Value{.Kind = "text", .Text = "Snacks"}));
}

TEST_F(AgentActionTest, UpdateIsStaleWhenTheItemChangedMeanwhile) {
  struct Case {
    std::string name, args, meanwhile;
  } cases[] = {
      {"renamed in the back office", R"({"changes":[{"item_id":"item-1","price_minor":5},{"item_id":"item-2","name":"x"}]})",
       "UPDATE items SET name = 'Other' WHERE id = 'item-2'"},
      {"a barcode added to an item whose entry only changes its price", R"({"changes":[{"item_id":"item-1","price_minor":5}]})",
       "INSERT INTO item_barcodes (item_id, barcode, is_primary) VALUES ('item-1', 'Z-1', 1)"},
      {"deactivated", R"({"changes":[{"item_id":"item-1","price_minor":5}]})",
       "UPDATE items SET is_active = 0 WHERE id = 'item-1'"},
  };
  for (const auto& c : cases) {
    // The change is made after a valid plan, so only the comparison at apply can refuse it.
    std::string got = run("catalog.item.update.v1", c.args, nullptr, [&] { Exec(c.meanwhile); });
    EXPECT_EQ(got, "apply: agentaction: values changed since the proposal") << c.name;
    // In the first case item-1 itself is unchanged and comes before the renamed item-2. Its price
    // must still be 100, which shows that the write for the earlier entry was undone.
    EXPECT_EQ(Count("SELECT base_price FROM items WHERE id = 'item-1'"), 100) << c.name;
    // Puts the name, the active flags and the barcodes back, so the next case starts from the
    // seeded items.
    Exec("UPDATE items SET name = CASE id WHEN 'item-2' THEN 'Item two' ELSE name END, is_active = 1 "
         "WHERE id IN ('item-1', 'item-2')");
    Exec("DELETE FROM item_barcodes");
  }
}

TEST_F(AgentActionTest, SetSettings) {
  // A stored value that is neither on nor off. One case below expects it to be read as the
  // setting's default.
  Exec("INSERT INTO settings (key, value) VALUES ('catalog_import_barcode_from_sku_default', 'maybe')");
  const std::string kInv = "prepare: agentaction: invalid arguments";
  std::string eleven = R"({"changes":[)";
  // The key is unknown as well, yet the refusal must be about the number of changes, so the size
  // is checked before any entry.
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + R"({"key":"nope","value":"on"})";
  eleven += "]}";
  ActionCase cases[] = {
      {"eleven", "", eleven, kInv + ": 1..10 changes"},
      {"readable, not writable", "", R"({"changes":[{"key":"store.name","value":"on"}]})", kInv + ": changes[0].key"},
      {"hidden on/off", "", R"({"changes":[{"key":"registration.stopped","value":"on"}]})", kInv + ": changes[0].key"},
      {"unknown", "", R"({"changes":[{"key":"x.y","value":"on"}]})", kInv + ": changes[0].key"},
      {"twice", "",
       R"({"changes":[{"key":"pos.allow_negative_inventory","value":"on"},{"key":"pos.allow_negative_inventory","value":"off"}]})",
       kInv + ": changes[1].key"},
      {"On", "", R"({"changes":[{"key":"pos.allow_negative_inventory","value":"On"}]})",
       kInv + ": changes[0].value must be on or off"},
      {"true", "", R"({"changes":[{"key":"pos.allow_negative_inventory","value":"true"}]})",
       kInv + ": changes[0].value must be on or off"},
      {"spaced", "", R"({"changes":[{"key":"pos.allow_negative_inventory","value":" on"}]})",
       kInv + ": changes[0].value must be on or off"},
      {"already off (unset counts as its default)", "",
       R"({"changes":[{"key":"pos.allow_negative_inventory","value":"off"}]})", kInv + ": changes[0] is already off"},
      {"unreadable stored value counts as its default", "",
       R"({"changes":[{"key":"catalog_import_barcode_from_sku_default","value":"off"}]})",
       kInv + ": changes[0] is already off"},
      {"two on", "",
       R"({"changes":[{"key":"pos.allow_negative_inventory","value":"on"},{"key":"catalog_pre_pack_unit_price_enabled","value":"on"}]})",
       "", 2},
      {"already on", "", R"({"changes":[{"key":"pos.allow_negative_inventory","value":"on"}]})",
       kInv + ": changes[0] is already on"},
  };
  // Order matters: "already off" needs the setting still unset, and "already on" needs "two on" to
  // have been applied just before it.
  for (auto& c : cases) {
    Result r = expect("settings.set.v1", c);
    if (c.want_error.empty()) {
      ASSERT_EQ(r.Settings.size(), 2u);
      // The settings differ in the text stored for "on": the first uses "true" and the second "1".
      // The result must carry the stored form, not the word from the arguments.
      EXPECT_EQ(r.Settings[0].Value, "true");
      EXPECT_EQ(r.Settings[1].Value, "1");
    }
  }
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'pos.allow_negative_inventory'"), "true");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'catalog_pre_pack_unit_price_enabled'"), "1");
  // Each changed setting has its own audit action, so the two rows are found by name.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'settings' AND data_json = '{\"enabled\":true}' "
                  "AND action IN ('allow_negative_inventory_changed', 'catalog_pre_pack_unit_price_changed')"),
            2);
  // Both rows carry the same time, which marks them as written by one apply.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT created_at) FROM audit_log WHERE entity_type = 'settings'"), 1);

  // The rows show the setting's label and on/off values.
  auto p = prepare("settings.set.v1", R"({"changes":[{"key":"pos.allow_negative_inventory","value":"off"}]})").value();
  // The value before is "on" because the "two on" case above turned it on. Names and values are
  // label keys here, not finished text.
  EXPECT_EQ(p.rows[0], (Row{.ItemKey = "settings.stock_tracking.allow_negative", .FieldKey = "agent.field.setting",
                            .Before = {.Kind = "key", .Text = "agent.value.on"},
                            .After = {.Kind = "key", .Text = "agent.value.off"}}));
}

TEST_F(AgentActionTest, SettingsAreStaleWhenTheSecondChangedMeanwhile) {
  std::string got = run(
      "settings.set.v1",
      R"({"changes":[{"key":"pos.allow_negative_inventory","value":"on"},{"key":"catalog_pre_pack_unit_price_enabled","value":"on"}]})",
      nullptr, [&] { Exec("INSERT INTO settings (key, value) VALUES ('catalog_pre_pack_unit_price_enabled', '1')"); });
  // The second setting was unset and so counted as off; the insert turned it on after the plan.
  EXPECT_EQ(got, "apply: agentaction: values changed since the proposal");
  // The first setting was not touched meanwhile, but it must stay unwritten with the rest of the
  // batch.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE key = 'pos.allow_negative_inventory'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'settings'"), 0);
}

TEST_F(AgentActionTest, AdjustStock) {
  // Allows negative stock, so that deltas such as -100000 and -5 are not refused for going below
  // zero.
  Exec("INSERT INTO settings (key, value) VALUES ('pos.allow_negative_inventory', 'true')");
  std::string fiftyone = R"({"changes":[)";
  // 51 different ids, so the refusal can't come from a repeated item.
  for (int i = 0; i < 51; ++i) fiftyone += std::string(i ? "," : "") + R"({"item_id":"i)" + std::to_string(i) + R"(","delta":1})";
  fiftyone += "]}";
  const std::string kInv = "prepare: agentaction: invalid arguments";
  ActionCase cases[] = {
      {"51", "", fiftyone, kInv + ": 1..50 changes"},
      {"delta 0", "", R"({"changes":[{"item_id":"item-1","delta":0}]})", kInv + ": changes[0].delta"},
      {"no delta", "", R"({"changes":[{"item_id":"item-1"}]})", kInv + ": changes[0].delta"},
      {"delta too big", "", R"({"changes":[{"item_id":"item-1","delta":100000.5}]})", kInv + ": changes[0].delta"},
      {"same item with spaces", "", R"({"changes":[{"item_id":"item-1","delta":1},{"item_id":" item-1","delta":1}]})",
       kInv + ": changes[1].item_id"},
      {"id 65", "", R"({"changes":[{"item_id":")" + std::string(65, 'x') + R"(","delta":1}]})",
       kInv + ": changes[0].item_id"},
      {"id of spaces", "", R"({"changes":[{"item_id":"   ","delta":1}]})", kInv + ": changes[0].item_id"},
      {"id with a line break", "", R"({"changes":[{"item_id":"item\n1","delta":1}]})", kInv + ": changes[0].item_id"},
      {"reason of spaces", "", R"({"changes":[{"item_id":"item-1","delta":1,"reason":"  "}]})",
       kInv + ": changes[0].reason"},
      {"reason 201", "", R"({"changes":[{"item_id":"item-1","delta":1,"reason":")" + std::string(201, 'r') + R"("}]})",
       kInv + ": changes[0].reason"},
      {"inactive", "", R"({"changes":[{"item_id":"old","delta":1}]})",
       kInv + ": changes[0].item_id not a stock-tracked item"},
      {"untracked", "", R"({"changes":[{"item_id":"svc","delta":1}]})",
       kInv + ": changes[0].item_id not a stock-tracked item"},
      {"bounds and a fraction", "",
       R"({"changes":[{"item_id":"item-1","delta":100000,"reason":""},{"item_id":"item-2","delta":-100000},{"item_id":"svc2","delta":0.25}]})",
       "prepare: agentaction: invalid arguments: changes[2].item_id not a stock-tracked item"},
  };
  // No case here applies. The last is refused at changes[2], which shows that 100000, -100000 and
  // an empty reason in the entries before it were accepted.
  for (auto& c : cases) expect("stock.adjust.v1", c);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);

  Exec("INSERT INTO items (id, name, base_price) VALUES ('item-3', 'Item three', 1)");
  // item-2 starts with 2 pieces, while item-1 and item-3 have no inventory row and count as 0.
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) SELECT 'inv-2', 'item-2', id, 2 FROM stock_locations "
       "WHERE id = 'loc_main'");
  auto p = prepare("stock.adjust.v1",
                   R"({"changes":[{"item_id":"item-1","delta":0.25},{"item_id":"item-2","delta":-5,"reason":" count "},{"item_id":"item-3","delta":100000}]})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->rows[0].Before, (Value{.Kind = "number"}));
  EXPECT_EQ(p->rows[0].After, (Value{.Kind = "number", .Number = 0.25}));
  // 2 in stock and a delta of -5 give -3.
  EXPECT_EQ(p->rows[1].After.Number, -3);
  // Called directly instead of through run, because the test needs the planned rows as well as the
  // result.
  auto r = Apply(*Lookup("stock.adjust.v1"), ctx_, DB(), p->args, p->state, nullptr, "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Changes, 3);
  ASSERT_EQ(r->Stock.size(), 3u);
  // The result reports the change made, -5, and not the level reached, -3.
  EXPECT_EQ(r->Stock[1].Delta, -5);
  EXPECT_EQ(Qty("item-1"), 0.25);
  EXPECT_EQ(Qty("item-2"), -3);
  // One movement and one audit row for each of the three changes.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements WHERE type = 'adjust'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'inventory' AND action = 'adjust'"), 3);
}

TEST_F(AgentActionTest, StockBelowZeroIsRefusedWhereTheShopForbidsIt) {
  // item-1 has no stock and the setting is unset, which counts as off, so 0 - 1 is refused. The 2
  // added below shows that only the falling level was the trouble.
  std::string got = run("stock.adjust.v1", R"({"changes":[{"item_id":"item-1","delta":-1}]})");
  EXPECT_EQ(got, "prepare: agentaction: invalid arguments: changes[0].delta takes the stock below zero");
  EXPECT_EQ(run("stock.adjust.v1", R"({"changes":[{"item_id":"item-1","delta":2}]})"), "");
}

TEST_F(AgentActionTest, AdjustIsStaleWhenAnyLevelMovedMeanwhile) {
  std::string got = run("stock.adjust.v1", R"({"changes":[{"item_id":"item-1","delta":3},{"item_id":"item-2","delta":1}]})",
                        nullptr, [&] {
                          // Moves item-2 from 0 to -1. Adding the planned 1 would give 0, which is
                          // not below zero, so the refusal can come only from the changed level.
                          Exec("INSERT INTO inventory (id, item_id, location_id, quantity) SELECT 'inv-x', 'item-2', "
                               "id, -1 FROM stock_locations WHERE id = 'loc_main'");
                        });
  EXPECT_EQ(got, "apply: agentaction: values changed since the proposal");
  // item-1's level did not move, yet its entry is not applied either.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);
}

}  // namespace
}  // namespace cv::agentaction
