/*
 * Moves a till's TLS key through its life in one folder: next-key.pem is created and announced,
 * later becomes key.pem, and the replaced key waits as prev-key.pem until it is deleted.
 * rotation.json holds the times, pins and confirmations that go with these files. A run first
 * reconciles that state with what is on disk, then creates, switches or deletes, and saves the
 * state last. Since files change before the state does, each run must be able to pick up where an
 * interrupted one stopped; it does so by comparing key pins.
 */
#include "internal/lantls/rotation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/lantls/write_atomic.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::lantls {

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Clocks before this are implausible, and stored instants before it are replaced.
const Time kFloor = Time(std::chrono::sys_days(std::chrono::year(2020) / 1 / 1).time_since_epoch());
// 14 days. It is both the longest wait before a pending key takes over and the time the previous
// key stays on disk.
constexpr auto kWindow = std::chrono::hours(336);
// 1460 days, or four years of 365 days.
constexpr auto kKeyAgeLimit = std::chrono::hours(35040);

std::string instant(Time t) { return FormatRFC3339Nano(t, LocalOffsetSeconds(t)); }

// Go's duration text for whole hours: "336h0m0s".
std::string hoursText(std::chrono::hours h) { return fmt::format("{}h0m0s", h.count()); }

std::string file(const std::string& dir, std::string_view name) { return paths::Join({dir, std::string(name)}); }

bool missing(const Error& e) { return ErrnoOf(e) == ENOENT; }

// Removes a file; "does not exist" counts as removed.
std::optional<Error> removeFile(const std::string& path) {
  if (::remove(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return OSError("remove", path, errno);
}

Result<std::string> pinOfKey(EVP_PKEY* key) { return pinOfPublicKey(key); }

}  // namespace

// Answers the zero time when the file cannot be read; run() then uses the current time instead.
Time modTime(const std::string& path) {
  struct stat s{};
  if (::stat(path.c_str(), &s) != 0) return Time{};
  return Time(std::chrono::seconds(s.st_mtim.tv_sec) + std::chrono::nanoseconds(s.st_mtim.tv_nsec));
}

// Zero and empty fields are left out, and loadState gives an absent field its default, so the two
// must stay in step when a field is added.
std::string encodeState(const rotationState& st) {
  ojson j = ojson::object();
  if (st.KeyCreatedAt != Time{}) j["key_created_at"] = instant(st.KeyCreatedAt);
  if (!st.NextPin.empty()) j["next_pin"] = st.NextPin;
  if (st.NextCreatedAt != Time{}) j["next_created_at"] = instant(st.NextCreatedAt);
  if (!st.Confirmed.empty()) j["confirmed"] = st.Confirmed;
  if (st.Ready) j["ready"] = true;
  if (st.SwitchedAt != Time{}) j["switched_at"] = instant(st.SwitchedAt);
  if (!st.HostID.empty()) j["host_id"] = st.HostID;
  return j.dump();
}

// One bad field discards the whole state, never half of it. run() can then rebuild the key's age
// from the file time and the pending pin from next-key.pem, but confirmations are lost. A missing
// file is normal and not logged.
rotationState loadState(const std::string& dir) {
  auto text = ReadFile(file(dir, "rotation.json"));
  if (!text) {
    if (!missing(text.error())) {
      logging::L().Warnf("[LAN TLS] rotation state unreadable, starting over: {}", text.error());
    }
    return {};
  }
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) throw std::runtime_error("not an object");
    rotationState st;
    auto when = [&](const char* key) -> Time {
      if (!j.contains(key)) return {};
      auto p = ParseRFC3339(j.at(key).get<std::string>());
      if (!p) throw std::runtime_error(fmt::format("{}: not an RFC 3339 time", key));
      return p->time;
    };
    st.KeyCreatedAt = when("key_created_at");
    st.NextCreatedAt = when("next_created_at");
    st.SwitchedAt = when("switched_at");
    if (j.contains("next_pin")) st.NextPin = j.at("next_pin").get<std::string>();
    if (j.contains("confirmed")) st.Confirmed = j.at("confirmed").get<std::vector<std::string>>();
    if (j.contains("ready")) st.Ready = j.at("ready").get<bool>();
    if (j.contains("host_id")) st.HostID = j.at("host_id").get<std::string>();
    return st;
  } catch (const std::exception& ex) {
    logging::L().Warnf("[LAN TLS] rotation state unreadable, starting over: {}", ex.what());
    return {};
  }
}

Status saveState(const std::string& dir, const rotationState& st) {
  return writeAtomic(file(dir, "rotation.json"), encodeState(st), 0600);
}

// Writes the key file first and touches the state and *out only once the pin is known, so a
// failure leaves both as they were. Old confirmations are dropped because they were given for
// another key. The state is not saved here: the caller has to set its changed flag.
bool rotation::createNext(std::string_view reason, PkeyPtr* out) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    logging::L().Warnf("[LAN TLS] could not create the next key: {}", OpenSSLError("generate key"));
    return false;
  }
  if (auto w = writeKey(file(dir, "next-key.pem"), key.get()); !w) {
    logging::L().Warnf("[LAN TLS] could not create the next key: {}", w.error());
    return false;
  }
  auto pin = pinOfKey(key.get());
  if (!pin) {
    logging::L().Warnf("[LAN TLS] could not create the next key: {}", pin.error());
    return false;
  }
  st.NextPin = *pin;
  st.NextCreatedAt = now;
  st.Confirmed.clear();
  st.Ready = false;
  logging::L().Infof("[LAN TLS] {}: created the next key; announcing it to linked tills", reason);
  *out = std::move(key);
  return true;
}

// Returns the key to serve and the pending one, null if there is none. Failures are logged and the
// run carries on with the key it was given. The numbered steps depend on their order: the state
// must match the files before the switch and age rules read it.
rotation::Outcome rotation::run(PkeyPtr loaded, bool key_was_missing, Time key_mtime) {
  // With a clock before the floor no decision rests on elapsed time, though a confirmed key may
  // still be switched to.
  const bool plausible = now >= kFloor;
  auto cur = pinOfKey(loaded.get());
  if (!cur) {
    logging::L().Warnf("[LAN TLS] key rotation skipped: {}", cur.error());
    return {std::move(loaded), nullptr};
  }
  bool changed = false;
  auto finishSwitch = [&] {
    // The key's age counts from its creation, not from the switch, and has to be taken before
    // clearNext().
    st.KeyCreatedAt = st.NextCreatedAt != Time{} ? st.NextCreatedAt : now;
    st.SwitchedAt = now;
    st.clearNext();
  };
  // 2. A switch that moved the files but was not recorded.
  if (!st.NextPin.empty() && st.NextPin == *cur) {
    // The current key already carries the pin recorded as next, so the rename happened but the run
    // ended before saving.
    finishSwitch();
    logging::L().Infof("[LAN TLS] finished an interrupted key rotation: serving the new key");
    changed = true;
  }
  // 3, 4. The key's age.
  if (key_was_missing) {
    // A newly made key shares nothing with the old state, so all of it is reset, the host
    // included.
    st = rotationState{.KeyCreatedAt = now};
    changed = true;
  } else if (st.KeyCreatedAt == Time{}) {
    st.KeyCreatedAt = key_mtime != Time{} ? key_mtime : now;
    changed = true;
  }
  if (plausible && st.KeyCreatedAt < kFloor) {
    // Otherwise a time such as 1970 would make the key look over age at once.
    st.KeyCreatedAt = now;
    changed = true;
  }
  // 5, 6. The pending next key.
  PkeyPtr next;
  // Kept apart from "no next key": a file that exists but cannot be used must not be replaced, nor
  // its recorded state cleared.
  bool unusable = false;
  {
    const std::string next_key = file(dir, "next-key.pem"), next_cert = file(dir, "next-cert.pem");
    auto k = readKey(next_key);
    if (!k && missing(k.error())) {
      if (auto e = removeFile(next_cert)) logging::L().Warnf("[LAN TLS] could not remove an orphan {}: {}", next_cert, *e);
    } else if (!k) {
      logging::L().Warnf("[LAN TLS] pending next key unusable, keeping the current key: {}", k.error());
      unusable = true;
    } else {
      auto p = pinOfKey(k->get());
      if (p && *p == *cur) {
        // The pending key equals the one in use, so there is nothing left to switch to. next stays
        // null and any recorded pending state is cleared below.
        for (const auto& f : {next_key, next_cert}) {
          if (auto e = removeFile(f)) logging::L().Warnf("[LAN TLS] could not remove leftover {}: {}", f, *e);
        }
      } else {
        next = std::move(*k);
      }
    }
  }
  if (next) {
    auto p = pinOfKey(next.get());
    if (!p) {
      logging::L().Warnf("[LAN TLS] next key unusable, not switching: {}", p.error());
      next.reset();
      unusable = true;
    } else if (*p != st.NextPin) {
      // The file wins over the state. Confirmations named a different key, so the linked tills
      // have to confirm this one anew.
      st.NextPin = *p;
      st.Confirmed.clear();
      st.Ready = false;
      Time m = modTime(file(dir, "next-key.pem"));
      st.NextCreatedAt = m != Time{} ? m : now;
      changed = true;
    }
    if (plausible && next && st.NextCreatedAt < kFloor) {
      // Restarts the window; an implausibly old time would count as expired and force the switch
      // immediately.
      st.NextCreatedAt = now;
      changed = true;
    }
  } else if (!unusable && !st.NextPin.empty()) {
    st.clearNext();
    changed = true;
  }
  // 7. A copy of the folder on other hardware holds the same key.
  bool moved = false;
  // An empty tag means the hardware is not known, so nothing is compared. The first known tag is
  // only recorded.
  if (!host_tag.empty() && host_tag != st.HostID) {
    if (st.HostID.empty()) {
      st.HostID = host_tag;
      changed = true;
    } else {
      // Skips the switch and the age rule for this run. HostID changes only after a fresh key was
      // made, so a failed attempt is repeated next time.
      moved = true;
      if (unusable) {
        logging::L().Warnf(
            "[LAN TLS] this data directory now runs on different hardware, but the pending next key is unusable: "
            "not rotating");
      } else {
        std::string reason = "this data directory now runs on different hardware";
        if (next) reason += " (replacing the pending next key, copied with it)";
        PkeyPtr fresh;
        if (createNext(reason, &fresh)) {
          st.HostID = host_tag;
          next = std::move(fresh);
          changed = true;
        }
      }
    }
  }
  PkeyPtr serve = std::move(loaded);
  if (!moved) {
    // 8. The switch.
    bool switched = false;
    // Created at hour 0, a key that not every till confirmed takes over in the first run from hour
    // 336 on; a confirmed one need not wait.
    if (next && (st.Ready || (plausible && now >= st.NextCreatedAt + kWindow))) {
      const bool ready = st.Ready;
      const std::string key = file(dir, "key.pem"), cert = file(dir, "cert.pem");
      // The rename below overwrites key.pem, so the switch goes ahead only once a copy of it
      // exists. The certificate copy may fail, with a warning.
      auto bytes = ReadFile(key);
      if (!bytes) {
        logging::L().Warnf("[LAN TLS] key rotation postponed: read current key: {}", bytes.error());
      } else if (auto w = writeAtomic(file(dir, "prev-key.pem"), *bytes, 0600); !w) {
        logging::L().Warnf("[LAN TLS] key rotation postponed: keep current key: {}", w.error());
      } else {
        if (auto c = ReadFile(cert)) {
          if (auto wc = writeAtomic(file(dir, "prev-cert.pem"), *c, 0600); !wc) {
            logging::L().Warnf("[LAN TLS] could not keep the current certificate: {}", wc.error());
          }
        }
        // This rename is the point of no return. If it fails, the old key is still served and the
        // next one stays pending for another try.
        if (::rename(file(dir, "next-key.pem").c_str(), key.c_str()) != 0) {
          logging::L().Warnf("[LAN TLS] key rotation postponed: {}", OSError("rename", file(dir, "next-key.pem"), errno));
        } else {
          if (::rename(file(dir, "next-cert.pem").c_str(), cert.c_str()) != 0 && errno != ENOENT) {
            logging::L().Warnf("[LAN TLS] next certificate not moved (re-issued): {}",
                               OSError("rename", file(dir, "next-cert.pem"), errno));
          }
          finishSwitch();
          logging::L().Infof(
              "[LAN TLS] switched to the next key ({}); the previous key stays on disk for {}, not served",
              ready ? "every linked till confirmed it" : "the rotation window ended", hoursText(kWindow));
          // Leaves next null, so the switched key is not also returned as pending; the switched
          // flag keeps the age rule from reading that as "none pending".
          serve = std::move(next);
          switched = true;
          changed = true;
        }
      }
    }
    // 9. The age trigger.
    if (!switched && !next && !unusable && plausible && now >= st.KeyCreatedAt + kKeyAgeLimit) {
      PkeyPtr fresh;
      if (createNext(fmt::format("key is {} old", hoursText(kKeyAgeLimit)), &fresh)) {
        next = std::move(fresh);
        changed = true;
      }
    }
  }
  // 10. The previous key goes 14 days after the switch.
  const std::string prev_key = file(dir, "prev-key.pem"), prev_cert = file(dir, "prev-cert.pem");
  struct stat sb{};
  if (::stat(prev_key.c_str(), &sb) == 0) {
    // Without a usable switch time the 14 days start now, so the previous key is never deleted
    // early.
    if (st.SwitchedAt < kFloor) {
      st.SwitchedAt = now;
      changed = true;
    } else if (now >= st.SwitchedAt + kWindow) {
      bool removed = true;
      // The key goes first; if that fails both files stay, and the next run finds the key and
      // tries again.
      for (const auto& [f, name] : {std::pair{prev_key, "prev-key.pem"}, {prev_cert, "prev-cert.pem"}}) {
        if (auto e = removeFile(f)) {
          logging::L().Warnf("[LAN TLS] could not remove the previous key's {}: {}", name, *e);
          removed = false;
          break;
        }
      }
      if (removed) logging::L().Infof("[LAN TLS] removed the previous key ({} after the switch)", hoursText(kWindow));
    }
  }
  if (changed) {
    // A failed save only warns: the keys returned match the files, and the next run works out the
    // pins from those.
    if (auto s = saveState(dir, st); !s) logging::L().Warnf("[LAN TLS] could not save the rotation state: {}", s.error());
  }
  return {std::move(serve), std::move(next)};
}

}  // namespace cv::lantls
