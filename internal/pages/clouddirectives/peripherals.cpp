/*
 * Gathers what is known of the till's peripherals into one JSON array and works out the address
 * other tills can reach it at. Four source functions each return a list of peripheral records; a
 * source that cannot be read logs or stays silent and yields fewer records, so the others still
 * count. The lists are joined, sorted, cut and turned into objects. Free text reaches a record
 * through peripheralName, which blanks anything that looks like an address, and raw addresses are
 * reduced to a connection kind by connectionForAddress. Nothing is kept between calls.
 */
#include "internal/pages/clouddirectives/peripherals.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/bluetooth/bluetooth.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/kitchen/station_repo.h"
#include "internal/languard/ip.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/print/printer_config.h"
#include "internal/settings/store.h"
#include "internal/tilllink/lanip.h"

namespace cv::clouddirectives {

namespace {

constexpr size_t kMaxPeripherals = 32;
constexpr int32_t kMaxNameRunes = 64;

std::vector<peripheral> receiptPrinterPeripheral(const Context& ctx, const pages::Deps& deps) {
  if (!deps.Settings) return {};
  print::ConfigDeps cfg{.Settings = [&deps](const Context& c, std::string_view key) { return deps.Settings->Get(c, key); }};
  print::ConfigRead read = print::resolvePrinterConfig(ctx, cfg, false);
  if (read.err) {
    logging::L().Warnf("cloudsync: peripherals report: printer settings: {}", *read.err);
    return {};
  }
  const print::Config& c = read.config;
  // The name stays empty here because the configured address is all there is to show, and it must
  // not travel.
  if (c.Mode == "network") return {{"printer", "", "network", "unknown"}};
  if (c.Mode == "device") return {{"printer", "", connectionForAddress(c.Device), "unknown"}};
  // In this mode the address field supplies the name, still filtered by peripheralName. The
  // connection is unknown and stays empty, which drops that key from the report.
  if (c.Mode == "system") return {{"printer", peripheralName(c.Address), "", "unknown"}};
  return {};
}

std::vector<peripheral> kitchenPrinterPeripherals(const Context& ctx, const pages::Deps& deps) {
  std::vector<peripheral> out;
  std::set<std::string> seen;
  if (deps.Db) {
    auto stations = kitchen::StationRepo().ListKitchenStations(ctx, *deps.Db);
    if (!stations) {
      logging::L().Warnf("cloudsync: peripherals report: kitchen stations: {}", stations.error());
    } else {
      // Sorting comes before the duplicate check, so the first name in order stands for a shared
      // printer: with "Hot" and "Bar" on one address, "Bar" is reported whatever order the
      // database returned.
      std::stable_sort(stations->begin(), stations->end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
      for (const auto& s : *stations) {
        std::string addr(TrimSpace(s.PrinterAddress));
        // The insert must stay last in this chain. A disabled or non-printing station is skipped
        // before it can claim the address, so an enabled station on the same printer is still
        // reported.
        if (!s.Enabled || !s.PrintsTickets() || addr.empty() || !seen.insert(addr).second) continue;
        out.push_back({"kitchen_printer", peripheralName(s.Name), connectionForAddress(addr), "unknown"});
      }
    }
  }
  // Runs even when the station list could not be read. The separately configured kitchen address
  // adds a nameless entry unless a station already covered it.
  if (deps.Settings) {
    if (auto v = deps.Settings->Get(ctx, "printer.kitchen_addr"); v && *v) {
      std::string addr(TrimSpace(**v));
      if (!addr.empty() && !seen.count(addr)) out.push_back({"kitchen_printer", "", connectionForAddress(addr), "unknown"});
    }
  }
  return out;
}

// An empty opener means the system's Bluetooth service over D-Bus; tests pass their own.
std::vector<peripheral> bluetoothPeripherals(const Context& ctx, const BluetoothOpener& open) {
  auto client = open ? open() : bluetooth::NewDBusClient();
  if (!client || !*client) return {};
  // Bounds the device listing to three seconds, so that a hanging Bluetooth service cannot hold up
  // the whole report.
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
  auto devices = (*client)->ListDevices(limited);
  cancel();
  (*client)->Close().Ignore("the devices are already read");
  std::vector<peripheral> out;
  if (!devices) return out;
  for (const auto& d : *devices) {
    if (!d.Paired) continue;
    // Many barcode scanners present themselves as keyboards, so a keyboard icon counts as a
    // scanner. An icon outside these three gives "other".
    std::string kind = d.Icon == "printer" ? "printer" : (d.Icon == "scanner" || d.Icon == "input-keyboard") ? "scanner" : "other";
    out.push_back({kind, peripheralName(d.Name), "bluetooth", d.Connected ? "ok" : "offline"});
  }
  return out;
}

std::vector<peripheral> fiscalDevicePeripherals(const Context& ctx, const pages::Deps& deps) {
  if (!deps.Db) return {};
  auto ids = pluginreg::PluginEntriesRepo().PluginsProviding(ctx, *deps.Db, "fiscal.device", true);
  if (!ids || ids->empty()) return {};
  auto installed = pluginreg::PluginEntryViewsRepo().ListInstalledPlugins(ctx, *deps.Db);
  if (!installed) return {};
  std::vector<peripheral> out;
  // Each providing plugin gives one entry, even when no installed plugin matches its id; the name
  // is then empty.
  for (const auto& id : *ids) {
    std::string name;
    for (const auto& p : *installed) {
      if (p.ID == id) name = p.Name;
    }
    out.push_back({"fiscal_device", peripheralName(name), "", "unknown"});
  }
  return out;
}

}  // namespace

// Text without a leading slash counts as a network address. For a path the last segment decides
// first: "/dev/ttyUSB0" is "serial" because of "tty", despite the USB in its name, and
// "/dev/usb/lp0" is "usb" because of "lp". Only then does a "/usb/" folder count, as in
// "/dev/bus/usb/001/printer".
std::string connectionForAddress(std::string_view address) {
  std::string_view a = TrimSpace(address);
  if (a.empty()) return "";
  if (a.front() != '/') return "network";
  std::string_view leaf = a.substr(a.rfind('/') + 1);
  if (leaf.starts_with("rfcomm")) return "bluetooth";
  if (leaf.starts_with("tty")) return "serial";
  if (leaf.starts_with("lp") || leaf.starts_with("usb")) return "usb";
  return a.find("/usb/") != std::string_view::npos ? "usb" : "";
}

bool looksLikeAddress(std::string_view text) {
  // Six pairs of hex digits, with or without separators, anywhere in the text: "Scanner
  // 001a7dda7101" matches. The word boundaries keep it from matching inside a longer run of
  // digits. Being static, the pattern is compiled once.
  static const RE2 kMAC(R"((?i)\b[0-9a-f]{2}([-:_]?[0-9a-f]{2}){5}\b)");
  if (text.starts_with("/") || RE2::PartialMatch(text, kMAC)) return true;
  std::string_view host = text;
  // Without a port to split off, the whole text is tried as the host.
  if (auto hp = languard::SplitHostPort(text)) host = hp->first;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return languard::IP::Parse(host).has_value();
}

std::string peripheralName(std::string_view text) {
  std::string out;
  bool space = false;
  // U8_NEXT moves i past one code point, so at marks where its bytes begin and they can be copied
  // unchanged. Ill-formed bytes give a negative c and are dropped.
  for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    if (c < 0) continue;
    if (u_isUWhiteSpace(c)) {
      // Whitespace is only remembered and written before the next kept character, which folds runs
      // into one space and leaves none at either end. Tabs and line breaks are caught here, before
      // the control character test drops them.
      space = true;
      continue;
    }
    // The zero-width non-joiner and joiner are format characters too, but they shape scripts such
    // as Persian and joined emoji, so they stay.
    if (u_charType(c) == U_CONTROL_CHAR || (u_charType(c) == U_FORMAT_CHAR && c != 0x200C && c != 0x200D)) continue;
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(text.substr(at, i - at));
  }
  // Tested on the cleaned text, so hidden characters cannot disguise an address, and before the
  // cut, which could shorten one beyond recognition.
  if (out.empty() || looksLikeAddress(out)) return "";
  int32_t cut = 0, runes = 0;
  // Steps by whole code points, so the cut never splits a UTF-8 sequence. The trim afterwards
  // removes a space left at the end: 63 letters, a space and "b" become 63 letters.
  while (cut < static_cast<int32_t>(out.size()) && runes < kMaxNameRunes) {
    U8_FWD_1(reinterpret_cast<const uint8_t*>(out.data()), cut, static_cast<int32_t>(out.size()));
    ++runes;
  }
  out.resize(cut);
  return std::string(TrimSpace(out));
}

nlohmann::ordered_json remotePeripheralsReport(const Context& ctx, const pages::Deps& deps,
                                               const BluetoothOpener& bluetooth) {
  std::vector<peripheral> all = receiptPrinterPeripheral(ctx, deps);
  for (auto part : {kitchenPrinterPeripherals(ctx, deps), bluetoothPeripherals(ctx, bluetooth),
                    fiscalDevicePeripherals(ctx, deps)}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  std::stable_sort(all.begin(), all.end(), [](const peripheral& a, const peripheral& b) {
    return std::tie(a.kind, a.name, a.connection, a.status) < std::tie(b.kind, b.name, b.connection, b.status);
  });
  // After the sort the kinds that come last alphabetically go first, so surplus scanners are
  // dropped before printers.
  if (all.size() > kMaxPeripherals) all.resize(kMaxPeripherals);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : all) {
    nlohmann::ordered_json e = {{"kind", p.kind}, {"name", p.name}, {"status", p.status}};
    if (!p.connection.empty()) e["connection"] = p.connection;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> mainTillLANAddress(const pages::Deps& deps, const std::function<Result<std::string>()>& lan_ip) {
  if (!deps.Cfg) return std::nullopt;
  auto hp = languard::SplitHostPort(deps.Cfg->ListenAddr);
  if (!hp) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The port must be a whole decimal number from 1 to 65535: ":http", ":80a", ":0" and ":70000"
  // all give no address.
  if (hp->second.empty() || ec != std::errc() || end != hp->second.data() + hp->second.size() || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  auto ip = lan_ip ? lan_ip() : tilllink::IPv4();
  if (!ip || ip->empty()) return std::nullopt;
  // An address with colons is bracketed to keep the port apart: "fd00::5" with 8080 becomes
  // "[fd00::5]:8080".
  return (ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip) + ":" + std::to_string(port);
}

}  // namespace cv::clouddirectives
