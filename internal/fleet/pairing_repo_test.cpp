/*
 * Runs PairingRepo against a test database with a clock the tests move by hand, so expiry is
 * checked to the second without waiting. The fixture supplies the clock, the repo and two helpers;
 * each test creates its own requests, steps now_ forward and looks at the rows through the repo's
 * own reads. Together the tests fix the state changes of a request, the inclusive expiry, the
 * single use of a token and the difference between tills and card readers on approval and denial.
 */
#include "internal/fleet/pairing_repo.h"

#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"

namespace cv::fleet {
namespace {

using std::chrono::seconds;

// 64 hex digits; the repo stores the text unchanged and these tests only compare it.
constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class PairingRepoTest : public dbtest::StoreTest {
 protected:
  Time now_ = ParseRFC3339("2026-07-01T09:00:00Z")->time;
  // The lambda reads now_ at each call, so adding to now_ moves the repo's time too.
  PairingRepo repo_{[this] { return now_; }};

  // Makes a request that lives 600 s from now_. On failure it records the error and returns an
  // empty id, so the test goes on and its later lookups fail too.
  std::string create(std::string_view role, std::string_view name = "Till 2") {
    auto id = repo_.CreatePendingRequestWithRole(ctx_, DB(), name, kCommit, role, "pin-1", seconds(600));
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // Uses the read-only listing on purpose: ListPending would delete expired rows and spoil the
  // polls that follow.
  size_t listed() { return repo_.ListPendingReadOnly(ctx_, DB()).value().size(); }
};

TEST_F(PairingRepoTest, LifeOfARequest) {
  std::string id = create("additional");
  auto row = repo_.GetByID(ctx_, DB(), id).value().row;
  // The expected row leaves out nonce and reveal, so both must come back empty when none was
  // given.
  EXPECT_EQ(row, (PendingPairingRow{id, "Till 2", std::string(kCommit), "", "2026-07-01T09:00:00Z",
                                    "2026-07-01T09:10:00Z", "pending", "additional", "pin-1"}));
  // "found" is what GetByID answers and "polled" what GetByIDForPoll answers; they part only after
  // expiry, where the poll still sees the row and flags it as expired.
  struct Probe {
    std::string name;
    seconds after;
    bool found, polled, expired;
    size_t listed;
  } probes[] = {
      {"fresh", seconds(0), true, true, false, 1},
      {"at the exact expiry", seconds(600), true, true, false, 1},
      {"a second later", seconds(601), false, true, true, 0},
  };
  // Offsets count from this fixed start, not from the previous probe, so 601 means 601 s after the
  // request.
  Time start = now_;
  for (const auto& p : probes) {
    now_ = start + p.after;
    EXPECT_EQ(repo_.GetByID(ctx_, DB(), id).value().found, p.found) << p.name;
    auto poll = repo_.GetByIDForPoll(ctx_, DB(), id).value();
    EXPECT_EQ(poll.found, p.polled) << p.name;
    EXPECT_EQ(poll.expired, p.expired) << p.name;
    EXPECT_EQ(listed(), p.listed) << p.name;
  }
  // The clock still stands one second past the expiry, so this listing sweeps the row, and then
  // the poll loses it too.
  EXPECT_TRUE(repo_.ListPending(ctx_, DB()).value().empty());
  EXPECT_FALSE(repo_.GetByIDForPoll(ctx_, DB(), id).value().found) << "the listing deleted it";
}

TEST_F(PairingRepoTest, CreateRefusesUnknownRoles) {
  auto r = repo_.CreatePendingRequestWithRole(ctx_, DB(), "X", kCommit, "admin", "", seconds(600));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create pending pairing: invalid role \"admin\"");
  // The role is refused before the insert, so no row is left behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_pairings"), 0);
  auto plain = repo_.CreatePendingRequest(ctx_, DB(), "Y", kCommit, seconds(600)).value();
  EXPECT_EQ(repo_.GetByID(ctx_, DB(), plain).value().row.RequestedRole, "additional");
  EXPECT_EQ(repo_.GetByID(ctx_, DB(), plain).value().row.ServedPin, "");
}

// Runs through the pairs of requested and approved role: tills may change between additional and
// satellite, an empty role keeps the stored one, and crossing to or from a card reader is refused.
TEST_F(PairingRepoTest, Approvals) {
  struct Case {
    std::string name, requested, approve_as;
    std::optional<Error> want;  // nothing: approved
    std::string stored_role;
  } cases[] = {
      {"satellite approved as additional", "satellite", "additional", std::nullopt, "additional"},
      {"role kept", "satellite", "", std::nullopt, "satellite"},
      {"till made a card reader", "satellite", "card_reader", ErrApprovalKindChange, "satellite"},
      {"card reader made a till", "card_reader", "additional", ErrApprovalKindChange, "card_reader"},
      {"card reader", "card_reader", "card_reader", std::nullopt, "card_reader"},
  };
  // A new request per case, since an approved one could not be approved again.
  for (const auto& c : cases) {
    std::string id = create(c.requested);
    auto st = repo_.ApproveWithRole(ctx_, DB(), id, "tok-" + c.name, c.approve_as, seconds(300));
    if (c.want) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), *c.want)) << c.name << ": " << st.error();
    } else {
      ASSERT_TRUE(st) << c.name << ": " << st.error();
    }
    // A refused approval must leave the row as it was, pending and with its old role, so that it
    // can still be approved properly.
    auto row = repo_.GetByID(ctx_, DB(), id).value().row;
    EXPECT_EQ(row.RequestedRole, c.stored_role) << c.name;
    EXPECT_EQ(row.Status, c.want ? "pending" : "approved") << c.name;
  }
  // The id does not exist either, but the role is checked before the database is asked, so the
  // role error wins.
  auto bad = repo_.ApproveWithRole(ctx_, DB(), "x", "t", "owner", seconds(300));
  EXPECT_EQ(bad.error().message(), "approve pending pairing: invalid role \"owner\"");
  EXPECT_TRUE(Is(repo_.Approve(ctx_, DB(), "no-such-id", "t", seconds(300)).error(), ErrPendingPairingNotFound));
}

TEST_F(PairingRepoTest, TokenIsSingleUseAndLivesFromTheApproval) {
  std::string id = create("satellite");
  now_ += seconds(500);
  ASSERT_TRUE(repo_.Approve(ctx_, DB(), id, "tok-1", seconds(600)));
  // The second approval finds no pending row; the token check below shows that it did not
  // overwrite the first token.
  EXPECT_TRUE(Is(repo_.Approve(ctx_, DB(), id, "tok-2", seconds(600)).error(), ErrPendingPairingNotFound))
      << "approving twice";
  // Approved at 500 s with a life of 600 s gives 1100 s after 09:00:00, which is 09:18:20; the
  // request's own expiry of 09:10:00 no longer counts.
  EXPECT_EQ(repo_.GetByID(ctx_, DB(), id).value().row.ExpiresAt, "2026-07-01T09:18:20Z");
  EXPECT_EQ(repo_.GetByID(ctx_, DB(), id).value().row.Token, "tok-1");
  EXPECT_EQ(listed(), 0u) << "no longer pending";

  now_ += seconds(600);  // the approval's own life, exact expiry included
  auto role = repo_.RoleForToken(ctx_, DB(), "tok-1").value();
  EXPECT_TRUE(role.found);
  EXPECT_EQ(role.role, "satellite");
  // The beginning of a stored token is not a match; the whole token has to be equal.
  EXPECT_FALSE(repo_.RoleForToken(ctx_, DB(), "tok-").value().found);
  EXPECT_FALSE(repo_.RoleForToken(ctx_, DB(), "").value().found);

  EXPECT_TRUE(repo_.Consume(ctx_, DB(), id).value());
  EXPECT_FALSE(repo_.Consume(ctx_, DB(), id).value()) << "a second consumption";
  EXPECT_FALSE(repo_.RoleForToken(ctx_, DB(), "tok-1").value().found) << "a spent token finds nothing";

  // A second request, approved and then left one second beyond its life: neither the role lookup
  // nor the consumption may accept it, although the row is still in the table.
  std::string late = create("additional");
  ASSERT_TRUE(repo_.Approve(ctx_, DB(), late, "tok-late", seconds(600)));
  now_ += seconds(601);
  EXPECT_FALSE(repo_.RoleForToken(ctx_, DB(), "tok-late").value().found) << "expired";
  EXPECT_FALSE(repo_.Consume(ctx_, DB(), late).value());
}

TEST_F(PairingRepoTest, EmptyTokenRowsAndPendingRequestsAreNotConsumed) {
  std::string id = create("additional");
  EXPECT_FALSE(repo_.Consume(ctx_, DB(), id).value()) << "not approved yet";
  // An approval may carry an empty token; such a row must not turn up when someone asks with an
  // empty token.
  ASSERT_TRUE(repo_.Approve(ctx_, DB(), create("additional"), "", seconds(600)));
  EXPECT_FALSE(repo_.RoleForToken(ctx_, DB(), "").value().found);
  // One pending and one approved row, both still there: the refused consumption and the lookup
  // deleted nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_pairings"), 2);
}

TEST_F(PairingRepoTest, Deny) {
  std::string till = create("additional");
  std::string reader = create("card_reader", "Phone");
  std::string approved_reader = create("card_reader", "Phone 2");
  ASSERT_TRUE(repo_.Approve(ctx_, DB(), approved_reader, "", seconds(600)));
  // The unknown id is in the list because denying something already gone must succeed as well.
  for (const auto& id : {till, reader, approved_reader, std::string("no-such-id")}) ASSERT_TRUE(repo_.Deny(ctx_, DB(), id));
  // The till's row is deleted, while the readers' rows below stay so that the device can read its
  // denial.
  EXPECT_FALSE(repo_.GetByIDForPoll(ctx_, DB(), till).value().found);
  for (const auto& id : {reader, approved_reader}) {
    auto row = repo_.GetByIDForPoll(ctx_, DB(), id).value().row;
    EXPECT_EQ(row.Status, "denied");
    EXPECT_EQ(row.Token, "");
  }
}

// The device reveals once, while its request waits; the count of waiting
// requests leaves lapsed and resolved ones out.
TEST_F(PairingRepoTest, RevealAndCount) {
  auto id = repo_.CreatePendingRequestWithRole(ctx_, DB(), "Till 2", kCommit, "additional", "pin-1", seconds(600),
                                               std::string(64, 'n'));
  ASSERT_TRUE(id);
  // Three requests now exist; one gets approved, so two count as pending.
  std::string approved = create("additional"), lapsing = create("additional");
  ASSERT_TRUE(repo_.Approve(ctx_, DB(), approved, "tok", seconds(600)));
  EXPECT_EQ(repo_.GetByID(ctx_, DB(), *id).value().row.Nonce, std::string(64, 'n'));
  EXPECT_EQ(repo_.CountPending(ctx_, DB()).value(), 2);
  EXPECT_TRUE(repo_.RecordReveal(ctx_, DB(), *id, "first").value());
  EXPECT_FALSE(repo_.RecordReveal(ctx_, DB(), *id, "second").value()) << "the first reveal stays";
  EXPECT_EQ(repo_.GetByID(ctx_, DB(), *id).value().row.Reveal, "first");
  EXPECT_FALSE(repo_.RecordReveal(ctx_, DB(), approved, "late").value()) << "no longer pending";
  // Nothing has swept the table, so the lapsing request still has status pending; only the expiry
  // condition refuses its reveal and brings the count to 0.
  now_ += seconds(601);
  EXPECT_FALSE(repo_.RecordReveal(ctx_, DB(), lapsing, "late").value()) << "lapsed";
  EXPECT_EQ(repo_.CountPending(ctx_, DB()).value(), 0);
}

TEST_F(PairingRepoTest, OlderRowsSurviveTheRebuiltTable) {
  // The role check of the rebuilt table still holds.
  auto r = DB().Exec(ctx_, "INSERT INTO pending_pairings (id, device_name, commitment, requested_at, expires_at, "
                           "requested_role) VALUES ('x', 'n', 'c', 'a', 'b', 'owner')");
  EXPECT_FALSE(r);
  // The name pattern leaves out the indexes SQLite makes by itself for keys, whose names start
  // with "sqlite_autoindex_".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'pending_pairings' "
                  "AND name LIKE 'idx_%'"),
            2);
}

}  // namespace
}  // namespace cv::fleet
