/*
 * Runs tables of inputs through the tax number check and the wizard's form parser and compares
 * verdicts and refusal keys. The forms are built in memory, so no database or server takes part.
 */
#include "internal/pages/signing/tse_identity.h"

#include <gtest/gtest.h>

#include "platform/http/values.h"

namespace cv::pages::signing {
namespace {

TEST(TSEIdentity, GermanTaxNumbers) {
  // The rows sit on both sides of the limits: 8, 9 and 10 digits after "DE", and 9, 10, 13 and 14
  // digits for a tax number.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"DE123456789", true},      {" de 123 456 789 ", true}, {"DE12345678", false},   {"DE1234567890", false},
      {"DE12345678X", false},     {"12/345/67890", true},     {"123.456.7890", true},  {"1234567890123", true},
      {"12345678901234", false},  {"123456789", false},       {"12/345/6789A", false}, {"", false},
      {"   ", false},             {"12_345_67890", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validGermanTaxNumber(c.text), c.valid) << c.text;
}

TEST(TSEIdentity, TheWizardsFourFields) {
  // One byte over the limit of 200.
  const std::string long_text(201, 'a');
  struct Case {
    std::string what, country, legal, owner, tax, address, key;
  } cases[] = {
      {"all four", "DE", " Eckladen GmbH ", "Eva Eck", "12/345/67890", "Hauptstr. 1", ""},
      {"none: the device waits", "de", "", "", "", "", ""},
      {"another country reads nothing", "AT", "x", "", "", "", ""},
      {"three of four", "DE", "Eckladen GmbH", "Eva Eck", "12/345/67890", "", "setup.error.tse_identity_incomplete"},
      {"only the tax number", "DE", "", "", "12/345/67890", "", "setup.error.tse_identity_incomplete"},
      {"too long beats a wrong number", "DE", "Eckladen GmbH", "Eva Eck", "123", long_text,
       "setup.error.tse_identity_too_long"},
      {"a wrong number", "DE", "Eckladen GmbH", "Eva Eck", "123", "Hauptstr. 1", "setup.error.tse_tax_number"},
  };
  for (const auto& c : cases) {
    http::Values form;
    form.Set("tse_legal_name", c.legal);
    form.Set("tse_owner_name", c.owner);
    form.Set("tse_tax_number", c.tax);
    form.Set("tse_address", c.address);
    auto got = parseTSEIdentityForm(c.country, form);
    EXPECT_EQ(got.key, c.key) << c.what;
    // For AT the parser returns before it reads a field, so the owner is not compared there.
    if (c.country != "AT") {
      EXPECT_EQ(got.identity.OwnerName, c.owner) << c.what << ": read back for the form";
    }
  }
  http::Values form;
  form.Set("tse_legal_name", " Eckladen GmbH ");
  // The country is trimmed and matched without regard to case, so " de " still counts as Germany.
  EXPECT_EQ(parseTSEIdentityForm(" de ", form).identity.LegalName, "Eckladen GmbH");
  EXPECT_TRUE(parseTSEIdentityForm("FR", form).identity.empty());
}

}  // namespace
}  // namespace cv::pages::signing
