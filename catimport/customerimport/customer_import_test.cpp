/*
 * Runs the importer against a fresh database per fixture and checks the row outcomes together with
 * the customers, links and audit rows left behind. The fixture sets up state through SQL, calls
 * Apply, and flattens whole tables into text lines, so an unwanted extra row fails a case as
 * surely as a missing one. One large table covers matching and merging; the tests after it cover
 * links, repeated chunks, failures, joined transactions and JSON.
 */
#include "catimport/customerimport/customer_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/customers/customers_repo.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::customerimport {
namespace {

using Strings = std::vector<std::string>;

// A customer as a case states it; e164 "-" stores NULL (not computed yet).
struct Stored {
  // Other empty fields are stored as NULL, but an empty e164 is stored as an empty string, so that
  // it stays distinct from a phone the back-fill has yet to reach.
  std::string id, name, email, phone, e164, address, postcode;
};

class ApplyFixture {
 public:
  ApplyFixture() {
    // Gives the importer its region, by which the national 07700 900456 and +447700900456 are one
    // number. The database member is set up before this body runs.
    exec("INSERT INTO settings (key, value) VALUES ('store.country', 'GB')");
  }
  void exec(const std::string& sql) {
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper; the
    // calling test carries on.
    auto r = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  void add(const Stored& c) {
    // Values go into the statement as they stand, so a case must not use a single quote in them.
    auto lit = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
    exec(fmt::format("INSERT INTO customers (id, name, email, phone, phone_e164, address, postcode) "
                     "VALUES ('{}', '{}', {}, {}, {}, {}, {})",
                     c.id, c.name, lit(c.email), lit(c.phone), c.e164 == "-" ? "NULL" : "'" + c.e164 + "'",
                     lit(c.address), lit(c.postcode)));
  }
  void erase(const std::string& id) {
    auto r = customers::CustomersRepo().EraseCustomer(ctx_, fx_->db(), id, "system", "");
    // Needs both a call without error and a true result, so a mistyped id does not pass as an
    // erasure.
    ASSERT_TRUE(r && *r) << id;
  }
  cv::Result<Result> apply(std::vector<Row> rows, std::string source = "crm", std::string job = "") {
    return Apply(ctx_, fx_->db(), "system", {.Source = std::move(source), .JobID = std::move(job), .Rows = std::move(rows)});
  }
  // Every customer as "id|name|email|phone|address|postcode", by id; an id
  // made by the import reads "new".
  Strings customers() {
    Strings out;
    // The cases' own ids are short and sort first, so a customer made by the import comes last
    // whatever id it was given.
    auto rows = fx_->db().Query(ctx_,
                                "SELECT id, name, COALESCE(email, ''), COALESCE(phone, ''), COALESCE(address, ''), "
                                "COALESCE(postcode, '') FROM customers ORDER BY length(id) < 30 DESC, id, name");
    while (rows && rows->Next()) {
      std::string id, name, email, phone, address, postcode;
      // A row it cannot read leaves the value as set, which the check after it catches.
      (void)rows->Scan(id, name, email, phone, address, postcode);
      // An id of 36 characters is taken for a generated one, so the ids written in cases must be
      // of another length.
      out.push_back(fmt::format("{}|{}|{}|{}|{}|{}", id.size() == 36 ? "new" : id, name, email, phone, address,
                                postcode));
    }
    return out;
  }
  // Every link as "external id>customer", sorted ("k:" alone for a synthetic id,
  // "new" for an id the import made, "erased" for a tombstone).
  Strings links() {
    Strings out;
    auto rows = fx_->db().Query(ctx_,
                                "SELECT external_id, local_id, erased_at IS NOT NULL FROM import_source_links "
                                "WHERE entity = 'customer'");
    while (rows && rows->Next()) {
      std::string ext, local;
      int64_t erased = 0;
      // A row it cannot read leaves the value as set, which the check after it catches.
      (void)rows->Scan(ext, local, erased);
      if (ext.starts_with("k:")) ext = "k:";
      out.push_back(ext + ">" + (erased ? "erased" : local.size() == 36 ? "new" : local));
    }
    // Sorted after the rewriting, because the expected lists hold the shortened texts and the
    // query sets no order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A failed query reads as -1, which no real count can equal.
  int64_t count(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
};

// The arguments run from the most used to the least, so most rows need just the first few. RowNo
// stays 0, as it does in out(), which lets whole results be compared.
Row row(std::string name, std::string email = "", std::string phone = "", std::string ext = "",
        std::vector<std::string> force = {}, std::string address = "", std::string postcode = "") {
  return {.RowNo = 0, .ExternalID = std::move(ext), .Name = std::move(name), .Email = std::move(email),
          .Phone = std::move(phone), .Address = std::move(address), .Postcode = std::move(postcode),
          .ForceFields = std::move(force)};
}

RowResult out(std::string outcome, Strings fields = {}) { return {0, std::move(outcome), std::move(fields)}; }

TEST(CustomerImportApply, MatchesMergesAndLinksEachRowAsTheTableSays) {
  // Has an address but no phone, so one row can show a field being filled and another being kept.
  const Stored anna{"c-anna", "Anna Müller", "anna@example.com", "", "", "1 Mill Lane", ""};
  const Stored bob{"c-bob", "Bob", "", "07700 900456", "+447700900456", "", ""};
  // The stored phone has no computed form yet, so it can be found only through the pending phone
  // index.
  const Stored cem{"c-cem", "Cem", "", "07700 900789", "-", "", ""};
  const Stored dee{"c-dee", "Dee Fox", "", "", "", "", "SW1A 1AA"};
  // Differs from dee in case and spacing only, so the two fold to the same name and postcode and
  // neither may be picked.
  const Stored dee2{"c-dee2", "dee  fox", "", "", "", "", "sw1a1aa"};
  const Stored eve{"c-eve", "Eve", "eve@example.com", "", "", "", ""};
  const Stored eve2{"c-eve2", "Eve Two", "EVE@example.com", "", "", "", ""};
  // Erased before the chunk runs. Rows with the old e-mail or phone are then blocked, while the
  // one with just the name and postcode carries no suppression key and makes a new customer.
  const Stored gus{"c-gus", "Gus", "gone@example.com", "07700 900111", "+447700900111", "", "N1 9GU"};
  // 250 letters and the five characters of "@b.co" make 255 bytes, one above the limit.
  const std::string long_mail = std::string(250, 'a') + "@b.co";

  // For the forced e-mail case: the e-1 row folds to the stored address and changes nothing, e-2
  // forces the new spelling in, and e-3 asks for "Name", which is not a field name, so it is
  // invalid and leaves no link.
  struct Case {
    std::string what;
    std::vector<Stored> before;
    Strings erased;  // erased on this till before the chunk
    // One chunk, applied in this order; want lists the results in the same order.
    std::vector<Row> rows;
    std::vector<RowResult> want;
    Strings after;  // customers after
    // Rows that end as invalid, ambiguous or conflicting add no entry here.
    Strings links;  // links after
  } cases[] = {
      {"by e-mail in another case: empty fields filled, a different stored address kept",
       {anna},
       {},
       {row("Anna Müller", "ANNA@Example.com ", "07700 900123", "", {}, "2 Mill Lane")},
       {out("updated", {"address"})},
       {"c-anna|Anna Müller|anna@example.com|07700 900123|1 Mill Lane|"},
       {"k:>c-anna"}},
      {"by phone, national against international form: the same number, nothing written",
       {bob},
       {},
       {row("Bob", "", "+44 7700 900456", "b-1")},
       {out("unchanged")},
       {"c-bob|Bob||07700 900456||"},
       {"b-1>c-bob"}},
      {"by a phone the back-fill has not reached yet",
       {cem},
       {},
       {row("Cem", "cem@example.com", "+447700900789")},
       {out("updated")},
       {"c-cem|Cem|cem@example.com|07700 900789||"},
       {"k:>c-cem"}},
      {"by name and postcode, folded; two such customers are no match and a new one is made",
       {dee},
       {},
       {row("DEE FOX", "", "", "", {}, "3 Lane", "sw1a 1aa")},
       {out("updated")},
       {"c-dee|Dee Fox|||3 Lane|SW1A 1AA"},
       {"k:>c-dee"}},
      {"two customers of the same name and postcode",
       {dee, dee2},
       {},
       {row("Dee Fox", "", "", "", {}, "", "SW1A1AA")},
       {out("created")},
       {"c-dee|Dee Fox||||SW1A 1AA", "c-dee2|dee  fox||||sw1a1aa", "new|Dee Fox||||SW1A1AA"},
       {"k:>new"}},
      {"an e-mail two customers share; an e-mail of one and a phone of another",
       {eve, eve2, bob},
       {},
       {row("Eve", "eve@example.com"), row("Eve", "eve2@example.com"),
        row("Bob", "", "07700 900456", "", {}, "", "")},
       {out("ambiguous_match"), out("created"), out("unchanged")},
       {"c-bob|Bob||07700 900456||", "c-eve|Eve|eve@example.com|||", "c-eve2|Eve Two|EVE@example.com|||",
        "new|Eve|eve2@example.com|||"},
       {"k:>c-bob", "k:>new"}},
      {"e-mail one customer, phone another",
       {anna, bob},
       {},
       {row("Anna", "anna@example.com", "07700 900456")},
       {out("conflicting_match")},
       {"c-anna|Anna Müller|anna@example.com||1 Mill Lane|", "c-bob|Bob||07700 900456||"},
       {}},
      {"a case-only difference is the same e-mail; forced, it is written",
       {eve},
       {},
       {row("Eve", "EVE@example.com", "", "e-1"), row("Eve", "EVE@example.com", "", "e-2", {"email"}),
        row("Eve", "", "", "e-3", {"Name"})},
       {out("unchanged"), out("updated"), out("invalid", {"force_fields"})},
       {"c-eve|Eve|EVE@example.com|||"},
       {"e-1>c-eve", "e-2>c-eve"}},
      {"a row of an erased person is never made again, and its key stays blocked",
       {gus},
       {"c-gus"},
       {row("Gustav", "Gone@example.com"), row("Gus", "", "+44 7700 900111", "g-1"),
        row("Gus", "", "", "", {}, "", "N1 9GU")},
       {out("erased_on_till"), out("erased_on_till"), out("created")},
       {"new|Gus||||N1 9GU"},
       {"g-1>erased", "k:>erased", "k:>new"}},
      {"an incoming e-mail of an erased person is not written into another customer",
       {gus, bob},
       {"c-gus"},
       {row("Bob", "gone@example.com", "07700 900456")},
       {out("unchanged", {"email"})},
       {"c-bob|Bob||07700 900456||"},
       {"k:>c-bob"}},
      {"invalid rows report their fields and the others still apply",
       {},
       {},
       {row("Ann\x01"), row("Ann", long_mail), row("Ann", "", "no digits"),
        row("Ann", "@x", "", "", {}, "", std::string(17, '9')), row("Ann", "a@b", "٠٧٧٠٠ ٩٠٠١٢٣")},
       {out("invalid", {"name"}), out("invalid", {"email"}), out("invalid", {"phone"}),
        out("invalid", {"email", "postcode"}), out("created")},
       {"new|Ann|a@b|٠٧٧٠٠ ٩٠٠١٢٣||"},
       {"k:>new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so cases can reuse the same customer ids and cannot see each
    // other's links.
    ApplyFixture fx;
    for (const Stored& s : c.before) fx.add(s);
    for (const std::string& id : c.erased) fx.erase(id);
    auto got = fx.apply(c.rows);
    ASSERT_TRUE(got) << got.error();
    // Rows, customers and links are all compared, since a right outcome could still hide a wrong
    // write or a link to the wrong customer.
    EXPECT_EQ(got->Rows, c.want);
    EXPECT_EQ(fx.customers(), c.after);
    EXPECT_EQ(fx.links(), c.links);
  }
}

TEST(CustomerImportApply, AnExternalIDFollowsItsLinkAndALinkToAGoneCustomerBecomesATombstone) {
  ApplyFixture fx;
  fx.add({"c-anna", "Anna", "anna@example.com", "", "", "", ""});
  fx.add({"c-zed", "Zed", "zed@example.com", "", "", "", ""});
  // The links carry no baseline, so the x-1 row cannot take the unchanged shortcut and goes
  // through the field merge. x-2 points to a customer that does not exist.
  fx.exec("INSERT INTO import_source_links (source, entity, external_id, local_id, updated_at) VALUES "
          "('crm', 'customer', 'x-1', 'c-anna', 'then'), ('crm', 'customer', 'x-2', 'c-gone', 'then')");
  // The x-1 row brings Zed's e-mail, yet Anna is the target: her own address stays and is reported
  // as kept.
  auto got = fx.apply({row("Anna", "zed@example.com", "", "x-1"), row("Zed", "", "", "x-2")});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Rows, (std::vector<RowResult>{out("unchanged", {"email"}), out("erased_on_till")}))
      << "the link wins over the e-mail of another customer";
  EXPECT_EQ(fx.links(), (Strings{"x-1>c-anna", "x-2>erased"}));
  // This row has an e-mail that would match c-zed, but the erased link is tested before any
  // matching.
  auto again = fx.apply({row("Zed", "zed@example.com", "", "x-2")});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Rows, std::vector<RowResult>{out("erased_on_till")}) << "a tombstone is for good";
}

TEST(CustomerImportApply, TheSameChunkTwiceChangesNothingTheSecondTime) {
  ApplyFixture fx;
  fx.add({"c-anna", "Anna", "anna@example.com", "", "", "", ""});
  // The last row folds to the e-mail of the second, so it gets the same synthetic key and baseline
  // and finds the link made two rows earlier.
  const std::vector<Row> rows = {row("Anna", "anna@example.com", "07700 900123"), row("Ben", "ben@example.com"),
                                 row("Cara", "", "07700 900999", "crm-7", {}, "4 Road", "E1 6AN"),
                                 row("Ben", "BEN@example.com")};
  auto first = fx.apply(rows, "crm", "job-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->Rows,
            (std::vector<RowResult>{out("updated"), out("created"), out("created"), out("unchanged")}))
      << "a later row of the chunk sees what an earlier one wrote";
  EXPECT_EQ(first->Counts, (std::map<std::string, int64_t>{{"created", 2}, {"updated", 1}, {"unchanged", 1}}));
  // One update and two creations. The chunk's own audit row has another action and is not counted
  // here.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM audit_log WHERE action = 'customer_imported'"), 3);
  const nlohmann::json chunk = nlohmann::json::parse(
      fx.fx_->db()
          .QueryRow(fx.ctx_, "SELECT data_json FROM audit_log WHERE entity_type = 'customer_import' AND entity_id = 'crm'")
          .Get<std::string>()
          .value_or("null"));
  EXPECT_EQ(chunk, (nlohmann::json{{"source", "crm"}, {"rows", 4}, {"counts", first->Counts}, {"job_id", "job-1"}}));
  const Strings customers = fx.customers();

  const int64_t audits = fx.count("SELECT COUNT(*) FROM audit_log");
  // Sent without a job id, which plays no part in recognising a repeated row.
  auto second = fx.apply(rows, "crm");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->Rows, std::vector<RowResult>(4, out("unchanged")));
  EXPECT_EQ(second->Counts, (std::map<std::string, int64_t>{{"unchanged", 4}}));
  // Covers the per-customer rows and the chunk row, as the count has no filter.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM audit_log"), audits) << "no row of either kind";
  EXPECT_EQ(fx.customers(), customers);
}

TEST(CustomerImportApply, AFailedChunkLeavesNothingAndBadRequestsWriteNothing) {
  ApplyFixture fx;
  // Fails the second row's insert after the first row has already written its customer, link and
  // audit row, so there is something to roll back.
  fx.exec("CREATE TRIGGER boom BEFORE INSERT ON customers WHEN NEW.name = 'Boom' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto failed = fx.apply({row("Ann", "ann@example.com"), row("Boom")});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("customer create: "), std::string::npos) << failed.error();
  EXPECT_EQ(fx.customers(), Strings{});
  EXPECT_EQ(fx.links(), Strings{});
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM audit_log"), 0);
  // The salt is read before any row, through the same transaction, so it must vanish with the
  // rest.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM customer_import_salt"), 0) << "not even the first salt";

  // Each refusal sits just past a limit. The blank source has one row and a non-empty text, so it
  // is refused only because trimming empties it.
  const struct {
    std::string what, source;
    size_t rows;
    std::string error;
  } refusals[] = {
      {"201 rows", "crm", 201, "customer import: at most 200 rows a chunk"},
      {"a blank source", " \t", 1, "customer import: a source of at most 100 characters is required"},
      {"101 characters of source", std::string(100, 'x') + "é", 1,
       "customer import: a source of at most 100 characters is required"},
  };
  for (const auto& r : refusals) {
    auto got = fx.apply(std::vector<Row>(r.rows, row("Ann")), r.source);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().message(), r.error) << r.what;
  }
  // The "é" takes two bytes, so this source is 100 characters but 101 bytes; a limit counted in
  // bytes would refuse it.
  EXPECT_TRUE(fx.apply({row("Ann")}, std::string(99, 'x') + "é")) << "100 characters of source";

  // An empty chunk with a valid source succeeds and returns before a transaction is begun.
  auto empty = fx.apply({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Rows.empty() && empty->Counts.empty());
}

TEST(CustomerImportApply, ACallersTransactionCarriesTheWholeChunk) {
  ApplyFixture fx;
  {
    auto tx = fx.fx_->db().Begin(fx.ctx_);
    ASSERT_TRUE(tx);
    auto got = Apply(fx.ctx_, *tx, "system", {.Source = "crm", .Rows = {row("Ann", "ann@example.com")}});
    ASSERT_TRUE(got) << got.error();
    // Apply has already reported success here, so this shows that its own commit leaves the outer
    // transaction open for the caller to undo.
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(fx.customers(), Strings{});
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM audit_log"), 0) << "the audit rows roll back with the chunk";
}

TEST(CustomerImportApply, WireForms) {
  // The assignment converts through from_json. Keys left out of the row, such as "email", take
  // their defaults.
  Request req = nlohmann::json::parse(
      R"({"source":"shop","job_id":"j","rows":[{"row":7,"name":"Ann","force_fields":["email"]}]})");
  ASSERT_EQ(req.Rows.size(), 1u);
  EXPECT_EQ(req.Rows[0].RowNo, 7);
  EXPECT_EQ(req.Rows[0].ForceFields, Strings{"email"});
  Result r{{{7, "invalid", {"email"}}, {8, "created", {}}}, {{"created", 1}, {"invalid", 1}}};
  // nlohmann::json keeps object keys in alphabetical order, so "counts" precedes "rows" whatever
  // the order in to_json. The created row has no fields and therefore no "fields" key.
  EXPECT_EQ(nlohmann::json(r).dump(),
            R"({"counts":{"created":1,"invalid":1},"rows":[{"fields":["email"],"outcome":"invalid","row":7},)"
            R"({"outcome":"created","row":8}]})");
}

}  // namespace
}  // namespace cv::customerimport
