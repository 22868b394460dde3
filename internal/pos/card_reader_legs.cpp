/*
 * Binds the legs of a tender to card readers and keeps two tenders in this process off the same
 * reader. resolveReaderLegs goes leg by leg: managedReaders tells whether the method's readers are
 * driven by a plug-in, readerEligible narrows them down, and the chosen one's id goes into a busy
 * set guarded by a mutex. A refusal on a later leg first gives back what earlier legs took. After
 * a success the caller must run the returned function, or those readers stay busy.
 */
#include "internal/pos/card_reader_legs.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pos/sales.h"

namespace cv::pos {

namespace {

std::atomic<bool> tap_support{false};

std::mutex busy_mu;
std::set<std::string, std::less<>>& busySet() {
  // Allocated once and never destroyed, so it stays usable while other statics are torn down.
  // Callers hold busy_mu.
  static auto* set = new std::set<std::string, std::less<>>();
  return *set;
}

bool kindPairs(std::string_view kind, std::string_view transport) {
  if (kind == "sdk") return transport == "bluetooth" || transport == "usb" || transport == "internet";
  if (kind == "cloud" || kind == "phone") return transport == "internet";
  if (kind == "external") return transport == "none";
  if (kind == "tap_to_pay") return transport == "device_own";
  return false;
}

}  // namespace

Error newCardReaderError(int status, std::string code, std::string method) {
  // Built before code and method are moved from below.
  std::string text = fmt::format("card reader: {} (method {})", code, method);
  return Error(std::move(text)).WithDetail(cardReaderError{status, std::move(code), std::move(method)});
}

bool deviceSupportsTapToPay() { return tap_support.load(); }
void setDeviceTapToPaySupport(bool supported) { tap_support.store(supported); }

bool acquireReader(std::string_view id) {
  std::lock_guard lk(busy_mu);
  // False when the id is already in the set; the test and the insert are one step under the lock,
  // so two tenders cannot both win.
  return busySet().emplace(id).second;
}

void releaseReader(std::string_view id) {
  std::lock_guard lk(busy_mu);
  if (auto it = busySet().find(id); it != busySet().end()) busySet().erase(it);
}

bool readerBusy(std::string_view id) {
  std::lock_guard lk(busy_mu);
  return busySet().contains(std::string(id));
}

Result<ManagedReaders> managedReaders(const Context& ctx, const PaymentEnv& env, std::string_view method) {
  ManagedReaders out;
  if (!env.Readers) return out;
  auto readers = env.Readers->ListByMethod(ctx, method);
  if (!readers) return Fail(readers.error());
  if (readers->empty()) return out;
  // Without a database the hook cannot be looked up, so the method counts as unmanaged even though
  // it has readers.
  if (!env.Db) return out;
  auto hook = pluginreg::PluginEntriesRepo().HasActiveHook(ctx, *env.Db, readers->front().PluginID,
                                                           fmt::format("payment.{}.readers", method));
  if (!hook) return Fail(hook.error());
  out.Managed = *hook;
  out.Readers = std::move(*readers);
  return out;
}

bool readerEligible(std::string_view surface, const CardReader& reader) {
  if (!kindPairs(reader.Kind, reader.Transport)) return false;
  if (reader.Kind == "cloud" || reader.Kind == "phone") return true;
  if (reader.Kind == "tap_to_pay") return surface != "kiosk" && deviceSupportsTapToPay();
  // An sdk or external reader with a valid transport still ends here and cannot be bound.
  return false;
}

Result<std::function<void()>> resolveReaderLegs(const Context& ctx, const PaymentEnv& env,
                                                std::vector<pos::PaymentInput>& legs, std::string_view surface) {
  // Shared, because the returned function outlives this call and may be copied; clearing the list
  // makes a repeat call harmless for every copy.
  auto acquired = std::make_shared<std::vector<std::string>>();
  auto release = [acquired] {
    for (const auto& id : *acquired) releaseReader(id);
    acquired->clear();
  };
  auto refuse = [&](int status, std::string code, const std::string& method) {
    release();
    return Fail(newCardReaderError(status, std::move(code), method));
  };
  for (auto& leg : legs) {
    if (leg.MethodID.empty()) continue;
    auto managed = managedReaders(ctx, env, leg.MethodID);
    if (!managed) {
      release();
      return Fail(Wrap(managed.error(), "card readers"));
    }
    if (!managed->Managed) {
      // A reader id sent along with an unmanaged method is dropped, so the leg does not name a
      // reader nobody reserved.
      leg.ReaderRowID.clear();
      continue;
    }
    // Points into managed->Readers, which lasts for this leg only; the values needed later are
    // copied into the leg.
    std::vector<const CardReader*> eligible;
    for (const auto& r : managed->Readers) {
      if (readerEligible(surface, r)) eligible.push_back(&r);
    }
    const CardReader* chosen = nullptr;
    if (!leg.ReaderRowID.empty()) {
      for (const auto* r : eligible) {
        if (r->ID == leg.ReaderRowID) chosen = r;
      }
      if (!chosen) return refuse(400, "card_reader.invalid", leg.MethodID);
    } else if (eligible.size() == 1) {
      chosen = eligible.front();
    } else if (surface == "kiosk") {
      // With several unattended defaults the last in list order wins.
      for (const auto* r : eligible) {
        if (r->UnattendedDefault) chosen = r;
      }
      if (!chosen) return refuse(402, "card_reader.kiosk_none", leg.MethodID);
    } else {
      return refuse(409, "reader_required", leg.MethodID);
    }
    // Two legs of one tender may share a reader; without this check the second would find it busy
    // through its own tender.
    if (std::find(acquired->begin(), acquired->end(), chosen->ID) == acquired->end()) {
      if (!acquireReader(chosen->ID)) return refuse(409, "card_reader.busy", leg.MethodID);
      acquired->push_back(chosen->ID);
    }
    leg.ReaderRowID = chosen->ID;
    leg.ReaderRef = chosen->ReaderRef;
    leg.ReaderKind = chosen->Kind;
  }
  return std::function<void()>(release);
}

void touchReaderLastUsed(const Context& ctx, const PaymentEnv& env, std::string_view reader_id) {
  if (reader_id.empty() || !env.Readers) return;
  if (auto st = env.Readers->TouchLastUsed(ctx, reader_id); !st) {
    logging::L().Warnf("card readers: could not record the last used reader: {}", st.error());
  }
}

}  // namespace cv::pos
