/*
 * Feeds small CSV texts held in memory to ParseVoucherBalances and compares the items and issues
 * it returns, or the start of the error it fails with. One table holds files that parse, the other
 * files that must fail as a whole. Expected row numbers count records, with the header as 1.
 */
#include "catimport/importparse/voucher_balances.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace cv::importparse {

// GoogleTest finds these printers by argument-dependent lookup, so they stand in the namespace of
// the printed types and not in the unnamed one below.
void PrintTo(const VoucherBalanceItem& i, std::ostream* os) {
  *os << i.RowNum << ":" << Quote(i.Code) << "=" << i.BalanceMinor << "/" << Quote(i.HolderLabel);
}
void PrintTo(const VoucherBalanceRowIssue& i, std::ostream* os) { *os << i.RowNum << ":" << Quote(i.Code) << ":" << i.Reason; }

namespace {

using Items = std::vector<VoucherBalanceItem>;
using Issues = std::vector<VoucherBalanceRowIssue>;

// With the default of two decimals, a balance of 12.50 is expected as 1250.
Result<VoucherBalances> parseVouchers(std::string_view file, int decimals = 2) {
  upload::MemoryUpload in(file);
  return ParseVoucherBalances(in, decimals);
}

// The cases also fix the order of the checks: GV-3 is both void and single-purpose and is expected
// as single_purpose, since the purpose is looked at before the status. Items and issues are
// compared as whole lists, so their order counts: in the case of the repeated code D, the bad row
// 4 comes before the duplicates of rows 2, 5 and 7.
TEST(VoucherBalanceFile, RowsBecomeVouchersOrIssuesInFileOrder) {
  struct Case {
    std::string what, file;
    Items items;
    Issues issues;
  } cases[] = {
      {"the voucher screens' own export imports as it is",
       "code,balance,label,original_amount,status,purpose,created_at\n"
       "GV-1,12.50,Ann,20.00,active,multi_purpose,2026-01-01\n"
       "GV-2,5,,5,redeemed,multi_purpose,2026-01-02\n"
       "GV-3,5,,5,void,Single-Purpose,2026-01-02\n",
       {{2, "GV-1", 1250, "Ann"}},
       {{3, "GV-2", "not_active"}, {4, "GV-3", "single_purpose"}}},
      {"a byte-order mark, spaced and capitalised names; a short row reads empty cells",
       "\xEF\xBB\xBF" "Code, Amount, Customer\r\nA1, 3.00 , '=Bob\r\n\r\nA2\n",
       {{2, "A1", 300, "=Bob"}},
       {{3, "A2", "bad_balance"}}},
      {"the leftmost of two code columns; no balance column makes every balance bad",
       "id,code\nX,Y\n",
       {},
       {{2, "X", "bad_balance"}}},
      {"balances: zero, negative, empty, rounded to the currency",
       "code,balance\nz,0\nn,-1\ne,\nr,1.006\ns,single\n",
       {{5, "r", 101}},
       {{2, "z", "non_positive_balance"}, {3, "n", "bad_balance"}, {4, "e", "bad_balance"}, {6, "s", "bad_balance"}}},
      {"an empty code; an apostrophe defuses only what a formula would start with",
       "code,balance\n ,1\n',2\n'-7,3\n",
       {{3, "'", 200, ""}, {4, "-7", 300, ""}},
       {{2, "", "missing_code"}}},
      {"a code on three valid rows imports none of them; case tells codes apart; a bad row is no occurrence",
       "code,balance\nD,1\nd,2\nD,x\nD,3\nE,1\nD,4\n",
       {{3, "d", 200, ""}, {6, "E", 100, ""}},
       {{4, "D", "bad_balance"}, {2, "D", "duplicate_code_in_file"}, {5, "D", "duplicate_code_in_file"},
        {7, "D", "duplicate_code_in_file"}}},
      {"other statuses are still active", "code,balance,status\nQ,1,expired\n", {{2, "Q", 100, ""}}, {}},
      {"only a header", "code,balance\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parseVouchers(c.file);
    // An assertion and not an expectation, because the lines below read the value of got.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Items, c.items);
    EXPECT_EQ(got->Issues, c.issues);
  }
  // A currency without decimals takes the number as it stands, so 1234 is 1234 minor units.
  auto yen = parseVouchers("code,balance\nY,1234\n", 0);
  ASSERT_TRUE(yen);
  EXPECT_EQ(yen->Items, (Items{{2, "Y", 1234, ""}}));
}

// One bad record discards the rows before it as well: in the case of the byte-order mark in the
// middle, row 2 is valid and still nothing is returned.
TEST(VoucherBalanceFile, UnreadableFilesFailWhole) {
  struct Case {
    std::string what, file, error;
  } cases[] = {
      {"empty", "", "read header: EOF"},
      {"semicolons make one header cell", "code;balance\nA;1\n", ErrNoVoucherCodeColumn.message()},
      {"a bare quote", "code,balance\nA\"1,2\n", "row 2: parse error on line 2, column 2: bare \" in non-quoted field"},
      {"an unpaired quote", "code,balance\n\"A1,2\n", "row 2: "},
      {"a byte-order mark in the middle", "code,balance\nA,1\n\xEF\xBB\xBF" "B,2\n", "row 3: "},
      {"a byte no code page of UTF-8 has", "code,balance,label\nA,1,Caf\xE9\n", "row 2: "},
  };
  for (const auto& c : cases) {
    auto got = parseVouchers(c.file);
    ASSERT_FALSE(got) << c.what;
    // Compares only the start, so a case that gives just "row 2: " fixes the row and leaves the
    // wording of the reason open.
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.what << ": " << got.error().message();
  }
  // Tests the identity of the error, which a caller can check with Is, where the table compares
  // its text.
  EXPECT_TRUE(Is(parseVouchers("label,balance\nx,1\n").error(), ErrNoVoucherCodeColumn));
}

}  // namespace
}  // namespace cv::importparse
