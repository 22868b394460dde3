/*
 * Tests how slip text is normalized, cleaned and dated. One table feeds both the strict
 * normalizer, which can refuse, and the lenient one, which applies the same cleaning without
 * limits. The remaining tests cover blank inner lines, the refusal message and the issue date
 * line, the last two against the program's catalogues.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/pages/papers/receipt_fixture_test.h"
#include "internal/pages/papers/voucher_slip_text.h"

namespace cv::pages::papers {
namespace {

TEST(VoucherSlipText, NormalizeTable) {
  const std::string forty(40, 'x');
  // This comes to 160 characters but 240 bytes (80 + 80 × 2), so a limit that counted bytes would
  // refuse it.
  std::string wide(80, 'x');
  for (int i = 0; i < 80; ++i) wide += "ş";  // two bytes, one character
  // Four times 40 characters plus three line feeds is 163 bytes. The case expects acceptance, so
  // line breaks stay outside the 160 character count.
  const std::string four = forty + "\n" + forty + "\n" + forty + "\n" + forty;
  struct {
    const char* name;
    std::string in;
    std::optional<std::string> want;  // none: refused
  } cases[] = {
      {"five short lines are too many", "a\nb\nc\nd\ne", std::nullopt},
      {"one line of 161 characters", std::string(161, 'y'), std::nullopt},
      {"160 characters counted as characters, not bytes", wide, wide},
      {"four lines of forty", four, four},
      {"blank edges do not count", "\n \n a\nb\nc\nd \n\t\n", "a\nb\nc\nd"},
      {"blank lines between do count", "a\n\nb\n\nc", std::nullopt},
      {"windows line ends and tabs", "Valid\tone year\r\nThanks\rBye", "Valid one year\nThanks\nBye"},
      {"unicode line and paragraph separators", "a\u2028b\u2029c", "a\nb\nc"},
      {"bidi overrides and controls vanish", "\u202Eevil\u202C\x01 te\x7Fxt\u0085", "evil text"},
      {"invalid bytes are dropped", "ok\xff\xfe!", "ok!"},
      {"empty stays empty", "", ""},
      {"only blanks is empty", " \r\n\t ", ""},
  };
  for (const auto& c : cases) {
    auto got = normalizeVoucherSlipText(c.in);
    // An assert, because the branches below dereference both optionals and rely on them agreeing.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message(), "voucher slip text over the line or character limit") << c.name;
      // Comparing sizes is enough here: the refused inputs hold nothing that cleaning would
      // remove, so an equal length means nothing was cut.
      EXPECT_EQ(lenientVoucherSlipText(c.in).size(), c.in.size()) << c.name << ": kept whole without limits";
    } else {
      EXPECT_EQ(*got, *c.want) << c.name;
      EXPECT_EQ(lenientVoucherSlipText(c.in), *c.want) << c.name;
    }
  }
}

TEST(VoucherSlipText, CleanKeepsInnerBlankLines) {
  // Three line feeds between the words make two empty lines, which stay, while the blank lines at
  // both ends go.
  EXPECT_EQ(cleanVoucherSlipText("\n\nTop\n\n\nBottom\n\n"),
            (std::vector<std::string>{"Top", "", "", "Bottom"}));
}

// With the program's catalogues.
class SlipTexts : public testing::ReceiptTest {};

TEST_F(SlipTexts, TooLongMessageNamesTheLimits) {
  EXPECT_EQ(voucherSlipTextTooLongMsg("en"),
            "Not saved: the gift voucher slip text can be at most 4 lines and 160 characters. Shorten it and save "
            "again.");
  EXPECT_NE(voucherSlipTextTooLongMsg("tr").find("Kaydedilmedi"), std::string::npos);
}

TEST_F(SlipTexts, DateLine) {
  struct {
    const char* name;
    const char* stored;
    // Seconds east of UTC: 23:30 on 14 March plus 3600 is 00:30 on the 15th, so the printed day
    // moves.
    int offset;
    std::string want;
  } cases[] = {
      {"RFC 3339 in the zone", "2026-03-14T23:30:00Z", 3600, "Issued 15/03/2026"},
      {"zone-less time read as UTC", "2026-03-14 23:30:00", 0, "Issued 14/03/2026"},
      {"unreadable", "yesterday", 0, ""},
      {"empty", "", 0, ""},
      {"zero time", "0001-01-01T00:00:00Z", 0, ""},
      {"the epoch", "1970-01-01T00:00:00Z", 0, ""},
  };
  // An unreadable, empty, zero or epoch time gives an empty line, not a wrong date or an error.
  for (const auto& c : cases) {
    EXPECT_EQ(slipDateLineIn("en-GB", "receipt.vouchers.issued_on", c.stored, c.offset), c.want) << c.name;
  }
}

}  // namespace
}  // namespace cv::pages::papers
