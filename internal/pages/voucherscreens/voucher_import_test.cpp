// The voucher balance import on the real server.
#include "internal/pages/voucherscreens/voucher_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>


#include "internal/base/html_escape.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"
#include "internal/vouchers/voucher_repo.h"
#include "tests/support/log_capture.h"

namespace cv::pages::voucherscreens {
namespace {

// A status as the screen writes it, escaped.
std::string importText(std::string_view key) { return EscapeHTML(l10n::T("en", key).str()); }

// Runs the import routes on a served router over a fresh fixture database. One voucher, OLD-1, is
// already on the till, so a count of 1 in vouchers means that the import wrote nothing.
class VoucherImportTest : public testing::PagesTest {
 protected:
  // The base SetUp comes first because it provides fx_, which the settings store and the seeded
  // voucher need. The route is registered before Serve, so the running server knows it from its
  // first request.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    l10n::InitCurrency("EUR");
    // OLD-1 holds 300 of its original 700. An import that overwrote the row would change one of
    // the two numbers, and the listing from Vouchers() would show it.
    vouchers::Voucher held{.ID = "OLD-1", .OriginalAmountMinor = 700, .BalanceMinor = 300, .Currency = "EUR",
                           .VoucherType = "multi_purpose", .Purpose = "multi_purpose", .Status = "active",
                           .CreatedAt = "2026-03-14T10:00:00Z"};
    ASSERT_TRUE(vouchers::VoucherRepo().CreateVoucher(ctx_, fx_->db(), held));
    registerVoucherImport(router_, deps_);
    Serve();
  }
  void TearDown() override {
    PagesTest::TearDown();
    // The active currency belongs to the process and not to the fixture, so EUR would otherwise
    // carry over into tests that run later.
    l10n::InitCurrency("GBP");
  }
  // A multipart post of the fields and, when not empty, the file.
  http::testing::CurlResult Post(const testing::Fields& fields, const std::string& file, const std::string& token = "",
                                 const std::string& type = "") {
    // The multipart body is built by hand: one part for each field, then the file part, then the
    // closing boundary. The same constant goes into the Content-Type header, because the server
    // splits the body by the boundary named there.
    static constexpr std::string_view kB = "cvvoucherb0undary";
    std::string body;
    for (const auto& [k, v] : fields) {
      body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", kB, k, v);
    }
    // An empty file leaves the part out altogether, so this helper cannot send a file part with no
    // content. A confirmation relies on that: it posts its hidden fields alone.
    if (!file.empty()) {
      body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"balances.csv\"\r\n"
                          "Content-Type: text/csv\r\n\r\n{}\r\n",
                          kB, file);
    }
    body += fmt::format("--{}--\r\n", kB);
    // An empty token means the manager. A given type replaces the whole header line, name
    // included, and the body stays multipart whatever the header says.
    return client_.Do("POST", URL("/api/vouchers/import"), body,
                      {Cookie(token.empty() ? manager_token_ : token), "Origin: " + Origin(),
                       type.empty() ? fmt::format("Content-Type: multipart/form-data; boundary={}", kB) : type});
  }
  // The confirmation form's hidden fields, as the browser sends them back.
  static testing::Fields Confirmation(const std::string& preview) {
    // The fields come back in the order commit, file_b64, file_sha256, and RefusalsWriteNothing
    // picks them by index. A name that is not in the page is skipped, so callers check for a size
    // of 3 before they rely on the result.
    testing::Fields out;
    for (const char* name : {"commit", "file_b64", "file_sha256"}) {
      const std::string at = fmt::format("name=\"{}\" value=\"", name);
      const size_t from = preview.find(at);
      if (from == std::string::npos) continue;
      const size_t start = from + at.size();
      out.emplace_back(name, preview.substr(start, preview.find('"', start) - start));
    }
    return out;
  }
  // A query that fails or yields no value gives -1, which no expected count equals, so a broken
  // query cannot pass as a count of 0.
  int64_t Int(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  std::string Vouchers() {
    std::string out;
    // Each voucher becomes one line with its transactions in brackets as type:amount:sale.
    // group_concat over no rows is NULL, which is why tx is optional and a voucher without
    // transactions prints as []. The order by id keeps the text comparable.
    auto rows = fx_->db().Query(ctx_,
                                "SELECT v.id, v.balance, v.original_amount, v.currency, v.voucher_type, v.purpose, "
                                "v.status, COALESCE(v.holder_label, '-'), COALESCE(v.issued_sale_id, '-'), "
                                "(SELECT group_concat(t.type || ':' || t.amount || ':' || COALESCE(t.sale_id, '-')) "
                                "FROM voucher_transactions t WHERE t.voucher_id = v.id) FROM vouchers v ORDER BY v.id");
    while (rows && rows->Next()) {
      std::string id, cur, type, purpose, status, holder, sale;
      std::optional<std::string> tx;
      int64_t balance = 0, original = 0;
      // A row it cannot read leaves the value as set, which the check after it catches.
      (void)rows->Scan(id, balance, original, cur, type, purpose, status, holder, sale, tx);
      out += fmt::format("{} {}/{} {} {}/{} {} {} {} [{}]\n", id, balance, original, cur, type, purpose, status, holder,
                         sale, tx.value_or(""));
    }
    return out;
  }
};

// Ten rows, of which two can be imported: 12.50 and 5 make 1250 + 500 = 1750 minor units. The
// other eight are refused, and both DUP rows count, since neither of two differing balances can be
// taken as the right one. Empty status and purpose cells are accepted, as GV-10 shows.
const std::string kFile =
    "code,balance,label,status,purpose\n"
    "GV-10,12.50,Ann,,\n"
    "GV-11,5,,active,multi_purpose\n"
    "OLD-1,9,,,\n"
    ",3,,,\n"
    "SP-1,4,,,single_purpose\n"
    "VD-1,4,,void,\n"
    "BAD-1,ten,,,\n"
    "ZERO,0,,,\n"
    "DUP,1,,,\n"
    "DUP,2,,,\n";

// Follows one file through preview, confirmation and a repeated confirmation, then previews a file
// whose codes are all known by then.
TEST_F(VoucherImportTest, PreviewThenConfirmWritesTheVouchersOnceWithTheirReasons) {
  auto preview = Post({{"commit", "0"}}, kFile);
  ASSERT_EQ(preview.status, 200) << preview.body;
  const std::string shown = testing::ShownText(preview.body);
  EXPECT_NE(shown.find(l10n::Tf("en", "vouchers_import.preview_summary", 2, l10n::FormatMoneyDisplay(1750, "en"))),
            std::string::npos)
      << shown;
  // The order is part of the check. OLD-1 is the third row of the file but comes last here, after
  // the rows refused for what the file itself says. The row without a code is shown with a dash in
  // place of the code.
  EXPECT_TRUE(testing::AppearInOrder(
      shown, {l10n::Tf("en", "vouchers_import.rejected_summary", 8), "— " + importText("vouchers_import.status.missing_code"),
              "SP-1 " + importText("vouchers_import.status.single_purpose"),
              "VD-1 " + importText("vouchers_import.status.not_active"),
              "BAD-1 " + importText("vouchers_import.status.bad_balance"),
              "ZERO " + importText("vouchers_import.status.non_positive_balance"),
              "DUP " + importText("vouchers_import.status.duplicate_code_in_file"), "DUP ",
              "OLD-1 " + importText("vouchers_import.status.code_exists")}))
      << shown;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vouchers"), 1) << "a preview writes nothing";
  const testing::Fields confirm = Confirmation(preview.body);
  ASSERT_EQ(confirm.size(), 3u) << preview.body;

  // No file goes with this post, so the vouchers can only come from the base64 copy in the
  // confirmation fields.
  auto done = Post(confirm, "");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Header("HX-Trigger"), "vouchers-imported");
  EXPECT_NE(done.body.find("pos-notice success"), std::string::npos);
  EXPECT_NE(testing::ShownText(done.body)
                .find(l10n::Tf("en", "vouchers_import.result_summary", 2, l10n::FormatMoneyDisplay(1750, "en"))),
            std::string::npos);
  // An imported balance is also the original amount, and it gets one issue transaction without a
  // sale. GV-10 takes the label Ann, GV-11 has none, and both get multi_purpose whether or not the
  // file names it.
  EXPECT_EQ(Vouchers(),
            "GV-10 1250/1250 EUR multi_purpose/multi_purpose active Ann - [issue:1250:-]\n"
            "GV-11 500/500 EUR multi_purpose/multi_purpose active - - [issue:500:-]\n"
            "OLD-1 300/700 EUR multi_purpose/multi_purpose active - - []\n")
      << "the code on the till is never overwritten; no sale is recorded";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sales"), 0);
  const auto audit = AuditRows("import");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].EntityType + "/" + audit[0].EntityID + " " + audit[0].ActorID, "voucher/- " + manager_);
  // The audit row carries counts and the total only, and its entity id is a dash because one row
  // stands for the whole import.
  EXPECT_EQ(nlohmann::json::parse(audit[0].DataJSON),
            (nlohmann::json{{"rows", 2}, {"total_minor", 1750}, {"rejected", 8}}));

  // The very same confirmation is sent again. Its bytes and hash still match, so the request is
  // answered with 200, but GV-10 and GV-11 now exist and are listed as refused.
  auto again = Post(confirm, "");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.Header("HX-Trigger"), "") << "nothing was created";
  EXPECT_NE(again.body.find("pos-notice error"), std::string::npos);
  EXPECT_NE(again.body.find(R"(<td dir="ltr">GV-10</td><td>)" + importText("vouchers_import.status.code_exists")),
            std::string::npos)
      << again.body;
  // Still the two issue rows of the first confirmation. A third would mean that the repeat had
  // booked a balance twice.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM voucher_transactions"), 2);

  // With no row left to import, the preview offers no confirmation form.
  auto all_known = Post({{"commit", "0"}}, "code,balance\nGV-10,1\nOLD-1,2\n");
  EXPECT_NE(all_known.body.find(importText("vouchers_import.no_valid_rows")), std::string::npos);
  EXPECT_EQ(all_known.body.find("vouchers-import-confirm-form"), std::string::npos);
}

// A confirmation the full disk cannot take is refused 507 with the storage
// text instead of "Something went wrong", and no voucher of the file is made.
TEST_F(VoucherImportTest, AFullDiskIsNamedAsTheStorageFailing) {
  // The preview is taken while there is still room, so the refusal below belongs to the
  // confirmation.
  const testing::Fields confirm = Confirmation(Post({{"commit", "0"}}, kFile).body);
  ASSERT_EQ(confirm.size(), 3u);
  FillTheDiskFor("vouchers");
  EXPECT_TRUE(RefusedForTheDisk(Post(confirm, ""), false));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vouchers"), 1);
  EXPECT_TRUE(AuditRows("import").empty());
}

// The codes are checked again at confirmation and not only in the preview. The file gives GV-21 a
// balance of 2000 and the sale gives it 2500, so the final balance tells which of them won.
TEST_F(VoucherImportTest, AConfirmAfterASaleIssuedTheSameCodeKeepsTheSalesVoucher) {
  auto preview = Post({{"commit", "0"}}, "code,balance\nGV-20,10\nGV-21,20\n");
  ASSERT_EQ(preview.status, 200);
  // Between the preview and its confirmation a sale issues a voucher of that code.
  vouchers::Voucher sold{.ID = "GV-21", .OriginalAmountMinor = 2500, .BalanceMinor = 2500, .Currency = "EUR",
                         .VoucherType = "multi_purpose", .Purpose = "multi_purpose", .Status = "active",
                         .CreatedAt = "2026-03-14T11:00:00Z"};
  ASSERT_TRUE(vouchers::VoucherRepo().CreateVoucher(ctx_, fx_->db(), sold));
  auto done = Post(Confirmation(preview.body), "");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find(R"(<td dir="ltr">GV-21</td>)"), std::string::npos);
  // Only GV-20 is left to create: one voucher of 1000, though the preview had accepted two rows.
  EXPECT_NE(testing::ShownText(done.body)
                .find(l10n::Tf("en", "vouchers_import.result_summary", 1, l10n::FormatMoneyDisplay(1000, "en"))),
            std::string::npos);
  EXPECT_EQ(Int("SELECT balance FROM vouchers WHERE id = 'GV-21'"), 2500);
  // The voucher was seeded without a transaction, so any row here would be an opening balance that
  // the import booked on the sale's voucher.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = 'GV-21'"), 0);
}

// Sends requests that must be refused, each with its own status and text, and then checks once
// that none of them left a voucher or an audit row behind.
TEST_F(VoucherImportTest, RefusalsWriteNothing) {
  auto preview = Post({{"commit", "0"}}, "code,balance\nGV-30,10\n");
  testing::Fields confirm = Confirmation(preview.body);
  ASSERT_EQ(confirm.size(), 3u);
  // Index 1 is the base64 copy and index 2 its hash. The tampered copy is valid base64 of a valid
  // CSV, so only the comparison with the hash can refuse it.
  testing::Fields tampered = confirm, not_b64 = confirm, unhashed = {confirm[0], confirm[1]};
  tampered[1].second = "Y29kZSxiYWxhbmNlCkdWLTMwLDk5OTk5Cg==";  // code,balance / GV-30,99999
  not_b64[1].second = "not base64!";
  const std::string big(393217, 'x');
  // The file is 13 + 307200 + 3 = 307216 bytes long and passes as an upload. Its base64 copy has 4
  // × 102406 = 409624 characters, more than the 393217 bytes that are refused above as a file.
  const std::string just_fits = "code,balance\n" + std::string(300 * 1024, 'z') + ",1\n";
  // Each request is a lambda, so it is sent inside the loop under its own trace. The last case
  // sends a lone newline because Post would drop an empty file and repeat the case without one.
  // Semicolons make the header a single column, hence the missing code column.
  struct Case {
    std::string what;
    std::function<http::testing::CurlResult()> send;
    long status;
    std::string key;
  } cases[] = {
      {"a cashier", [&] { return Post({{"commit", "0"}}, "code,balance\nA,1\n", cashier_token_); }, 403,
       "common.error.manager_or_admin_required"},
      {"a URL-encoded post", [&] { return Post({}, "", "", "Content-Type: application/x-www-form-urlencoded"); }, 400,
       "vouchers_import.error.invalid_upload"},
      {"no file", [&] { return Post({{"commit", "0"}}, ""); }, 400, "vouchers_import.error.file_required"},
      {"393217 bytes of file", [&] { return Post({{"commit", "0"}}, big); }, 400, "vouchers_import.error.invalid_upload"},
      {"a file whose copy does not fit the confirmation",
       [&] {
         auto p = Post({{"commit", "0"}}, just_fits);
         EXPECT_EQ(p.status, 200);
         return Post(Confirmation(p.body), "");
       },
       400, "vouchers_import.error.invalid_upload"},
      {"a copy that is not base64", [&] { return Post(not_b64, ""); }, 400, "vouchers_import.error.invalid_upload"},
      {"a copy that is not the previewed file", [&] { return Post(tampered, ""); }, 400,
       "vouchers_import.error.invalid_upload"},
      {"a copy without its hash", [&] { return Post(unhashed, ""); }, 400, "vouchers_import.error.invalid_upload"},
      {"no code column", [&] { return Post({{"commit", "1"}}, "label,balance\nAnn,1\n"); }, 400,
       "vouchers_import.error.no_code_column"},
      {"semicolons", [&] { return Post({{"commit", "1"}}, "code;balance\nA;1\n"); }, 400,
       "vouchers_import.error.no_code_column"},
      {"a bare quote", [&] { return Post({{"commit", "1"}}, "code,balance\nA\"1,1\n"); }, 400,
       "vouchers_import.error.invalid_upload"},
      {"an empty file part", [&] { return Post({{"commit", "1"}}, "\n"); }, 400, "vouchers_import.error.invalid_upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = c.send();
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find(importText(c.key)), std::string::npos) << res.body;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vouchers"), 1);
  EXPECT_EQ(AuditRows("import").size(), 0u);

  // A confirmation may send the file itself instead of its copy.
  auto direct = Post({{"commit", "1"}}, "code,balance\nGV-31,2\n");
  EXPECT_EQ(direct.Header("HX-Trigger"), "vouchers-imported");

  // Shop-wide money is the main till's to take in.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8080"));
  // This confirmation is intact and GV-30 was never created, so the only thing left to refuse it
  // is the main till address set just before.
  auto replica = Post(confirm, "");
  EXPECT_EQ(replica.status, 409);
  EXPECT_NE(replica.body.find(importText("import.error.replica_use_primary")), std::string::npos);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vouchers WHERE id = 'GV-30'"), 0);
}

// The trigger lets OK-1 through and fails on the second voucher, with the full code in the
// database's own error text. The log therefore has to be masked in that text as well as in the
// import's own message.
TEST_F(VoucherImportTest, CodesNeverReachTheLogWhole) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "CREATE TRIGGER no_insert BEFORE INSERT ON voucher_transactions "
                                   "WHEN NEW.voucher_id = 'SECRET-CODE-4711' "
                                   "BEGIN SELECT RAISE(ABORT, 'no room for SECRET-CODE-4711 after OK-1'); END"));
  http::testing::CurlResult done;
  const std::string text = testsupport::Logged([&] { done = Post({{"commit", "1"}}, "code,balance\nOK-1,1\nSECRET-CODE-4711,5\n"); });
  EXPECT_EQ(done.status, 500);
  EXPECT_NE(done.body.find(importText("vouchers_import.error.server")), std::string::npos);
  // OK-1 was written before the failure, so its absence shows that the whole transaction was
  // rolled back.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vouchers WHERE id IN ('OK-1', 'SECRET-CODE-4711')"), 0) << "all or nothing";
  // The masked form keeps the last four characters and the length: SECRET-CODE-4711 has 16
  // characters.
  EXPECT_NE(text.find("[vouchers-import] commit: record voucher transaction …4711 (16 characters)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("SECRET-CODE"), std::string::npos) << text;
}

}  // namespace
}  // namespace cv::pages::voucherscreens
