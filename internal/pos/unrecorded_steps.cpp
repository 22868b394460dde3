/*
 * Keeps refused payment steps in a vector and, where it can, mirrors each into a fixed-size slot
 * file, then replays them into the payment attempts. Open reads back the valid slots in sequence
 * order and reserves the file's room; Keep adds or replaces a step through putSlot and clearSlot;
 * WriteDown copies the list, writes it to the database and drops what is done. The list and the
 * slot bookkeeping share one mutex, which is not held during database calls, while a second one
 * keeps replay rounds apart. Without a usable file the descriptor stays at -1 and the same code
 * runs on memory alone.
 */
#include "internal/pos/unrecorded_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/time.h"
#include "internal/db/storage_error.h"
#include "internal/logging/logger.h"
#include "internal/pos/payment_reversal.h"

namespace cv::pos {

namespace {

// The file: kSlots places of kSlotBytes, each empty (its header all zero) or
// holding one step: "CVU1", the body's length (4 bytes, little endian), the
// first 16 hexadecimal digits of the body's SHA-256, then the body (JSON).
// A place half written when the till stopped fails its check and is read as
// empty.
constexpr size_t kSlots = 128;
constexpr size_t kSlotBytes = 2048;
constexpr size_t kHeaderBytes = 24;
// 128 places of 2048 bytes make 262144 bytes. With 24 taken by the header, a step's JSON may be at
// most 2024 bytes long.
constexpr size_t kFileBytes = kSlots * kSlotBytes;
constexpr std::string_view kMagic = "CVU1";

std::string checkOf(std::string_view body) { return SHA256Hex(body).substr(0, 16); }

// The attempt's own key, state and reason are left out of "begin": decode takes the key from the
// step, and WriteDown and Overlay take the outcome from it.
nlohmann::json encode(const UnrecordedSteps::Step& s, uint64_t seq) {
  nlohmann::json j = {{"seq", seq}, {"key", s.Key}, {"state", s.State}, {"reason", s.Reason}};
  if (s.Begin) {
    const payments::PaymentAttempt& a = *s.Begin;
    j["begin"] = {{"provider", a.Provider}, {"amount_minor", a.AmountMinor}, {"currency", a.Currency},
                  {"tender_ref", a.TenderRef}, {"kind", a.Kind},           {"method", a.Method},
                  {"plugin_id", a.PluginID},   {"sale_id", a.SaleID},      {"detail", a.Detail},
                  {"created_at", payments::ts(a.CreatedAt)}};
  }
  return j;
}

// Parses without throwing on malformed JSON. Text that is missing or of another type becomes "",
// and a step left without a key or state is refused, since it could not be matched to an attempt.
std::optional<std::pair<uint64_t, UnrecordedSteps::Step>> decode(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto text = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  UnrecordedSteps::Step s;
  s.Key = text(j, "key");
  s.State = text(j, "state");
  s.Reason = text(j, "reason");
  if (s.Key.empty() || s.State.empty()) return std::nullopt;
  if (auto b = j.find("begin"); b != j.end() && b->is_object()) {
    payments::PaymentAttempt a;
    a.Key = s.Key;
    a.Provider = text(*b, "provider");
    a.AmountMinor = b->value("amount_minor", int64_t{0});
    a.Currency = text(*b, "currency");
    a.TenderRef = text(*b, "tender_ref");
    a.Kind = text(*b, "kind");
    a.Method = text(*b, "method");
    a.PluginID = text(*b, "plugin_id");
    a.SaleID = text(*b, "sale_id");
    a.Detail = text(*b, "detail");
    // Both times are set from the one stored; a text that does not parse leaves them at their
    // defaults.
    if (auto at = ParseRFC3339(text(*b, "created_at"))) a.CreatedAt = a.UpdatedAt = at->time;
    s.Begin = std::move(a);
  }
  const uint64_t seq = j.value("seq", uint64_t{0});
  return std::make_pair(seq, std::move(s));
}

// A short write carries on from where it stopped, and an interrupted one is tried again. A write
// of zero bytes counts as failure, so the loop cannot spin.
bool writeAll(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// The file's whole room, taken now while the disk has it: written in place
// later, a step needs no space the disk may no longer have.
bool takeRoom(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (static_cast<size_t>(st.st_size) >= kFileBytes) return true;
  // Only the missing tail is filled, so steps already in the file survive: a file of 4096 bytes
  // gets 258048 zeros after its first two places.
  const std::string zeros(kFileBytes - static_cast<size_t>(st.st_size), '\0');
  return writeAll(fd, zeros.data(), zeros.size(), st.st_size) && ::fsync(fd) == 0;
}

}  // namespace

std::shared_ptr<UnrecordedSteps> UnrecordedSteps::Open(const std::string& path) {
  std::shared_ptr<UnrecordedSteps> s(new UnrecordedSteps());
  if (path.empty()) return s;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logging::L().Warnf("payment steps: {} cannot be opened ({}); steps the storage refuses are kept in memory only",
                       path, std::strerror(errno));
    return s;
  }
  std::string file(kFileBytes, '\0');
  ssize_t got = ::pread(fd, file.data(), file.size(), 0);
  std::vector<std::pair<uint64_t, held>> found;
  // Only places read in full are looked at: if 5000 bytes came back, places 0 and 1 are checked
  // and the third, ending at 6144, is not.
  for (size_t i = 0; got > 0 && i < kSlots && (i + 1) * kSlotBytes <= static_cast<size_t>(got); ++i) {
    std::string_view slot(file.data() + i * kSlotBytes, kSlotBytes);
    if (slot.substr(0, 4) != kMagic) continue;
    uint32_t len = 0;
    std::memcpy(&len, slot.data() + 4, 4);
    // The length comes from disk and may be anything, so it is bounded before it is used to cut
    // out the body.
    if (len > kSlotBytes - kHeaderBytes) continue;
    std::string_view body = slot.substr(kHeaderBytes, len);
    if (slot.substr(8, 16) != checkOf(body)) continue;
    if (auto d = decode(body)) found.push_back({d->first, held{std::move(d->second), static_cast<int>(i)}});
  }
  // Places are reused as they fall free, so their position says nothing about age; the sequence
  // number does.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  s->used_.assign(kSlots, false);
  for (auto& [seq, h] : found) {
    // Numbering goes on above the highest found: after steps 4 and 7 the next is 8, which sorts
    // behind both at a later start.
    s->seq_ = std::max(s->seq_, seq + 1);
    s->used_[h.slot] = true;
    s->held_.push_back(std::move(h));
  }
  if (!found.empty()) {
    logging::L().Infof("payment steps: {} step(s) the storage refused last time are written now", found.size());
  }
  if (!takeRoom(fd)) {
    logging::L().Warnf("payment steps: no room for {} ({}); steps the storage refuses are kept in memory only", path,
                       std::strerror(errno));
    ::close(fd);
    // With no descriptor kept, the places can no longer be cleared. The steps live on in memory,
    // and their copies on disk are read again at the next start.
    for (auto& h : s->held_) h.slot = -1;
    return s;
  }
  s->fd_ = fd;
  return s;
}

UnrecordedSteps::~UnrecordedSteps() {
  if (fd_ >= 0) ::close(fd_);
}

// Called with mu_ held. The slot is set to -1 first, so each early return leaves the step marked
// as memory only, and a place counts as used only once its bytes are synced. A number spent on a
// failed write leaves a gap, which does no harm because only the order matters.
void UnrecordedSteps::putSlot(held& h) {
  h.slot = -1;
  if (fd_ < 0) return;
  auto free = std::find(used_.begin(), used_.end(), false);
  std::string body = encode(h.step, seq_++).dump();
  if (free == used_.end() || body.size() > kSlotBytes - kHeaderBytes) {
    logging::L().Warnf("payment steps: step {} kept in memory only: {}", h.step.Key,
                       free == used_.end() ? "the file is full" : "too long for its file");
    return;
  }
  const int slot = static_cast<int>(free - used_.begin());
  std::string page(kSlotBytes, '\0');
  const uint32_t len = static_cast<uint32_t>(body.size());
  page.replace(0, 4, kMagic);
  std::memcpy(page.data() + 4, &len, 4);
  page.replace(8, 16, checkOf(body));
  page.replace(kHeaderBytes, body.size(), body);
  if (!writeAll(fd_, page.data(), page.size(), static_cast<off_t>(slot) * kSlotBytes) || ::fdatasync(fd_) != 0) {
    logging::L().Warnf("payment steps: step {} kept in memory only: {}", h.step.Key, std::strerror(errno));
    return;
  }
  used_[slot] = true;
  h.slot = slot;
}

// Zeroing the header is enough, since Open skips a place without the magic; the old body stays
// until it is overwritten. If the write fails the place remains marked as used, so no new step is
// put there in this run.
void UnrecordedSteps::clearSlot(int slot) {
  if (fd_ < 0 || slot < 0) return;
  const std::string zeros(kHeaderBytes, '\0');
  // A place that cannot be cleared is written again at the next start,
  // where the attempt it names is settled already and is left alone.
  if (!writeAll(fd_, zeros.data(), zeros.size(), static_cast<off_t>(slot) * kSlotBytes) || ::fdatasync(fd_) != 0) {
    logging::L().Warnf("payment steps: a written step stays in its file: {}", std::strerror(errno));
    return;
  }
  used_[slot] = false;
}

void UnrecordedSteps::Keep(Step step) {
  std::lock_guard lk(mu_);
  auto same = std::find_if(held_.begin(), held_.end(), [&](const held& h) { return h.step.Key == step.Key; });
  held h{std::move(step)};
  // The row may still be unwritten, and the later step may bring only an outcome; without the
  // earlier Begin there would be nothing to create the attempt from.
  if (same != held_.end() && !h.step.Begin) h.step.Begin = same->step.Begin;
  // Written in a new place before the old one goes: a stop in between leaves
  // both, and the later is read last.
  putSlot(h);
  if (same != held_.end()) {
    clearSlot(same->slot);
    *same = std::move(h);
    return;
  }
  held_.push_back(std::move(h));
}

size_t UnrecordedSteps::WriteDown(const Context& ctx, db::Querier& q) {
  std::lock_guard writing(writing_);
  // Works on a copy, so Keep is not blocked while the database writes. All takes mu_ itself, so it
  // must not be held here.
  std::vector<Step> steps = All();
  payments::PaymentAttemptRepo repo;
  for (const auto& s : steps) {
    bool mark = true;
    if (s.Begin) {
      auto begun = repo.Begin(ctx, q, *s.Begin);
      if (!begun && !Is(begun.error(), payments::ErrAttemptAlreadySettled)) {
        // Leaves this step and those after it in place. With A, B and C kept and B refused, A is
        // gone and the answer is 2.
        if (db::IsStorageError(begun.error())) break;
        // Another payment holds the key, or the attempt is not one the store
        // takes: nothing this till can write, ever.
        logging::L().Warnf("payment steps: attempt {} cannot be written and is dropped: {}", s.Key, begun.error());
        mark = false;
      }
    }
    if (mark) {
      payments::AttemptUpdate up;
      up.Reason = s.Reason;
      auto st = repo.Mark(ctx, q, s.Key, s.State, up);
      if (!st && db::IsStorageError(st.error())) break;
      if (!st && !Is(st.error(), payments::ErrAttemptAlreadySettled) && !Is(st.error(), payments::ErrAttemptNotFound)) {
        logging::L().Warnf("payment steps: outcome {} of attempt {} cannot be written and is dropped: {}", s.State,
                           s.Key, st.error());
      }
      if (st && s.State == payments::kAttemptApproved) {
        // Card money that went back is settled: its problem with it.
        if (auto a = repo.Get(ctx, q, s.Key); a && *a && (*a)->Kind == payments::kKindReversal) reversalSettled(**a);
      }
      if (st) logging::L().Infof("payment steps: attempt {} written as {} ({})", s.Key, s.State, s.Reason);
    }
    std::lock_guard lk(mu_);
    // Compares the whole step, not just its key: if "unknown" was being written while Keep
    // replaced it with "approved", nothing matches and the newer outcome is not lost.
    auto it = std::find_if(held_.begin(), held_.end(), [&](const held& h) { return h.step == s; });
    if (it == held_.end()) continue;  // kept again meanwhile: the later step waits for its round
    clearSlot(it->slot);
    held_.erase(it);
  }
  std::lock_guard lk(mu_);
  return held_.size();
}

std::optional<UnrecordedSteps::Step> UnrecordedSteps::Kept(std::string_view key) const {
  std::lock_guard lk(mu_);
  for (const auto& h : held_) {
    if (h.step.Key == key) return h.step;
  }
  return std::nullopt;
}

std::vector<UnrecordedSteps::Step> UnrecordedSteps::All() const {
  std::lock_guard lk(mu_);
  std::vector<Step> out;
  for (const auto& h : held_) out.push_back(h.step);
  return out;
}

// For example, with open attempts A (10:00) and C (10:10), a kept "approved" for A and a kept
// "unknown" for B with a Begin of 10:05, the result is B, C.
std::vector<payments::PaymentAttempt> UnrecordedSteps::Overlay(std::vector<payments::PaymentAttempt> open) const {
  auto isOpen = [](std::string_view state) {
    return state == payments::kAttemptPending || state == payments::kAttemptUnknown;
  };
  std::vector<Step> kept = All();
  std::vector<payments::PaymentAttempt> out;
  for (auto& a : open) {
    auto k = std::find_if(kept.begin(), kept.end(), [&](const Step& s) { return s.Key == a.Key; });
    if (k != kept.end() && !isOpen(k->State)) continue;
    if (k != kept.end()) {
      a.State = k->State;
      a.Reason = k->Reason;
    }
    out.push_back(std::move(a));
  }
  for (const auto& k : kept) {
    if (!k.Begin || !isOpen(k.State)) continue;
    // A round may have created the row and then been refused the mark, so a step with a Begin can
    // already be in the list; this keeps it from showing twice.
    if (std::any_of(out.begin(), out.end(), [&](const payments::PaymentAttempt& a) { return a.Key == k.Key; })) continue;
    payments::PaymentAttempt a = *k.Begin;
    a.Key = k.Key;
    a.State = k.State;
    a.Reason = k.Reason;
    out.push_back(std::move(a));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.CreatedAt < y.CreatedAt; });
  return out;
}

bool UnrecordedSteps::Empty() const {
  std::lock_guard lk(mu_);
  return held_.empty();
}

}  // namespace cv::pos
