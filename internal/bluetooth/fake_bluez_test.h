#pragma once
// A bus daemon of the test's own (its own configuration, its socket in a
// temporary folder) and a small fake of the system's Bluetooth service on it:
// the object manager, adapters, devices and the agent manager, with scripted
// failures and pairings that call the client's agent back. Every call it
// receives is recorded as a line ("StartDiscovery /org/bluez/hci0").

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::bluetooth::testing {

class PrivateBus {
 public:
  // Starts dbus-daemon and waits until it says its address; address() is ""
  // when it did not start.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  // Stops the daemon (it reads and answers nothing) or lets it go on.
  void Freeze(bool frozen);

 private:
  std::string dir_, address_;
  pid_t pid_ = -1;
};

struct FakeAdapter {
  std::string path;  // "/org/bluez/hci0"
  bool powered = true;
};

struct FakeDevice {
  std::string path;                    // "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"
  std::optional<std::string> address;  // nullopt: no "Address" property at all
  std::string alias, name, icon;
  bool paired = false, trusted = false, connected = false;
  std::string adapter;  // the "Adapter" property; "" for none
  // What "Pair" does: "" pairs; "error:<name>" fails with that name;
  // "confirm" asks the agent to confirm this device and pairs when it
  // agrees; "confirm-other:<path>" asks it to confirm another device first;
  // "pin" asks the agent for a PIN; "hang" never answers.
  std::string pair = "";
};

class FakeBluez {
 public:
  FakeBluez(const std::string& bus_address, std::vector<FakeAdapter> adapters, std::vector<FakeDevice> devices);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // The next call of member ("StartDiscovery", "Set", "RegisterAgent", ...) fails with the error name.
  void FailNext(std::string member, std::string error_name);
  std::vector<std::string> Calls() const;
  // Waits (up to the hang limit) until a call line starting with prefix arrived.
  bool WaitForCall(std::string_view prefix) const;
  bool Powered(std::string_view adapter_path) const;
  bool Trusted(std::string_view device_path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cv::bluetooth::testing
