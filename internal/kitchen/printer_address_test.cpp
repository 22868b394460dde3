// Which printer addresses a station may keep: what the kitchen printer's
// transport can reach, and never a device of the data folder.

#include "internal/kitchen/printer_address.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/dbtest/fresh_db.h"
#include "internal/paths/paths.h"

namespace cv::kitchen {
namespace {

namespace fs = std::filesystem;

// The refused ports cover both bounds: 65536 has five digits, so it passes the length check and
// fails on range, while 0 fails the lower bound. The last address is built with an explicit length
// of 8, which keeps the NUL after the seven letters in the string.
TEST(ValidPrinterAddress, NetworkAddressesNeedAHostAndAnyPortInRange) {
  struct Case {
    std::string address;
    bool want;
  } cases[] = {
      {"192.168.1.60:9100", true},
      {"192.168.1.60", true},
      {"printer.local", true},
      {"kitchen-printer_2:1", true},
      {"kitchen:65535", true},
      {"[fe80::1]:9100", true},
      {"[fe80::1%eth0]:9100", true},
      {"", false},
      {" 192.168.1.60:9100", false},
      {"192.168.1.60:9100 ", false},
      {"kitchen:0", false},
      {"kitchen:65536", false},
      {"kitchen:", false},
      {":9100", false},
      {"kitchen:91a0", false},
      {"kitchen:+9100", false},
      {"kitchen:9100:1", false},
      {"fe80::1", false},
      {"[fe80::1]", false},
      {"[kitchen]:9100", false},
      {"[fe80::1%]:9100", false},
      {"-kitchen", false},
      {"kitchen/lp0", false},
      {"kit chen", false},
      {"kitchen;rm", false},
      {std::string("kitchen\0", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ValidPrinterAddress(c.address), c.want);
  }
}

TEST(ValidPrinterAddress, DevicesAreCharacterDevicesOutsideTheDataFolder) {
  dbtest::TempDir dir;
  const std::string data = dir.Join("data");
  fs::create_directories(data);
  std::ofstream(dir.Join("plain")) << "x";
  // The check uses lstat, so a link as the last part of the path is refused, while a linked folder
  // before it is followed.
  fs::create_symlink("/dev/null", dir.Join("null-link"));
  fs::create_symlink("/dev", dir.Join("dev-link"));
  // Serves as a data folder that resolves to /dev, so both sides must be compared as real paths.
  fs::create_symlink("/dev", dir.Join("data-link"));
  struct Case {
    std::string name, data_dir, address;
    bool want;
  } cases[] = {
      {"a character device", data, "/dev/null", true},
      {"reached through a linked folder", data, dir.Join("dev-link") + "/null", true},
      {"a regular file", data, dir.Join("plain"), false},
      {"a folder", data, "/dev", false},
      {"missing", data, "/dev/cv-no-such-printer", false},
      {"a link to a character device", data, dir.Join("null-link"), false},
      {"inside the data folder", "/dev", "/dev/null", false},
      {"inside the data folder through a link", "/dev", dir.Join("dev-link") + "/null", false},
      {"inside a data folder that is a link", dir.Join("data-link"), "/dev/null", false},
      {"a data folder not made yet", dir.Join("later"), "/dev/null", true},
  };
  // The data folder is shared by the whole process, so the old one is put back after the loop.
  const std::string before = paths::DataDir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paths::SetDataDir(c.data_dir);
    // EXPECT rather than ASSERT: a failed case must not leave the function before the data folder
    // is restored.
    EXPECT_EQ(ValidPrinterAddress(c.address), c.want) << c.address;
  }
  paths::SetDataDir(before);
}

}  // namespace
}  // namespace cv::kitchen
