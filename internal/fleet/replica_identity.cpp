/*
 * Puts the two files of a join beside the database, an identity as JSON and a database copy, and
 * later turns the identity into settings of the database it is given. RestoreStaging owns the
 * unfinished copy through its descriptor: until Finish succeeds, a failed write or a destroyed
 * object removes the file. ApplyReplicaIdentity reads the staged identity, overwrites or deletes
 * the settings and rows that belong to another till, and removes the identity file as its last
 * step. The presence of that file is therefore the sign that a join is still to be applied.
 */
#include "internal/fleet/replica_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/clock/clock.h"
#include "internal/db/settings_prefixes.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"
#include "internal/syncstore/outbox.h"

namespace cv::fleet {

namespace {

// write may take fewer bytes than it was given, so the loop goes on from done: of 10 bytes, a
// first call that takes 6 leaves a second one for 4 at offset 6. A signal before anything was
// written just repeats the call, and empty input makes no call.
Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OSError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// A complete temporary file moved over path: a reader sees the old file or the new one.
Status writeOwnerOnly(const std::string& path, std::string_view bytes) {
  // The temporary name is in the same directory, so the rename stays within one file system.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OSError("open", tmp, errno));
  // Callers close fd first and build the error before this runs, since close and unlink can both
  // change errno.
  auto fail = [&](const Error& e) {
    ::unlink(tmp.c_str());
    return Fail(e);
  };
  // The mode given to open counts only when the file is created. A leftover temporary file keeps
  // its old mode until this call.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return fail(OSError("chmod", tmp, e));
  }
  if (auto st = writeAll(fd, bytes, tmp); !st) {
    ::close(fd);
    return fail(st.error());
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing content.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(OSError("sync", tmp, e));
  }
  if (::close(fd) != 0) return fail(OSError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(OSError("rename", tmp, errno));
  return Ok();
}

// A missing file counts as success, so a removal can be repeated.
Status removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(OSError("remove", path, errno));
  return Ok();
}

// Inserts the key or overwrites its value. An empty value is stored as a row, not taken as a
// deletion.
Status setValue(db::DB& db, std::string_view key, std::string_view value) {
  auto r = db.Exec({},
                   "\nINSERT INTO settings (key, value) VALUES (?, ?)\nON CONFLICT (key) DO UPDATE SET value = "
                   "excluded.value",
                   key, value);
  if (!r) return Fail(r.error());
  return Ok();
}

Status deletePrefix(db::DB& db, std::string_view prefix) {
  std::array<std::string_view, 1> one{prefix};
  return db::DeleteSettingsPrefixes({}, db, one);
}

}  // namespace

// The name is fixed and only the directory comes from db_path, so two databases in one directory
// would share the staged files.
std::string ReplicaIdentityPath(std::string_view db_path) {
  return paths::Join({paths::Dir(db_path), "replica-identity.json"});
}

std::string RestorePendingPath(std::string_view db_path) {
  return paths::Join({paths::Dir(db_path), "restore-pending.db"});
}

std::string encodeReplicaIdentity(const ReplicaIdentity& id) {
  // These seven keys are written even when empty; the three below only when they hold something.
  // Strings must be valid UTF-8, because dump throws on others.
  nlohmann::ordered_json j = {{"primary_url", id.PrimaryURL},   {"till_id", id.TillID},
                              {"bearer", id.Bearer},            {"receipt_prefix", id.ReceiptPrefix},
                              {"till_name", id.TillName},       {"device_id", id.DeviceID},
                              {"register_id", id.RegisterID}};
  if (!id.TillRole.empty()) j["till_role"] = id.TillRole;
  if (!id.PrimaryCertPin.empty()) j["primary_cert_pin"] = id.PrimaryCertPin;
  if (!id.FormerTillIDs.empty()) j["former_till_ids"] = id.FormerTillIDs;
  return j.dump();
}

Result<ReplicaIdentity> decodeReplicaIdentity(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error together with arrays and plain values.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("invalid JSON object"));
  ReplicaIdentity id;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"primary_url", &id.PrimaryURL},       {"till_id", &id.TillID},
                {"bearer", &id.Bearer},                {"receipt_prefix", &id.ReceiptPrefix},
                {"till_name", &id.TillName},           {"device_id", &id.DeviceID},
                {"register_id", &id.RegisterID},       {"till_role", &id.TillRole},
                {"primary_cert_pin", &id.PrimaryCertPin}};
  // A missing or null key leaves its field empty, while a wrong type fails the whole decode:
  // "till_id": null gives an empty id, "till_id": 7 an error. Keys not listed are ignored.
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Errorf("\"{}\" is not a string", f.key));
    *f.out = it->get<std::string>();
  }
  if (auto it = j.find("former_till_ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("\"former_till_ids\" is not a list"));
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail(Error("\"former_till_ids\" holds a value that is not a string"));
      id.FormerTillIDs.push_back(v.get<std::string>());
    }
  }
  return id;
}

// Removes any earlier staged copy before it creates a new empty file, so a failure from there on
// leaves none staged.
Result<RestoreStaging> RestoreStaging::Open(std::string_view db_path) {
  removeIfThere(paths::Join({paths::Dir(db_path), "restore-refused"})).Ignore("a stale refusal must not stick");
  std::string path = RestorePendingPath(db_path);
  // A staged restore may be a second name of a kept backup: the snapshot
  // takes the name, never writes through it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(OSError("remove", path, errno));
  // Owner-only like every other database file: the snapshot holds the shop's data.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_EXCL lets the open succeed only if this call created the file, so a name taken again after
  // the unlink is an error, not a file to write into.
  if (fd < 0) return Fail(OSError("open", path, errno));
  RestoreStaging s(fd, std::move(path));
  if (::fchmod(fd, 0600) != 0) {
    // The error is built before drop, whose close and unlink can change errno.
    Error e = OSError("chmod", s.path_, errno);
    s.drop();
    return Fail(e);
  }
  return s;
}

// The source gives up the descriptor. Otherwise its destructor would close it and unlink the file
// the new object is still filling.
RestoreStaging::RestoreStaging(RestoreStaging&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

RestoreStaging::~RestoreStaging() { drop(); }

// A descriptor of zero or more means an unfinished file that this object must remove; -1 means
// there is nothing left to do, so repeated calls do no harm.
void RestoreStaging::drop() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

// A failed write removes the file at once, and later Write or Finish calls report that the staging
// is closed.
Status RestoreStaging::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(Error("restore staging is closed"));
  if (auto st = writeAll(fd_, bytes, path_); !st) {
    drop();
    return st;
  }
  return Ok();
}

// After success fd_ is -1, so the destructor no longer removes the file. This is the one path on
// which it stays.
Status RestoreStaging::Finish() {
  if (fd_ < 0) return Fail(Error("restore staging is closed"));
  if (::fsync(fd_) != 0) {
    Error e = OSError("sync", path_, errno);
    drop();
    return Fail(e);
  }
  ::close(fd_);
  fd_ = -1;
  return Ok();
}

// Copies until the reader returns 0. For 150,000 bytes from a reader that fills the buffer, the
// writes are 65,536, 65,536 and 18,928. An early return destroys staging and with it the partial
// file; a reader that ends at once stages an empty file.
Status StageRestoreFromReader(std::string_view db_path, const ByteReader& read) {
  auto staging = RestoreStaging::Open(db_path);
  if (!staging) return Fail(staging.error());
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto st = staging->Write(std::string_view(buf.data(), *n)); !st) return st;
  }
  return staging->Finish();
}

Status StageReplicaIdentity(std::string_view db_path, const ReplicaIdentity& id) {
  return writeOwnerOnly(ReplicaIdentityPath(db_path), encodeReplicaIdentity(id));
}

// Both removals are tried before either result is looked at, so a failure on the first file does
// not leave the second behind. Two failures are joined into one error.
Status UnstageJoin(std::string_view db_path) {
  auto a = removeIfThere(ReplicaIdentityPath(db_path));
  auto b = removeIfThere(RestorePendingPath(db_path));
  if (a && b) return Ok();
  if (!a && !b) return Fail(Errorw(fmt::format("{}\n{}", a.error(), b.error()), {a.error(), b.error()}));
  return Fail(a ? b.error() : a.error());
}

// Returns true when an identity was applied and false when none was staged. An error at any step
// before the removal leaves the file in place, so the next call runs every step again from the
// top; each step must stand being repeated.
Result<bool> ApplyReplicaIdentity(db::DB& db, std::string_view db_path, std::string_view key_path) {
  std::string path = ReplicaIdentityPath(db_path);
  auto text = ReadFile(path);
  if (!text) {
    if (ErrnoOf(text.error()) == ENOENT) return false;  // every start that is not a join
    return Fail(text.error());
  }
  // Decoding comes before the first database change, so an unreadable identity changes no
  // settings.
  auto id = decodeReplicaIdentity(*text);
  if (!id) return Fail(Wrap(id.error(), "parse replica identity"));
  auto step = [](Status st, std::string_view what) -> Status {
    if (!st) return Fail(Wrap(st.error(), what));
    return Ok();
  };

  // Empty values are written too: an identity without a certificate pin overwrites the one the
  // copy brought.
  const std::pair<std::string_view, const std::string*> link[] = {
      {"sync.primary_url", &id->PrimaryURL},       {"sync.till_id", &id->TillID},
      {"sync.bearer", &id->Bearer},                {"sync.receipt_prefix", &id->ReceiptPrefix},
      {"sync.till_name", &id->TillName},           {"sync.primary_cert_pin", &id->PrimaryCertPin},
  };
  for (const auto& [key, value] : link) {
    if (auto st = step(setValue(db, key, *value), fmt::format("apply identity {}", key)); !st) return Fail(st.error());
  }
  if (auto st = step(setValue(db, "sync.primary_cert_next_pin", ""), "apply identity sync.primary_cert_next_pin"); !st) {
    return Fail(st.error());
  }
  // The copy holds this till's earlier rows under the ids it had; they are
  // its own (after the link settings: a till that follows a main till logs
  // no change of them to a sales copy, and a changed till id queues nothing).
  nlohmann::json former = id->FormerTillIDs;
  if (auto st = step(setValue(db, "sync.former_till_ids", former.dump()), "apply identity former till ids"); !st) {
    return Fail(st.error());
  }
  // The current id joins the list only after the setting was saved. With former ids ["a"] and till
  // id "b", the setting holds ["a"], and the updates below match rows of both a and b.
  if (!id->TillID.empty()) former.push_back(id->TillID);
  for (std::string_view table : {"sales", "no_sale_events", "cleared_baskets"}) {
    // Own rows are marked by an empty till_id. The table name is put into the text because SQL
    // cannot bind it; it comes from the fixed list above.
    auto r = db.Exec(
        {}, fmt::format("UPDATE {} SET till_id = '' WHERE till_id IN (SELECT value FROM json_each(?))", table),
        former.dump());
    if (!r) return Fail(Wrap(r.error(), fmt::format("apply identity own {}", table)));
  }
  // The main till's holds of other tills' refunds and voids, as a copy from
  // a main till of an older build brought them: ended there long since,
  // they would hold the goods here for ever. Its sales copy tells this till
  // of the live ones, and this till's own are what it carried itself.
  for (std::string_view sql :
       {"DELETE FROM refund_holds WHERE till_id <> '' AND NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = "
        "refund_holds.id)",
        "DELETE FROM void_holds WHERE till_id <> ''"}) {
    // A refund hold of another till stays when a sale with its id exists; void holds have no such
    // exception. Both statements leave rows with an empty till_id alone.
    if (auto r = db.Exec({}, sql); !r) return Fail(Wrap(r.error(), "apply identity: drop the copied holds"));
  }
  // Unlike the link settings, an empty role leaves the stored one as it is.
  if (!id->TillRole.empty()) {
    if (auto st = step(setValue(db, "sync.till_role", id->TillRole), "apply identity sync.till_role"); !st) {
      return Fail(st.error());
    }
  }
  // The copy's seals are the main till's: its key is fetched on first use.
  if (auto st = secrets::ClearLocalKeyFile(key_path); !st) return Fail(Wrap(st.error(), "apply identity"));
  secrets::SetDefault(nullptr);

  // This runs before the device settings are written, so it cannot remove the new values.
  if (auto st = db::DeleteSettingsPrefixes({}, db, db::CloudIdentityPrefixes); !st) {
    return Fail(Wrap(st.error(), "clear inherited cloud identity"));
  }
  if (!id->DeviceID.empty()) {
    if (auto st = step(setValue(db, "marketplace.device_id", id->DeviceID), "apply identity device"); !st) {
      return Fail(st.error());
    }
    if (auto st = step(setValue(db, "marketplace.device_till_id", id->TillID), "apply identity device till"); !st) {
      return Fail(st.error());
    }
  }
  // One clock reading serves all the stamps below, so the cursors and the window floor name the
  // same moment.
  Time now = clock::Now();
  std::string stamp = FormatRFC3339UTC(now);
  CivilTime c = Civil(now, 0);
  std::string sqlite_stamp =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // The push cursors are moved to the join's time instead of staying where the copy had them. The
  // close cursor and the window floor use the zero-padded form with a space, such as 09:05:00 for
  // the time part, so that text order is time order.
  const std::tuple<std::string_view, std::string, std::string_view> cursors[] = {
      {"sync.push_cursor", stamp, "apply identity cursor"},
      {"sync.no_sale_push_cursor", stamp + "|", "apply identity no-sale cursor"},
      {"sync.cleared_basket_push_cursor", stamp + "|", "apply identity cleared-basket cursor"},
      {"sync.close_push_cursor", sqlite_stamp + "|", "apply identity close cursor"},
      // This till's first X and Z start at the join: the main till's
      // records, its shifts and its closes came in with the copy and are not
      // this till's trade.
      {"reports.eod_window_floor", sqlite_stamp, "apply identity close window"},
  };
  for (const auto& [key, value, what] : cursors) {
    if (auto st = step(setValue(db, key, value), what); !st) return Fail(st.error());
  }
  // Where the rows the copy carried end: they bound that first window, not
  // the join's time, which a clock stepped back after it would pass.
  nlohmann::json carried{{"floor", sqlite_stamp}};
  // COALESCE turns the NULL of an empty table into 0. With a highest outbox seq of 412, no shifts
  // and voucher row 37, the setting holds outbox 412, shifts 0 and voucher_rows 37 beside the
  // floor.
  for (auto [key, sql] : {std::pair{"outbox", "SELECT COALESCE(MAX(seq), 0) FROM sync_push_outbox"},
                          std::pair{"shifts", "SELECT COALESCE(MAX(rowid), 0) FROM shifts"},
                          std::pair{"voucher_rows", "SELECT COALESCE(MAX(rowid), 0) FROM voucher_transactions"}}) {
    int64_t last = 0;
    if (auto st = db.QueryRow({}, sql).Scan(last); !st) return Fail(Wrap(st.error(), "apply identity: the rows carried"));
    carried[key] = last;
  }
  if (auto st = step(setValue(db, "reports.eod_window_rows", carried.dump()), "apply identity carried rows"); !st) {
    return Fail(st.error());
  }
  // Here an empty id deletes the setting, so the register id that came with the copy cannot stay
  // in use.
  if (!id->RegisterID.empty()) {
    if (auto st = step(setValue(db, "sync.till_register_id", id->RegisterID), "apply till register identity"); !st) {
      return Fail(st.error());
    }
  } else if (auto r = db.Exec({}, "DELETE FROM settings WHERE key = 'sync.till_register_id'"); !r) {
    return Fail(Wrap(r.error(), "clear till register identity"));
  }
  if (auto st = step(deletePrefix(db, "display.effects_"), "clear inherited effects level"); !st) return Fail(st.error());
  for (std::string_view prefix : {"diagnostics.", "cloudsync.", "restore."}) {
    if (auto st = step(deletePrefix(db, prefix), fmt::format("clear inherited {}* settings", prefix)); !st) {
      return Fail(st.error());
    }
  }
  if (auto r = db.Exec({}, "DELETE FROM settings WHERE key = 'sync.restored_since'"); !r) {
    return Fail(Wrap(r.error(), "clear restored-copy marker"));
  }
  // The outbox it numbers is gone with the copy.
  if (auto r = db.Exec({}, "DELETE FROM settings WHERE key = ?", syncstore::kPushSentBackToKey); !r) {
    return Fail(Wrap(r.error(), "clear the number a main till sent this till back to"));
  }
  // Nobody stays signed in with a session of the main till.
  if (auto r = db.Exec({}, "DELETE FROM sessions"); !r) return Fail(Wrap(r.error(), "clear sessions"));
  // This must stay the last step: removed earlier, the file could not bring a half-applied
  // identity back for another run.
  if (auto st = removeIfThere(path); !st) return Fail(st.error());
  return true;
}

}  // namespace cv::fleet
