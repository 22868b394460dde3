// The shell's command line: its own options, and the refusal of anything else.
#include "desktop/arguments.h"

#include <gtest/gtest.h>

#include <vector>

namespace cv::desktop {
namespace {

TEST(Arguments, OnlyTheShellsOwnOptionsAreTaken) {
  struct Case {
    std::vector<std::string_view> args;
    Command command;
    std::string unknown;
  };
  // The row with "--frobnicate" before "--help" pins the order of the two scans: help returns
  // before the unknown option is looked at, so unknown stays empty.
  const Case cases[] = {
      {{}, Command::kRun, ""},
      {{"--install-autostart"}, Command::kInstallAutostart, ""},
      {{"--help"}, Command::kHelp, ""},
      {{"-h"}, Command::kHelp, ""},
      {{"--frobnicate"}, Command::kRefused, "--frobnicate"},
      {{"till.example"}, Command::kRefused, "till.example"},
      {{""}, Command::kRefused, ""},
      {{"--install-autostart", "--frobnicate"}, Command::kRefused, "--frobnicate"},
      {{"--frobnicate", "--help"}, Command::kHelp, ""},
      {{"--install-autostart=yes"}, Command::kRefused, "--install-autostart=yes"},
      {{"--HELP"}, Command::kRefused, "--HELP"},
  };
  // unknown is compared for every row, so a command that is accepted must leave it empty. For the
  // empty argument it is empty as well, and only the command shows the refusal.
  for (const auto& c : cases) {
    std::string trace;
    for (auto a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    Arguments got = ReadArguments(c.args);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.unknown, c.unknown);
  }
}

}  // namespace
}  // namespace cv::desktop
