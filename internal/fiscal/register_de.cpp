/*
 * Builds, stores and lists register entries as JSON text in plug-in storage, and reads the till
 * and location data they are shown with. Create and Decommission both write through storedJSON,
 * and List and Decommission both read back through decodeStored. List then joins the entries in
 * memory with the rows of ListRegisterLocations. The JSON exports use the wider listedJSON, so
 * they expect entries that List has filled in. The store keeps no state beyond its plug-in id; the
 * querier comes in with each call.
 */
#include "internal/fiscal/register_de.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/retired_name.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/storage_repo.h"

namespace cv::fiscal {

namespace {

using ojson = nlohmann::ordered_json;

// List passes the same prefix to the storage as its filter, so an entry saved under a key built
// another way would not be listed.
std::string storageKey(std::string_view id) { return std::string(pluginreg::kFiscalRegisterPrefix) + std::string(id); }

ojson optText(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// The stored form: exactly these members, in this order.
ojson storedJSON(const FiscalRegisterDE& e) {
  return {{"id", e.ID},
          {"register_id", e.RegisterID},
          {"eas_type", e.EasType},
          {"eas_software", e.EasSoftware},
          {"eas_serial", e.EasSerial},
          {"tse_serial", e.TSESerial},
          {"tse_certification_id", e.TSECertificationID},
          {"tse_type", e.TSEType},
          {"acquired_on", e.AcquiredOn},
          {"commissioned_on", optText(e.CommissionedOn)},
          {"decommissioned_on", optText(e.DecommissionedOn)},
          {"created_at", e.CreatedAt},
          {"updated_at", e.UpdatedAt}};
}

// Reads leniently: a missing or null member leaves the field at its default, unknown members are
// ignored, and a member of another type rejects the entry. So {} decodes to an entry with empty
// texts, while {"id": 5} fails.
Result<FiscalRegisterDE> decodeStored(std::string_view value) {
  // The false turns exceptions off: bad text yields a discarded value, which is not an object and
  // so fails the next check.
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object()) return Fail(Error("not a JSON object"));
  FiscalRegisterDE e;
  auto text = [&j](const char* k, std::string& out) -> bool {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto opt = [&j](const char* k, std::optional<std::string>& out) -> bool {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool ok = text("id", e.ID) && text("register_id", e.RegisterID) && text("eas_type", e.EasType) &&
            text("eas_software", e.EasSoftware) && text("eas_serial", e.EasSerial) &&
            text("tse_serial", e.TSESerial) && text("tse_certification_id", e.TSECertificationID) &&
            text("tse_type", e.TSEType) && text("acquired_on", e.AcquiredOn) &&
            opt("commissioned_on", e.CommissionedOn) && opt("decommissioned_on", e.DecommissionedOn) &&
            text("created_at", e.CreatedAt) && text("updated_at", e.UpdatedAt);
  if (!ok) return Fail(Error("a member has the wrong type"));
  return e;
}

std::string nowText() { return FormatRFC3339UTC(clock::Now()); }

// The output form: the stored members plus the joined ones, nineteen in all. For an entry that did
// not come from List, the name and location members are empty strings unless the caller filled
// them.
ojson listedJSON(const FiscalRegisterDE& e) {
  return {{"id", e.ID},
          {"register_id", e.RegisterID},
          {"register_name", e.RegisterName},
          {"location_id", e.LocationID},
          {"location_name", e.LocationName},
          {"location_street", e.LocationStreet},
          {"location_postcode", e.LocationPostcode},
          {"location_city", e.LocationCity},
          {"eas_type", e.EasType},
          {"eas_software", e.EasSoftware},
          {"eas_serial", e.EasSerial},
          {"tse_serial", e.TSESerial},
          {"tse_certification_id", e.TSECertificationID},
          {"tse_type", e.TSEType},
          {"acquired_on", e.AcquiredOn},
          {"commissioned_on", optText(e.CommissionedOn)},
          {"decommissioned_on", optText(e.DecommissionedOn)},
          {"created_at", e.CreatedAt},
          {"updated_at", e.UpdatedAt}};
}

}  // namespace

// The LEFT JOIN keeps a register without a location, and COALESCE turns its NULLs into empty
// strings, so an empty LocationID means "no location" to List. A location with NULL address
// columns reads the same as one with empty ones.
Result<std::vector<RegisterLocationRow>> ListRegisterLocations(const Context& ctx, db::Querier& q) {
  auto rows = q.Query(ctx,
                      "SELECT r.id, r.name, COALESCE(l.id, ''), COALESCE(l.name, ''), COALESCE(l.address_street, ''), "
                      "COALESCE(l.address_postcode, ''), COALESCE(l.address_city, '') "
                      "FROM registers r LEFT JOIN stock_locations l ON l.id = r.location_id");
  if (!rows) return Fail(Wrap(rows.error(), "list register locations"));
  std::vector<RegisterLocationRow> out;
  while (rows->Next()) {
    RegisterLocationRow r;
    if (auto st = rows->Scan(r.RegisterID, r.RegisterName, r.LocationID, r.LocationName, r.LocationStreet,
                             r.LocationPostcode, r.LocationCity);
        !st) {
      return Fail(Wrap(st.error(), "scan register location"));
    }
    // Each name is compared with its own row's id: for reg-b2, "Till 2~reg-b2" becomes "Till 2",
    // while "Till 1~other" on reg-b1 stays whole.
    r.RegisterName = db::stripRetireMangle(r.RegisterName, r.RegisterID);
    r.LocationName = db::stripRetireMangle(r.LocationName, r.LocationID);
    out.push_back(std::move(r));
  }
  // The loop also ends when reading fails, so without this check a broken read would pass as a
  // shorter list.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate register locations"));
  return out;
}

Status SetStockLocationAddressDE(const Context& ctx, db::Querier& q, std::string_view location_id,
                                 std::string_view street, std::string_view postcode, std::string_view city) {
  auto r = q.Exec(ctx,
                  "UPDATE stock_locations SET address_street = ?, address_postcode = ?, address_city = ? WHERE id = ?",
                  street, postcode, city, location_id);
  if (!r) return Fail(Wrap(r.error(), "set stock location address de"));
  // An UPDATE that matches no row is not an SQL error, so the count is what reveals an unknown id.
  if (r->rows_affected == 0) return Fail(Errorf("set stock location address de: {} not found", location_id));
  return Ok();
}

Result<std::string> FiscalRegisterDEStore::Create(const Context& ctx, db::Querier& q,
                                                  const FiscalRegisterDEInput& in) const {
  // The register id is saved inside JSON text, so this query is what keeps a new entry from naming
  // an unknown register.
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM registers WHERE id = ?", in.RegisterID).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), fmt::format("create fiscal register de: register {}", in.RegisterID)));
  if (*n == 0) return Fail(Errorf("create fiscal register de: register {}: not found", in.RegisterID));
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create fiscal register de"));
  FiscalRegisterDE e{.ID = *id,
                     .RegisterID = in.RegisterID,
                     .EasType = in.EasType,
                     .EasSoftware = in.EasSoftware,
                     .EasSerial = in.EasSerial,
                     .TSESerial = in.TSESerial,
                     .TSECertificationID = in.TSECertificationID,
                     .TSEType = in.TSEType,
                     .AcquiredOn = in.AcquiredOn,
                     .CommissionedOn = in.CommissionedOn};
  // One clock reading fills both fields, so they are equal in a new entry.
  e.CreatedAt = e.UpdatedAt = nowText();
  std::string value;
  // dump throws on text that is not valid UTF-8; here that becomes an ordinary failure, before
  // anything is stored.
  try {
    value = storedJSON(e).dump();
  } catch (const nlohmann::json::exception& ex) {
    return Fail(Wrap(Error(ex.what()), "create fiscal register de: marshal"));
  }
  if (auto st = pluginreg::PluginStorageRepo().StorageSet(ctx, q, plugin_id_, storageKey(e.ID), value); !st) {
    return Fail(Wrap(st.error(), "create fiscal register de"));
  }
  return e.ID;
}

Result<std::vector<FiscalRegisterDE>> FiscalRegisterDEStore::List(const Context& ctx, db::Querier& q) const {
  pluginreg::PluginStorageRepo storage;
  auto entries = storage.ListStorageByPrefix(ctx, q, plugin_id_, pluginreg::kFiscalRegisterPrefix);
  if (!entries) return Fail(Wrap(entries.error(), "list fiscal register de"));
  auto registers = ListRegisterLocations(ctx, q);
  if (!registers) return Fail(Wrap(registers.error(), "list fiscal register de"));
  // Points into *registers, which must stay alive and unchanged until the loop below is done.
  std::map<std::string, const RegisterLocationRow*, std::less<>> by_id;
  for (const auto& r : *registers) by_id.emplace(r.RegisterID, &r);
  std::vector<FiscalRegisterDE> out;
  for (const auto& s : *entries) {
    auto e = decodeStored(s.Value);
    if (!e) {
      logging::L().Warnf("fiscal register de: list: skipping unparseable entry {}: {}", s.Key, e.error());
      continue;
    }
    auto it = by_id.find(e->RegisterID);
    if (it == by_id.end()) continue;
    const RegisterLocationRow& r = *it->second;
    e->RegisterName = r.RegisterName;
    e->LocationID = r.LocationID;
    e->LocationName = r.LocationName;
    e->LocationStreet = r.LocationStreet;
    e->LocationPostcode = r.LocationPostcode;
    e->LocationCity = r.LocationCity;
    out.push_back(std::move(*e));
  }
  // false sorts before true, so entries with a location come first. The rest compares as text,
  // which puts dates in calendar order when they are YYYY-MM-DD. The tuples refer to temporaries
  // from empty() and must not outlive this expression. Full ties keep the order the storage
  // returned.
  std::stable_sort(out.begin(), out.end(), [](const FiscalRegisterDE& a, const FiscalRegisterDE& b) {
    return std::forward_as_tuple(a.LocationID.empty(), a.LocationName, a.RegisterName, a.AcquiredOn) <
           std::forward_as_tuple(b.LocationID.empty(), b.LocationName, b.RegisterName, b.AcquiredOn);
  });
  return out;
}

// Reads the entry, changes two fields and writes the whole text back under the same key. Members
// that decodeStored does not know are gone after that, and the date is stored as passed, without a
// check.
Status FiscalRegisterDEStore::Decommission(const Context& ctx, db::Querier& q, std::string_view id,
                                           std::string_view date) const {
  pluginreg::PluginStorageRepo storage;
  auto value = storage.StorageGet(ctx, q, plugin_id_, storageKey(id));
  if (!value) {
    if (Is(value.error(), pluginreg::ErrStorageNotFound)) {
      return Fail(Errorf("decommission fiscal register de: {} not found", id));
    }
    return Fail(Wrap(value.error(), "decommission fiscal register de"));
  }
  auto e = decodeStored(*value);
  // Returning here leaves a damaged value as it is, since nothing has been written yet.
  if (!e) return Fail(Wrap(e.error(), fmt::format("decommission fiscal register de: unmarshal {}", id)));
  e->DecommissionedOn = std::string(date);
  e->UpdatedAt = nowText();
  std::string out;
  try {
    out = storedJSON(*e).dump();
  } catch (const nlohmann::json::exception& ex) {
    return Fail(Wrap(Error(ex.what()), fmt::format("decommission fiscal register de: marshal {}", id)));
  }
  if (auto st = storage.StorageSet(ctx, q, plugin_id_, storageKey(id), out); !st) {
    return Fail(Wrap(st.error(), "decommission fiscal register de"));
  }
  return Ok();
}

std::string FiscalRegisterDEJSON(const FiscalRegisterDE& e) { return listedJSON(e).dump(); }

std::string FiscalRegisterDEListJSON(const std::vector<FiscalRegisterDE>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  ojson a = ojson::array();
  for (const auto& e : list) a.push_back(listedJSON(e));
  return a.dump();
}

}  // namespace cv::fiscal

namespace cv::fiscal {

// The result counts days since 1970-01-01, so 1970-01-02 is 1, and dates can be compared and
// subtracted. Create and Decommission do not call it, so a caller has to check its dates first.
std::optional<std::chrono::sys_days> ParseRegisterDate(std::string_view s) {
  auto ymd = ParseDate(s);
  if (!ymd) return std::nullopt;
  return std::chrono::sys_days{*ymd};
}

}  // namespace cv::fiscal
