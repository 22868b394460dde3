/*
 * Tables of format lists and the expected verdicts; a failure prints the list concerned.
 */
#include "internal/discovery/pdl.h"

#include <gtest/gtest.h>

namespace cv::discovery {
namespace {

TEST(PDL, AnnouncedFormats) {
  struct Case {
    std::string pdl;
    bool non_escpos;
    bool raw;
  };
  // The two verdicts are not opposites: both are false for an empty list and for one that mixes
  // raw and page formats. "text/plain" counts as non-raw although it is no page description
  // language.
  const std::vector<Case> cases = {
      {"", false, false},
      {"   ", false, false},
      {"application/pdf,image/urf", true, false},
      {"application/postscript", true, false},
      {"text/plain", true, false},
      {"application/octet-stream", false, true},
      {" Application/Octet-Stream ", false, true},
      {"application/vnd.escpos", false, true},
      {"application/octet-stream, application/pdf", false, false},
      {"application/vnd.hp-PCL,application/octet-stream", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nonESCPOSPDL(c.pdl), c.non_escpos) << '"' << c.pdl << '"';
    EXPECT_EQ(declaresRawPrinting(c.pdl), c.raw) << '"' << c.pdl << '"';
  }
}

TEST(PDL, PageDescriptionLanguages) {
  struct Case {
    std::vector<std::string> formats;
    bool pdl;
  };
  // One page format among others is enough, and blank entries are ignored. "application/oxps" has
  // no marker of its own and matches through "xps".
  const std::vector<Case> cases = {
      {{}, false},
      {{"application/octet-stream", "text/plain"}, false},
      {{"  ", "application/octet-stream"}, false},
      {{"application/octet-stream", " Application/PDF "}, true},
      {{"image/pwg-raster"}, true},
      {{"application/vnd.cups-raster"}, true},
      {{"application/oxps"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesPageDescriptionLanguage(c.formats), c.pdl) << ::testing::PrintToString(c.formats);
  }
}

}  // namespace
}  // namespace cv::discovery
