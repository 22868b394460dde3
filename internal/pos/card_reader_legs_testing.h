#pragma once
// Test support for card readers: a readers store a test scripts, and the
// readers of four payment methods (one cloud reader for "card"; two
// eligible, one ineligible and one mispaired for "multi"; a device's own
// tap-to-pay for "tap"; "plain", whose plug-in drives no readers) with the
// plug-ins that own them. For tests only.

#include <map>
#include <string>
#include <vector>

#include "internal/payments/payments_testing.h"
#include "internal/pos/card_reader_legs.h"

namespace cv::pos::postest {

class ScriptedReaders : public CardReaderStore {
 public:
  std::map<std::string, std::vector<CardReader>> by_method;
  mutable std::vector<std::string> touched;
  Result<std::vector<CardReader>> ListByMethod(const Context&, std::string_view method) const override {
    auto it = by_method.find(std::string(method));
    return it == by_method.end() ? std::vector<CardReader>{} : it->second;
  }
  Status TouchLastUsed(const Context&, std::string_view id) const override {
    touched.emplace_back(id);
    return Ok();
  }
};

inline CardReader TestReader(std::string id, std::string kind, std::string transport, bool unattended = false) {
  return {.ID = id, .Name = id, .PluginID = "acme-pay", .ReaderRef = "ref-" + id, .Kind = std::move(kind),
          .Transport = std::move(transport), .UnattendedDefault = unattended};
}

// The four methods' plug-ins in db and their readers in store.
inline Status InstallTestReaders(const Context& ctx, db::DB& db, ScriptedReaders& store) {
  for (std::string m : {"card", "multi", "tap"}) {
    auto st = payments::testing::InstallPaymentPlugin(ctx, db, "acme-pay", m, "payment." + m + ".requested",
                                                      {"payment." + m + ".readers"});
    if (!st) return st;
  }
  if (auto st = payments::testing::InstallPaymentPlugin(ctx, db, "plain-pay", "plain", "payment.plain.requested"); !st) {
    return st;
  }
  store.by_method["card"] = {TestReader("cloud-1", "cloud", "internet")};
  store.by_method["multi"] = {TestReader("cloud-2", "cloud", "internet"),
                              TestReader("phone-1", "phone", "internet", true), TestReader("sdk-1", "sdk", "bluetooth"),
                              TestReader("odd-1", "cloud", "usb")};
  store.by_method["tap"] = {TestReader("tap-1", "tap_to_pay", "device_own")};
  auto plain = TestReader("plain-1", "cloud", "internet");
  plain.PluginID = "plain-pay";
  store.by_method["plain"] = {plain};
  return Ok();
}

}  // namespace cv::pos::postest
