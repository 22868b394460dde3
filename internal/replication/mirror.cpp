/*
 * Answers a till that copies sales and closes from this one, either page by page out of a change
 * log or as a full state transfer. The feed serves only a caller whose epoch matches and whose
 * position lies between the log's horizon and head; otherwise a 410 answer sends it to the state
 * transfer. That transfer pins a resume position on its first page, walks sales, closes and peer
 * closes by cursor, and leaves the caller to continue the feed from there. Both build pages with
 * the same envelope and byte limit, and note the caller's position through MirrorAcks.
 */
#include "internal/replication/mirror.h"

#include <zlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/salesmirror/copy_switch.h"
#include "internal/salesmirror/repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::replication {

namespace {

using J = nlohmann::ordered_json;
using salesmirror::SalesMirrorRepo;

// Accepts only text that is a number from end to end: "12x", " 12", "+5", empty text and values
// beyond 64 bits all give nullopt.
std::optional<int64_t> parseI64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isCalendarDate(std::string_view s) { return ParseDate(s).has_value(); }

MirrorAnswer fail(int status, std::string_view code, std::string_view message, std::string_view epoch = {},
                  std::optional<int64_t> horizon = std::nullopt, std::optional<int64_t> head = std::nullopt) {
  return {status, mirrorErrorJSON(code, message, epoch, horizon, head)};
}

// The records are already JSON text and are spliced in as they are, so each must be one complete
// value. The header must be a non-empty object, because the records list is appended after a
// comma.
MirrorAnswer data(const J& header, const std::vector<std::string>& records) {
  std::string head = header.dump();
  head.pop_back();  // the closing brace: the records follow
  // The fixed text around the header and records takes 36 bytes, so 64 spare bytes cover it; each
  // record adds one for its comma.
  size_t size = head.size() + 64;
  for (const auto& r : records) size += r.size() + 1;
  // A page is up to its byte limit of records: written once into its room.
  std::string body;
  body.reserve(size);
  body += R"({"data":)";
  body += head;
  body += R"(,"records":[)";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) body += ',';
    body += records[i];
  }
  body += R"(]},"error":null})";
  return {200, std::move(body)};
}

}  // namespace

// True only while no primary URL is set and copying is switched on; with a URL set, the switch
// isn't read at all.
bool salesMirrorMainGate(const Context& ctx, db::DB& db) {
  return fleet::settingTrim(ctx, db, "sync.primary_url").empty() && salesmirror::CopyOn(ctx, db);
}

Result<std::string> salesMirrorEpoch(const Context& ctx, db::DB& db) {
  settings::SettingsRepo repo(db);
  auto have = repo.Get(ctx, db, "sales_mirror.epoch");
  if (!have) return Fail(have.error());
  // A stored value goes back exactly as stored, outer spaces included. One made only of whitespace
  // counts as blank and falls through to a new id.
  if (*have && !TrimSpace(**have).empty()) return **have;
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  if (*have) {
    // A blank value stands: replace it once, then read back what won.
    if (auto st = repo.Set(ctx, db, "sales_mirror.epoch", *id); !st) return Fail(st.error());
    return *id;
  }
  return repo.GetOrCreate(ctx, db, "sales_mirror.epoch", *id);
}

// Blank, unreadable, zero and negative settings all give def. There is no upper bound here, and
// def itself isn't checked.
int64_t salesMirrorSettingInt(const Context& ctx, db::DB& db, std::string_view key, int64_t def) {
  auto v = parseI64(fleet::settingTrim(ctx, db, key));
  return v && *v >= 1 ? *v : def;
}

// Gives a page size from 1 to 500: "20" stays 20, "750" becomes 500, and "", "abc" or "0" become
// 200. A number too large for 64 bits fails to parse, so it gives 200 as well. The cap is applied
// before the cast, which keeps the value within int.
int parseMirrorLimit(std::string_view s) {
  auto v = parseI64(s);
  if (!v || *v < 1) return 200;
  return static_cast<int>(std::min<int64_t>(*v, 500));
}

// Mirrors the envelope of a good page, with data null. Epoch, horizon and head_seq appear only
// when given; a horizon of 0 is still written, because presence is tested rather than value.
std::string mirrorErrorJSON(std::string_view code, std::string_view message, std::string_view epoch,
                            std::optional<int64_t> horizon, std::optional<int64_t> head) {
  J e{{"code", code}, {"message", message}};
  if (!epoch.empty()) e["epoch"] = epoch;
  if (horizon) e["horizon"] = *horizon;
  if (head) e["head_seq"] = *head;
  return J{{"data", nullptr}, {"error", e}}.dump();
}

// Joins the three parts with NUL bytes, so none of them may contain one: the decoder refuses text
// with more than two.
std::string encodeMirrorStateCursor(std::string_view phase, std::string_view k1, std::string_view k2) {
  return Base64Encode(fmt::format("{}{}{}{}{}", phase, '\0', k1, '\0', k2), kBase64URL);
}

std::optional<MirrorStateCursor> decodeMirrorStateCursor(std::string_view text) {
  // No cursor is valid and means the start of a transfer; nullopt is kept for text that can't be
  // read.
  if (text.empty()) return MirrorStateCursor{};
  auto decoded = Base64Decode(text, kBase64URL);
  if (!decoded) return std::nullopt;
  const std::string& raw = *decoded;
  size_t a = raw.find('\0');
  if (a == std::string::npos) return std::nullopt;
  size_t b = raw.find('\0', a + 1);
  // Exactly two separators are required. For "sales", "d", "17" the NULs sit at a = 5 and b = 7,
  // so k1 is the one byte from 6 and k2 is everything from 8.
  if (b == std::string::npos || raw.find('\0', b + 1) != std::string::npos) return std::nullopt;
  MirrorStateCursor c{raw.substr(0, a), raw.substr(a + 1, b - a - 1), raw.substr(b + 1)};
  // ServeMirrorState handles whatever isn't "sales" or "closes" as the peer phase, so an unknown
  // name has to be stopped here.
  if (c.phase != "sales" && c.phase != "closes" && c.phase != "peer") return std::nullopt;
  return c;
}

std::string Gzip(std::string_view in) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own;
  // Gunzip uses the same setting to read them.
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst-case size for this stream, which lets a single Z_FINISH call write
  // everything; the string is then cut to the bytes really produced.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Unpacks one gzip stream of at most cap bytes. Input that ends early, is damaged or unpacks to
// more than cap gives an error, never partial output.
Result<std::string> Gunzip(std::string_view in, size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail(Error("gunzip: init"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each 64 KiB block, so memory use passes cap by one block at most. With cap
    // 100000, the first block brings 65536 bytes and goes on; a full second one makes 131072 and
    // ends the loop with an error, even if the stream finished in that block.
    if (out.size() > cap) rc = Z_BUF_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && out.size() <= cap) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(Error("gunzip: the answer is cut or too large"));
  return out;
}

// Keeps the last written position of each till in memory so that frequent polls don't each cause a
// database write. A failed write is only logged, so the caller still gets its page.
void MirrorAcks::Record(const Context& ctx, const SalesMirrorRepo& repo, const std::string& till,
                        const std::string& epoch, int64_t seq, bool forced, Time now) {
  {
    std::lock_guard lk(mu_);
    auto it = marks_.find(till);
    // An unforced repeat of the same position in the same epoch is never written again. With a
    // mark at 100, position 149 waits until five seconds have passed since that mark, while 150 is
    // written at once. A step backwards also waits for the five seconds.
    bool write = forced || it == marks_.end() || it->second.epoch != epoch ||
                 (seq != it->second.seq && (seq - it->second.seq >= 50 || now - it->second.at >= std::chrono::seconds(5)));
    if (!write) return;
    // The mark is set before the write and the lock is released in between, so the database call
    // doesn't hold up other tills and a parallel call for this till sees the new mark.
    marks_[till] = {epoch, seq, now};
  }
  if (auto st = repo.UpsertAck(ctx, till, epoch, seq, now); !st) {
    logging::L().Warnf("sales mirror: record till {}'s acknowledgement: {}", till, st.error());
    std::lock_guard lk(mu_);
    // Without this the mark would claim a position that was never stored, and the next calls could
    // skip the write.
    marks_.erase(till);
  }
}

// ---- the feed ----

MirrorAnswer ServeMirrorFeed(const Context& ctx, db::DB& db, MirrorAcks& acks, const MirrorServe& s,
                             std::string_view epoch, std::optional<std::string_view> after_text,
                             std::string_view limit_text) {
  // A missing parameter starts at 0, but one that is present and empty is refused as a bad
  // request.
  int64_t after = 0;
  if (after_text) {
    auto v = parseI64(*after_text);
    if (!v || *v < 0) return fail(400, "bad_request", "after must be a non-negative integer");
    after = *v;
  }
  SalesMirrorRepo repo(db);
  auto head = repo.LogHead(ctx);
  // The horizon is read only if the head was; otherwise the head's error is carried along. The
  // loads below are chained in the same way, so one test covers them all.
  auto horizon = head ? repo.LogHorizon(ctx) : Result<int64_t>(Fail(head.error()));
  if (!head || !horizon) return fail(500, "server", "could not read the change log");
  // Both ends are allowed: with horizon 40 and head 90, positions 40 to 90 are served, while 39
  // and 91 get the 410.
  if (epoch != s.epoch || after < *horizon || after > *head) {
    return fail(410, "horizon_passed", "re-sync by state", s.epoch, *horizon, *head);
  }
  // Asking for what follows a position acknowledges everything up to it. This comes after the
  // range check, so a refused position is never recorded.
  acks.Record(ctx, repo, s.requester, s.epoch, after, false, s.now);
  auto entries = repo.ReadLog(ctx, after, parseMirrorLimit(limit_text));
  if (!entries) return fail(500, "server", "could not read the change log");
  // Entries logged since the head was read are left for the next page, which keeps to_seq from
  // passing head_seq.
  std::erase_if(*entries, [&](const salesmirror::MirrorLogEntry& e) { return e.Seq > *head; });
  // The log may have been trimmed between the first check and the read. Entries right after the
  // caller's position could then be absent from the page with nothing to show it, so the horizon
  // is checked once more.
  auto again = repo.LogHorizon(ctx);
  if (!again || after < *again) {
    return fail(410, "horizon_passed", "re-sync by state", s.epoch, again ? *again : *horizon, *head);
  }

  std::vector<std::string> sale_ids, close_ids;
  std::vector<salesmirror::MirrorPeerCloseKey> peer_keys;
  for (const auto& e : *entries) {
    // Closes without an origin till are loaded separately from those of peers. The requester's own
    // closes go in no list, since it doesn't get them back.
    if (e.Op == "sale") sale_ids.push_back(e.RefID);
    else if (e.Op == "close" && e.OriginTillID.empty()) close_ids.push_back(e.RefID);
    else if (e.Op == "close" && e.OriginTillID != s.requester) peer_keys.push_back({e.OriginTillID, e.RefID});
  }
  auto sales = repo.LoadMirrorSales(ctx, sale_ids, s.own_id, s.own_name);
  auto closes = sales ? repo.LoadMirrorCloses(ctx, close_ids, s.own_id, s.own_name)
                      : Result<std::map<std::string, salesmirror::MirrorClose>>(Fail(sales.error()));
  auto peers = closes ? repo.LoadMirrorPeerCloses(ctx, peer_keys)
                      : Result<std::map<salesmirror::MirrorPeerCloseKey, salesmirror::MirrorClose>>(Fail(closes.error()));
  if (!peers) {
    logging::L().Errorf("sales mirror: build page after {} for till {}: {}", after, s.requester, peers.error());
    return fail(500, "server", "could not build the page");
  }
  std::vector<std::string> records;
  // Position in records by key: an entry that repeats a key replaces the earlier record in place,
  // so the page holds it once, with the later Seq.
  std::map<std::string, size_t> at;
  // How many of the page's entries still name each sale: the last one takes
  // the loaded sale over instead of copying it.
  std::map<std::string_view, int> uses;
  for (const auto& e : *entries) {
    if (e.Op == "sale") ++uses[e.RefID];
  }
  size_t bytes = 0;
  int64_t to = after;
  for (const auto& e : *entries) {
    std::optional<salesmirror::MirrorRecord> rec;
    std::string key = e.Op + '\0' + e.RefID;
    if (e.Op == "sale") {
      if (auto it = sales->find(e.RefID); it != sales->end()) {
        bool own = it->second.OriginTillID == s.requester && !s.own_whole;
        const bool last = --uses[e.RefID] == 0;
        rec = {.Seq = e.Seq,
               .Op = "sale",
               .Sale = own ? salesmirror::OwnSaleStub(it->second) : last ? std::move(it->second) : it->second};
      } else {
        // The log still names the sale but it no longer loads, so the caller gets its id marked as
        // gone.
        rec = {.Seq = e.Seq, .Op = "sale", .ID = e.RefID, .Gone = true};
      }
    } else if (e.Op == "close" && e.OriginTillID != s.requester) {
      // Two tills may use the same close id, so the origin is part of the key.
      key += '\0' + e.OriginTillID;
      std::optional<salesmirror::MirrorClose> c;
      if (e.OriginTillID.empty()) {
        if (auto it = closes->find(e.RefID); it != closes->end()) c = it->second;
      } else if (auto it = peers->find({e.OriginTillID, e.RefID}); it != peers->end()) {
        c = it->second;
      }
      rec = c ? salesmirror::MirrorRecord{.Seq = e.Seq, .Op = "close", .Close = c}
              : salesmirror::MirrorRecord{.Seq = e.Seq, .Op = "close", .ID = e.RefID, .Gone = true};
    }
    if (rec) {
      std::string js = salesmirror::MirrorRecordJSON(*rec);
      auto it = at.find(key);
      // A replacement counts only the difference: 100 bytes with a 30-byte record replaced by one
      // of 50 makes 120. The first record is taken whatever its size, or one over the limit would
      // block the feed for good.
      size_t would = it == at.end() ? bytes + js.size() : bytes - records[it->second].size() + js.size();
      if (!records.empty() && would > kMirrorPageBytes) break;
      bytes = would;
      if (it == at.end()) {
        at[key] = records.size();
        records.push_back(std::move(js));
      } else {
        records[it->second] = std::move(js);
      }
    }
    // Moves on even for entries that gave no record, such as the requester's own closes, so they
    // aren't read again. After a break it stays at the last entry handled, where the next page
    // begins.
    to = e.Seq;
  }
  J header{{"feed_version", 1}, {"epoch", s.epoch}, {"main_till_id", s.own_id}, {"from_seq", after},
           {"to_seq", to}, {"head_seq", *head}, {"horizon", *horizon}, {"more", to < *head}};
  return data(header, records);
}

// ---- the state transfer ----

MirrorAnswer ServeMirrorState(const Context& ctx, db::DB& db, MirrorAcks& acks, const MirrorServe& s,
                              std::string_view epoch, std::string_view from_date, std::string_view cursor_text,
                              std::string_view resume_text, std::string_view limit_text) {
  auto cur = decodeMirrorStateCursor(cursor_text);
  if (!isCalendarDate(from_date) || !cur) {
    return fail(400, "bad_request", "from_date (YYYY-MM-DD) and a valid cursor are required");
  }
  SalesMirrorRepo repo(db);
  auto head = repo.LogHead(ctx);
  auto horizon = head ? repo.LogHorizon(ctx) : Result<int64_t>(Fail(head.error()));
  if (!head || !horizon) return fail(500, "server", "could not read the change log");
  // The first page pins the head before any rows are read, so changes made during the transfer
  // come later through the feed. Later pages must pass that value back; a missing or unreadable
  // one becomes -1, below any horizon of zero or more.
  int64_t resume = cursor_text.empty() ? *head : parseI64(resume_text).value_or(-1);
  // Checked on every page: once the horizon passes the resume position, the feed couldn't continue
  // from it and the transfer has to start again.
  if (epoch != s.epoch || resume < *horizon || resume > *head) {
    return fail(410, "horizon_passed", "restart the re-sync", s.epoch, *horizon, *head);
  }
  // Forced, because the new position may lie behind the last mark or follow it too closely for a
  // normal write.
  if (cursor_text.empty()) acks.Record(ctx, repo, s.requester, s.epoch, resume, true, s.now);
  // The sales and peer phases use k2 as a row id, with empty meaning 0. In the closes phase it is
  // a close id, so it needn't be a number.
  std::optional<int64_t> k2 = cur->k2.empty() ? std::optional<int64_t>(0) : parseI64(cur->k2);
  if (cur->phase != "closes" && !k2) return fail(400, "bad_request", "a valid cursor is required");
  const int limit = parseMirrorLimit(limit_text);
  const std::string from(from_date);

  std::vector<std::string> records;
  size_t bytes = 0;
  bool full = false;  // the byte limit ended the page
  // Takes one record unless it would pass the byte limit.
  auto take = [&](const salesmirror::MirrorRecord& r) {
    std::string js = salesmirror::MirrorRecordJSON(r);
    // The comma expression sets full and returns false. As in the feed, the first record passes
    // whatever its size, so each page can move forward.
    if (!records.empty() && bytes + js.size() > kMirrorPageBytes) return full = true, false;
    bytes += js.size();
    records.push_back(std::move(js));
    return true;
  };
  MirrorStateCursor next = *cur;
  bool more = true;
  size_t consumed = 0, listed = 0;
  if (cur->phase == "sales") {
    auto ids = repo.StateSaleIDs(ctx, from, cur->k1, *k2, limit, s.requester);
    std::vector<std::string> own, whole;
    if (ids) {
      for (size_t i = 0; i < ids->IDs.size(); ++i) {
        // With own_whole set, the requester's own sales are loaded and sent in full instead of as
        // stubs.
        if (s.own_whole) ids->Own[i] = false;
        (ids->Own[i] ? own : whole).push_back(ids->IDs[i]);
      }
    }
    auto stubs = ids ? repo.LoadMirrorSaleHeaders(ctx, own, s.own_id, s.own_name)
                     : Result<std::map<std::string, salesmirror::MirrorSale>>(Fail(ids.error()));
    auto sales = stubs ? repo.LoadMirrorSales(ctx, whole, s.own_id, s.own_name) : stubs;
    if (!sales) return fail(500, "server", "could not read sales");
    listed = ids->IDs.size();
    // Walks the id list rather than the loaded maps, because the cursor depends on the list's
    // order. A listed sale that didn't load sends nothing but is still stepped over.
    for (size_t i = 0; i < listed; ++i) {
      const auto& id = ids->IDs[i];
      const auto& from_map = ids->Own[i] ? *stubs : *sales;
      if (auto it = from_map.find(id); it != from_map.end()) {
        auto sale = ids->Own[i] ? salesmirror::OwnSaleStub(it->second) : it->second;
        if (!take({.Seq = resume, .Op = "sale", .Sale = sale})) break;
      }
      next = {"sales", ids->LocalDates[i], std::to_string(ids->RowIDs[i])};
      ++consumed;
    }
    // Only a short list that was used up ends the phase. With limit 200, 150 listed and 120 taken
    // stays in sales after the 120th; 200 listed and taken also stays, and an empty following page
    // would then move on to closes. More stays true, as later phases remain.
    if (consumed == listed && static_cast<int>(listed) < limit) next = {"closes", "", ""};
  } else if (cur->phase == "closes") {
    auto ids = repo.StateCloseIDs(ctx, from, cur->k1, cur->k2, limit);
    auto closes = ids ? repo.LoadMirrorCloses(ctx, ids->IDs, s.own_id, s.own_name)
                      : Result<std::map<std::string, salesmirror::MirrorClose>>(Fail(ids.error()));
    if (!closes) return fail(500, "server", "could not read closes");
    listed = ids->IDs.size();
    for (size_t i = 0; i < listed; ++i) {
      if (auto it = closes->find(ids->IDs[i]); it != closes->end()) {
        if (!take({.Seq = resume, .Op = "close", .Close = it->second})) break;
      }
      next = {"closes", ids->CreatedAts[i], ids->IDs[i]};
      ++consumed;
    }
    if (consumed == listed && static_cast<int>(listed) < limit) next = {"peer", "", ""};
  } else {
    auto keys = repo.StatePeerCloseKeys(ctx, from, cur->k1, *k2, limit, s.requester);
    auto closes = keys ? repo.LoadMirrorPeerCloses(ctx, keys->Keys)
                       : Result<std::map<salesmirror::MirrorPeerCloseKey, salesmirror::MirrorClose>>(
                             Fail(keys.error()));
    if (!closes) return fail(500, "server", "could not read closes");
    listed = keys->Keys.size();
    for (size_t i = 0; i < listed; ++i) {
      if (auto it = closes->find(keys->Keys[i]); it != closes->end()) {
        if (!take({.Seq = resume, .Op = "close", .Close = it->second})) break;
      }
      next = {"peer", keys->CreatedAts[i], std::to_string(keys->RowIDs[i])};
      ++consumed;
    }
    // No phase follows this one, so more is true only if the byte limit cut the page or the list
    // was as long as the limit.
    more = full || (static_cast<int>(listed) == limit && consumed == listed);
  }
  // The last page has an empty next_cursor, which as a request would start a new transfer, so the
  // caller must stop when more is false.
  J header{{"feed_version", 1},
           {"epoch", s.epoch},
           {"main_till_id", s.own_id},
           {"resume_seq", resume},
           {"next_cursor", more ? encodeMirrorStateCursor(next.phase, next.k1, next.k2) : ""},
           {"more", more}};
  return data(header, records);
}

// Steps back in blocks of 24 hours and keeps the first ten characters of the local timestamp, its
// YYYY-MM-DD part.
std::string localDateDaysAgo(Time t, int days) {
  return FormatRFC3339Local(t - std::chrono::hours(24) * days).substr(0, 10);
}

std::string SalesMirrorStatusJSON(const SalesMirrorStatus& s) {
  J j{{"state", s.state}, {"epoch", s.epoch}, {"cursor", s.cursor}, {"head_seq", s.head_seq},
      {"lag_records", s.lag_records}};
  // These three keys are left out while empty, so a reader must not expect them; the others are
  // always present.
  if (!s.last_pull_at.empty()) j["last_pull_at"] = s.last_pull_at;
  if (!s.last_apply_at.empty()) j["last_apply_at"] = s.last_apply_at;
  if (!s.last_error.empty()) j["last_error"] = s.last_error;
  j["rejected"] = s.rejected;
  return j.dump();
}

}  // namespace cv::replication
