/*
 * Tests the two parsers on literal values, then whole checks against a pretend board made of files
 * in a temporary directory. The fixture writes the model, the current and a shell script in place
 * of the firmware tool; the script logs its runs, so a test can tell whether the tool was asked at
 * all.
 */
#include "internal/pihealth/pihealth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/files.h"

namespace cv::pihealth {
namespace {

// Covers a value without "0x", which is still read as hexadecimal, and texts with no number, which
// count as no finding.
TEST(PiHealth, ThrottledOutput) {
  struct Case {
    const char* out;
    bool under;
  } cases[] = {{"throttled=0x0", false},     {"throttled=0x20000", false}, {"throttled=0x50005", true},
               {"throttled=0x1\n", true},     {"throttled=0x10000", true},  {"throttled", false},
               {"throttled=0xzz", false},     {"throttled=", false},        {"  throttled=1  ", true}};
  for (const auto& c : cases) EXPECT_EQ(ThrottledUnderpowered(c.out), c.under) << c.out;
}

// The explicit lengths matter: the values contain zero bytes, where a plain C string would end.
// 0x1388 is 5000 and just enough, 0x1387 is 4999 and too little.
TEST(PiHealth, NegotiatedCurrent) {
  struct Case {
    std::string bytes;
    bool under;
  } cases[] = {{std::string("\x00\x00\x0b\xb8", 4), true},  {std::string("\x00\x00\x13\x88", 4), false},
               {std::string("\x00\x00\x00\x00", 4), false}, {std::string("\x00\x00\x13\x87", 4), true},
               {std::string("\x00\x0b", 2), false},         {std::string("\x00\x00\x00\x01\xff", 5), true}};
  for (const auto& c : cases) EXPECT_EQ(CurrentUnderpowered(c.bytes), c.under);
}

class PiBoard : public ::testing::Test {
 protected:
  // The status is one value for the whole process, so a finding would otherwise leak into the next
  // test.
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
  void Model(std::string_view text) { std::ofstream(board_.model_path, std::ios::binary) << text; }
  // A firmware tool that prints the line and exits with the status.
  void Tool(std::string_view line, int status = 0) {
    // Each run appends its first argument as one line to "calls", which Calls counts. Writing the
    // script again replaces the former one but keeps the count.
    std::ofstream(board_.vcgencmd) << "#!/bin/sh\necho \"$1\" >> " << tmp_.path() << "/calls\necho '" << line
                                   << "'\nexit " << status << "\n";
    ::chmod(board_.vcgencmd.c_str(), 0755);
  }
  void Current(std::string bytes) { std::ofstream(board_.current_path, std::ios::binary) << bytes; }
  int Calls() {
    std::ifstream in(tmp_.path() + "/calls");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

  // Must stay declared before board_, whose initialisers use its path.
  testsupport::TempDir tmp_{"pihealth"};
  Board board_{.model_path = tmp_.path() + "/model",
               .current_path = tmp_.path() + "/max_current",
               .vcgencmd = tmp_.path() + "/vcgencmd"};
  Context ctx_;
};

TEST_F(PiBoard, OnlyARaspberryPiIsChecked) {
  // 30 characters and the closing zero byte, which PiModel has to strip.
  Model(std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31));
  EXPECT_EQ(PiModel(board_), "Raspberry Pi 5 Model B Rev 1.0");
  Model("Raspberry Pi");
  EXPECT_EQ(PiModel(board_), "Raspberry Pi");
  Model("Rock Pi 4\n");
  EXPECT_EQ(PiModel(board_), "");
  // This output would be a finding, so a clear status and no calls show that the model is checked
  // before the tool runs.
  Tool("throttled=0x50005");
  CheckOnce(ctx_, board_);
  EXPECT_FALSE(Underpowered());
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(PiModel(Board{.model_path = tmp_.path() + "/none"}), "");
}

TEST_F(PiBoard, TheToolThenTheCurrentAndTheFindingStays) {
  Model("Raspberry Pi 4 Model B\n");
  Tool("throttled=0x0");
  Current(std::string("\x00\x00\x13\x88", 4));
  CheckOnce(ctx_, board_);
  EXPECT_FALSE(Underpowered());
  Current(std::string("\x00\x00\x0b\xb8", 4));  // 3000 mA
  CheckOnce(ctx_, board_);
  EXPECT_TRUE(Underpowered());
  // One run for each of the two checks made while the status was still clear.
  EXPECT_EQ(Calls(), 2);
  // A better supply while the till runs changes nothing, and the tool is not asked again.
  Current(std::string("\x00\x00\x13\x88", 4));
  CheckOnce(ctx_, board_);
  EXPECT_TRUE(Underpowered());
  EXPECT_EQ(Calls(), 2);
}

TEST_F(PiBoard, AFailingToolLeavesTheCurrentToDecide) {
  Model("Raspberry Pi 3 Model B\n");
  // Prints an under-voltage value but exits with 1, so RunTool discards the text.
  Tool("throttled=0x50005", 1);
  Current(std::string("\x00\x00\x00\x00", 4));
  CheckOnce(ctx_, board_);
  EXPECT_FALSE(Underpowered());  // a failed run is no finding, and 0 mA is none either
  Tool("throttled=0x10000");
  CheckOnce(ctx_, board_);
  EXPECT_TRUE(Underpowered());
}

}  // namespace
}  // namespace cv::pihealth
