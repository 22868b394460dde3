// The sale screen's "Which reader?" picker: the readers that may take this
// payment here, each with its live state from the state cache.
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/cardreaders/state_cache.h"
#include "internal/logging/logger.h"
#include "internal/pages/cardreaderscreens/card_readers.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/route_bind.h"
#include "internal/pos/service.h"
#include "internal/sales/payment_methods_repo.h"
#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/template/template.h"

namespace cv::pages::cardreaderscreens {

namespace cr = ::cv::cardreaders;

namespace {

const std::string kPickerFile = "ui/partials/card_reader_picker.html";

// The key must be 1 to 64 characters, starting with a lower-case letter or digit, and then only
// letters, digits, "_", "." or "-". So "acme_card" passes and "a/b" does not. The caller
// lower-cases and trims first, since upper case fails here.
bool validMethodFilter(std::string_view m) {
  static const std::regex re("^[a-z0-9][a-z0-9_.-]{0,63}$");
  return std::regex_match(m.begin(), m.end(), re);
}

// A reason that came with the state wins over the state's own text: "reader_busy" becomes
// "tap.reason.reader_busy". Without one, four states have a fixed key and any other state gets an
// empty string, meaning no reason line.
std::string reasonKey(std::string_view state, std::string_view reason) {
  if (!reason.empty()) return "tap.reason." + std::string(reason);
  if (state == "busy") return "tap.reason.reader_busy";
  if (state == "offline") return "tap.reason.reader_unreachable";
  if (state == "unknown") return "card_reader.reason.unknown";
  if (state == "needs_setup") return "tap.reason.reader_needs_setup";
  return "";
}

nlohmann::json pickerJSON(const readerPickerView& v) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : v.Rows) {
    rows.push_back({{"id", r.ID}, {"name", r.Name}, {"method", r.Method}, {"kind", r.Kind}, {"state", r.State},
                    {"reason", r.Reason}, {"selectable", r.Selectable}, {"default", r.Default},
                    {"last_used", r.LastUsed}});
  }
  return {{"method", v.Method}, {"readers", rows}, {"default", v.DefaultID}, {"pinned", v.Pinned},
          {"auto", v.Auto}, {"selectable", v.Selectable}};
}

// The template's view of the same rows the JSON carries, with the kind and state turned into
// translation keys.
tmpl::Value pickerData(const readerPickerView& v) {
  tmpl::List rows;
  // Starts as the method asked for. With no filter it becomes the default reader's method, and it
  // stays empty when no row is the default.
  std::string default_name, default_method = v.Method;
  for (const auto& r : v.Rows) {
    if (r.Default) {
      default_name = r.Name;
      if (default_method.empty()) default_method = r.Method;
    }
    rows.push_back(tmpl::Map{{"ID", tmpl::Value(r.ID)},           {"Name", tmpl::Value(r.Name)},
                             {"Method", tmpl::Value(r.Method)},   {"ProviderName", tmpl::Value(r.ProviderName)},
                             {"KindKey", tmpl::Value("card_reader.kind." + r.Kind)},
                             {"StateKey", tmpl::Value("card_reader.state." + r.State)},
                             {"State", tmpl::Value(r.State)},     {"Reason", tmpl::Value(r.Reason)},
                             {"OfflineKey", tmpl::Value(r.OfflineKey)},
                             {"Selectable", tmpl::Value(r.Selectable)}, {"Default", tmpl::Value(r.Default)},
                             {"LastUsed", tmpl::Value(r.LastUsed)}});
  }
  return tmpl::Value(tmpl::Map{{"Rows", tmpl::Value(std::move(rows))},
                               {"Method", tmpl::Value(v.Method)},
                               {"DefaultMethod", tmpl::Value(default_method)},
                               {"DefaultName", tmpl::Value(default_name)},
                               {"Pinned", tmpl::Value(v.Pinned)},
                               {"NoneReady", tmpl::Value(v.Selectable == 0)},
                               {"Total", tmpl::Value(v.Total)}});
}

void pickerRoute(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  const auto& query = r.query();
  // Lower-cased before the check and the lookup, so "Acme_Card" finds readers stored under
  // "acme_card". An empty method means no filter.
  std::string method = ToLowerASCII(TrimSpace(query.Get("method")));
  if (!method.empty() && !validMethodFilter(method)) return http::PlainError(w, "invalid method", 400);
  // A request that names no source passes; one that names anything but "pos" is refused.
  if (query.Has("source") && query.Get("source") != "pos") {
    return http::PlainError(w, "no reader picker for this surface", 403);
  }
  readerPickerView v;
  if (auto st = buildReaderPicker(r.context(), deps, sale, method, v); !st) {
    logging::L().Errorf("card readers: picker: {}", st.error());
    return LocalizedError(w, r, 500, "pos.error.server");
  }
  // HTML is the default answer. Only a caller whose Accept header mentions application/json gets
  // the JSON form.
  if (r.header().Get("Accept").find("application/json") == std::string_view::npos) {
    auto html = renderPartialText(w, r, kPickerFile, "card_reader_picker.html", pickerData(v));
    if (!html) {
      logging::L().Errorf("card readers: picker: {}", html.error());
      return LocalizedError(w, r, 500, "pos.error.server");
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    // The states are live, so a stored copy could offer a reader that has since become busy.
    w.header().Set("Cache-Control", "no-store");
    w.Write(*html).Ignore("the client hung up; there is no one left to answer");
    return;
  }
  http::WriteJSON(w, 200, nlohmann::json{{"data", pickerJSON(v)}, {"error", nullptr}});
}

}  // namespace

Status buildReaderPicker(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view method,
                         readerPickerView& out) {
  out.Method = std::string(method);
  auto readers = cr::CardReaderRepo(deps.Db).ListActive(ctx);
  if (!readers) return Fail(readers.error());
  std::map<std::string, std::string> method_names;
  // Names are only for display: if they cannot be read, the picker goes on and shows each method's
  // key instead.
  if (auto methods = sales::PaymentMethodsRepo().ListActivePaymentMethods(ctx, *deps.Db)) {
    for (const auto& m : *methods) method_names[m.ID] = m.Name;
  }
  std::map<std::string, bool> hooked;  // by method key, asked once per call
  std::vector<cr::CardReader> candidates;
  for (auto& rd : *readers) {
    // Filtered before the hook question, so plug-ins of other methods are not looked up at all.
    if (!method.empty() && rd.MethodKey != method) continue;
    auto it = hooked.find(rd.MethodKey);
    if (it == hooked.end()) {
      auto hook = hasReadersHook(ctx, deps, rd.PluginID, rd.MethodKey);
      if (!hook) return Fail(hook.error());
      it = hooked.emplace(rd.MethodKey, *hook).first;
    }
    // The row is moved out of the list here, so nothing after this may read rd.
    if (it->second && checkout::readerEligible("pos", rd)) candidates.push_back(std::move(rd));
  }
  std::set<std::string> busy;
  std::string pinned_id;
  if (deps.Engine) {
    out.Total = deps.Engine->Snapshot().Total.Minor();
    // Legs of unknown outcome count only while a tender is locked. Every such leg that names a
    // reader makes it busy, but only one matching the filter pins it. With the filter "acme_card",
    // a leg of "old_card" marks its reader busy and pins nothing; if several match, the last one
    // wins.
    if (!deps.Engine->TenderLock().empty()) {
      for (const auto& leg : deps.Engine->PendingTender().Unknown) {
        if (leg.ReaderRowID.empty()) continue;
        busy.insert(leg.ReaderRowID);
        if (method.empty() || leg.MethodID == method) pinned_id = leg.ReaderRowID;
      }
    }
  }
  if (!pinned_id.empty()) {
    if (auto pinned = cr::CardReaderRepo(deps.Db).Get(ctx, pinned_id)) {
      out.Pinned = true;
      // The pinned reader replaces the whole list, whether or not it passed the hook and
      // eligibility checks above. If its row cannot be read, the list stays as it was and the busy
      // set still marks that reader.
      candidates = {*pinned};
    }
  }
  std::map<std::string, cr::Answer> states;
  if (!out.Pinned) {
    std::vector<cr::Probe> probes;
    for (const auto& c : candidates) {
      // A reader in use is not asked for its state; the row loop below answers "busy" for it
      // without a query.
      if (!checkout::readerBusy(c.ID) && !busy.contains(c.ID)) probes.push_back({c.ID, c.MethodKey, c.ReaderRef});
    }
    if (!probes.empty()) states = cr::readerStateCache().States(ctx, probes, checkout::readerStateQuerier(deps, sale));
  }
  int default_at = -1;
  for (const auto& c : candidates) {
    readerPickerRow row{.ID = c.ID, .Name = c.Name, .Method = c.MethodKey, .Kind = c.Kind};
    row.ProviderName = method_names.contains(c.MethodKey) ? method_names[c.MethodKey] : c.MethodKey;
    std::string reason;
    if (out.Pinned) {
      row.State = "unknown";
    } else if (checkout::readerBusy(c.ID) || busy.contains(c.ID)) {
      row.State = "busy";
      reason = "reader_busy";
    } else if (auto s = states.find(c.ID); s != states.end()) {
      row.State = s->second.State;
      reason = s->second.Reason;
    } else {
      // No answer came for this reader, for example because it was busy when the probes were
      // gathered and is free now.
      row.State = "unknown";
    }
    row.OfflineKey = c.Kind == "external" ? "card_reader.offline.external" : "card_reader.offline.needs_internet";
    // A ready reader shows no reason, even if its answer carried one.
    row.Reason = row.State == "ready" ? "" : reasonKey(row.State, reason);
    // Only these three states rule a reader out. "unknown" stays selectable, so a reader whose
    // plug-in gave no answer can still be tried.
    row.Selectable = row.State != "busy" && row.State != "offline" && row.State != "needs_setup";
    row.LastUsed = !c.LastUsedAt.empty();
    if (row.Selectable) {
      ++out.Selectable;
      // The default is the selectable reader with the latest LastUsedAt. The comparison is strict,
      // so on a tie, such as readers never used, the earlier one in the list keeps it.
      if (default_at < 0 || c.LastUsedAt > candidates[static_cast<size_t>(default_at)].LastUsedAt) {
        // Each candidate adds exactly one row, so the row count before the push is also this
        // candidate's index. Skipping a row in this loop would break the lookup into candidates
        // above.
        default_at = static_cast<int>(out.Rows.size());
      }
    }
    out.Rows.push_back(std::move(row));
  }
  if (default_at >= 0) {
    out.Rows[static_cast<size_t>(default_at)].Default = true;
    out.DefaultID = out.Rows[static_cast<size_t>(default_at)].ID;
  }
  // A pinned reader is also the single selectable one, but it does not count as an automatic
  // choice.
  out.Auto = !out.Pinned && out.Selectable == 1;
  return Ok();
}

void registerCardReaders(auth::Router& router, const Deps& deps, const FleetServices& links, const SaleServices& sale) {
  // Any signed-in user may open the picker; the settings permission is checked only by the
  // settings handlers.
  router.Handle("GET /api/pos/card-readers", bindDeps(deps, sale, pickerRoute), auth::kSignedInRoute);
  registerCardReaderSettings(router, deps, links);
}

}  // namespace cv::pages::cardreaderscreens
