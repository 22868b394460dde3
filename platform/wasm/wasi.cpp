// WASI preview 1 for plug-in commands: arguments, environment, the three
// standard streams, clocks, sleeping through poll_oneoff, randomness and
// exit. There is no file system: every other descriptor is unknown. A guest
// pointer that leaves its memory answers EFAULT, never a trap.
#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/wasm/engine_internal.h"

namespace cv::wasm::internal {

namespace {

// WASI's own errno numbers, which differ from the host's: a bad descriptor is 8 here but 9 on
// Linux, so a host errno must not be passed through.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kBadF = 8;
constexpr uint32_t kFault = 21;
constexpr uint32_t kInval = 28;
constexpr uint32_t kIO = 29;
constexpr uint32_t kSPipe = 70;

constexpr uint8_t kFiletypeCharacterDevice = 2;

// The cast is unchecked, so each HostCall that reaches these functions must be a RunCall. Per-run
// state such as the stdin position lives there, and the functions themselves hold none.
WasiState& stateOf(HostCall& hc) { return static_cast<RunCall&>(hc).wasi; }

// An i32 argument sits in a 64-bit slot; only its low half counts.
uint32_t u32(const uint64_t* a, int i) { return static_cast<uint32_t>(a[i]); }

// Returns false, with nothing written, when the four bytes do not lie wholly in memory. The copy
// goes through memcpy because a guest address need not be aligned.
bool put32(HostCall& hc, uint32_t ptr, uint32_t v) {
  uint8_t* p = hc.memory().Span(ptr, 4);
  if (!p) return false;
  std::memcpy(p, &v, 4);  // WebAssembly memory is little-endian, like the host
  return true;
}

bool put64(HostCall& hc, uint32_t ptr, uint64_t v) {
  uint8_t* p = hc.memory().Span(ptr, 8);
  if (!p) return false;
  std::memcpy(p, &v, 8);
  return true;
}

bool get32(HostCall& hc, uint32_t ptr, uint32_t& v) {
  uint8_t* p = hc.memory().Span(ptr, 4);
  if (!p) return false;
  std::memcpy(&v, p, 4);
  return true;
}

bool stdio(uint32_t fd) { return fd <= 2; }

// Writes a list of texts as argv/environ do: a pointer per text into one
// buffer of NUL-terminated texts.
uint32_t putList(HostCall& hc, const std::vector<std::string>& list, uint32_t ptrs, uint32_t buf) {
  uint32_t at = buf;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    // Each text takes its size plus one for the NUL, the same count putSizes reports. With "a" and
    // "bc" and buf 100, the pointers are 100 and 102 and five bytes are used. Text and pointer
    // slot are both checked before this text is copied.
    uint8_t* p = hc.memory().Span(at, static_cast<uint32_t>(s.size() + 1));
    if (!p || !put32(hc, ptrs + static_cast<uint32_t>(i * 4), at)) return kFault;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    at += static_cast<uint32_t>(s.size() + 1);
  }
  return kSuccess;
}

// The guest calls this first to size the buffers it then hands to putList, so the total must count
// each NUL. An empty list gives 0 and 0.
uint32_t putSizes(HostCall& hc, const std::vector<std::string>& list, uint32_t count_ptr, uint32_t size_ptr) {
  uint32_t total = 0;
  for (const auto& s : list) total += static_cast<uint32_t>(s.size() + 1);
  if (!put32(hc, count_ptr, static_cast<uint32_t>(list.size())) || !put32(hc, size_ptr, total)) return kFault;
  return kSuccess;
}

// Clock 0 is wall time. Each other id reads the steady clock, the one that sleepUntil and the
// run's deadline are measured on.
uint64_t nowNanos(uint32_t clock_id) {
  using namespace std::chrono;
  if (clock_id == 0) return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Sleeps until the monotonic time `until` (nanoseconds), waking for the run's
// deadline and cancellation; false when the run must end first.
bool sleepUntil(HostCall& hc, uint64_t until) {
  using namespace std::chrono;
  for (;;) {
    uint64_t now = nowNanos(1);
    if (now >= until) return true;
    auto wake = steady_clock::time_point(nanoseconds(until));
    if (hc.Deadline() <= steady_clock::now() || hc.Cancelled()) return false;
    // Cancellation is only noticed by asking, so no step is longer than 20 ms; a nearer target or
    // deadline shortens it. A wait of 50 ms takes steps of about 20, 20 and 10.
    auto step = std::min(wake, std::min(hc.Deadline(), steady_clock::now() + milliseconds(20)));
    std::this_thread::sleep_until(step);
  }
}

void pollOneoff(HostCall& hc, const uint64_t* a, uint64_t* r) {
  const uint32_t in = u32(a, 0), out = u32(a, 1), nsubs = u32(a, 2), nevents_ptr = u32(a, 3);
  if (nsubs == 0) {
    r[0] = kInval;
    return;
  }
  // The cap also keeps the products below within 32 bits: 4096 * 48 is 196608.
  if (nsubs > 4096) {
    r[0] = kInval;
    return;
  }
  uint8_t* subs = hc.memory().Span(in, nsubs * 48);
  uint8_t* events = hc.memory().Span(out, nsubs * 32);
  if (!subs || !events) {
    r[0] = kFault;
    return;
  }
  // Descriptor subscriptions are ready at once (standard streams never
  // block); with none, the earliest clock is slept to.
  uint32_t n = 0;
  uint64_t earliest = UINT64_MAX;
  int earliest_idx = -1;
  for (uint32_t i = 0; i < nsubs; ++i) {
    const uint8_t* s = subs + i * 48;
    // A subscription is 48 bytes, with user data at 0, this tag at 8 and its body from 16. An
    // event is 32 bytes, with user data at 0, the error at 8 and the type at 10.
    uint8_t tag = s[8];
    uint8_t* ev = events + n * 32;
    if (tag == 1 || tag == 2) {
      uint32_t fd;
      std::memcpy(&fd, s + 16, 4);
      std::memset(ev, 0, 32);
      std::memcpy(ev, s, 8);
      uint16_t err = stdio(fd) ? 0 : kBadF;
      std::memcpy(ev + 8, &err, 2);
      ev[10] = tag;
      uint64_t nbytes = 0;
      if (fd == 0 && tag == 1) {
        const auto& st = stateOf(hc);
        nbytes = st.cfg->stdin_data.size() - std::min(st.stdin_pos, st.cfg->stdin_data.size());
      }
      std::memcpy(ev + 16, &nbytes, 8);
      ++n;
    } else if (tag == 0) {
      uint32_t id;
      uint64_t timeout;
      uint16_t flags;
      std::memcpy(&id, s + 16, 4);
      std::memcpy(&timeout, s + 24, 8);
      std::memcpy(&flags, s + 40, 2);
      uint64_t until;
      if (flags & 1) {  // absolute
        // An absolute wall time becomes a steady one by adding what is left of it: with 5 s to go
        // and the steady clock at 100 s, until is 105 s. A time already past adds nothing, so
        // there is no wait. For the other clocks timeout is a steady time already.
        until = id == 0 ? nowNanos(1) + (timeout > nowNanos(0) ? timeout - nowNanos(0) : 0) : timeout;
      } else {
        uint64_t now = nowNanos(1);
        until = timeout > UINT64_MAX - now ? UINT64_MAX : now + timeout;
      }
      // On a tie the earlier subscription wins. Only its index is kept, since at most one clock
      // event is reported.
      if (until < earliest) {
        earliest = until;
        earliest_idx = static_cast<int>(i);
      }
    } else {
      r[0] = kInval;
      return;
    }
  }
  if (n == 0 && earliest_idx >= 0) {
    if (!sleepUntil(hc, earliest)) {
      // A deadline that passed is the limit, whatever else ended meanwhile.
      if (std::chrono::steady_clock::now() >= hc.Deadline()) {
        hc.DeadlineReached();
      } else {
        hc.Trap("cancelled");
      }
      // r[0] is left unset: the outcome goes through DeadlineReached or Trap, not through an
      // errno.
      return;
    }
    uint8_t* ev = events;
    std::memset(ev, 0, 32);
    std::memcpy(ev, subs + earliest_idx * 48, 8);
    ev[10] = 0;
    n = 1;
  }
  r[0] = put32(hc, nevents_ptr, n) ? kSuccess : kFault;
}

// Buffers are checked and handed over one at a time, so an error at a later one leaves the earlier
// ones delivered and the count unwritten.
void fdWrite(HostCall& hc, const uint64_t* a, uint64_t* r) {
  const uint32_t fd = u32(a, 0), iovs = u32(a, 1), n = u32(a, 2), written_ptr = u32(a, 3);
  if (fd != 1 && fd != 2) {
    r[0] = kBadF;
    return;
  }
  const auto& cfg = *stateOf(hc).cfg;
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t base, len;
    if (!get32(hc, iovs + i * 8, base) || !get32(hc, iovs + i * 8 + 4, len)) {
      r[0] = kFault;
      return;
    }
    const uint8_t* p = hc.memory().Span(base, len);
    if (!p) {
      r[0] = kFault;
      return;
    }
    if (fd == 1) {
      // Without a callback the output is dropped yet counted as written. A false answer ends a
      // stdout write with an I/O error; stderr has no such check.
      if (cfg.stdout_write && !cfg.stdout_write(reinterpret_cast<const char*>(p), len)) {
        r[0] = kIO;
        return;
      }
    } else if (cfg.stderr_write) {
      cfg.stderr_write(reinterpret_cast<const char*>(p), len);
    }
    total += len;
  }
  r[0] = put32(hc, written_ptr, total) ? kSuccess : kFault;
}

void fdRead(HostCall& hc, const uint64_t* a, uint64_t* r) {
  const uint32_t fd = u32(a, 0), iovs = u32(a, 1), n = u32(a, 2), read_ptr = u32(a, 3);
  if (fd != 0) {
    r[0] = stdio(fd) ? kBadF : kBadF;
    return;
  }
  auto& st = stateOf(hc);
  const std::string& in = st.cfg->stdin_data;
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t base, len;
    if (!get32(hc, iovs + i * 8, base) || !get32(hc, iovs + i * 8 + 4, len)) {
      r[0] = kFault;
      return;
    }
    uint8_t* p = hc.memory().Span(base, len);
    if (!p) {
      r[0] = kFault;
      return;
    }
    // With 10 bytes of input and two buffers of 8, this takes 8 and then 2, and total is 10. The
    // next call takes 0, and success with 0 bytes is how the guest sees the end of input.
    size_t take = std::min<size_t>(len, in.size() - std::min(st.stdin_pos, in.size()));
    std::memcpy(p, in.data() + st.stdin_pos, take);
    st.stdin_pos += take;
    total += static_cast<uint32_t>(take);
    if (take < len) break;
  }
  r[0] = put32(hc, read_ptr, total) ? kSuccess : kFault;
}

// The zeroed record of size bytes at the call's second argument for a standard
// stream named by its first: nullptr, with the errno in r[0], for another
// descriptor or an address outside memory.
uint8_t* stdioRecord(HostCall& hc, const uint64_t* a, uint64_t* r, uint32_t size) {
  if (!stdio(u32(a, 0))) {
    r[0] = kBadF;
    return nullptr;
  }
  uint8_t* p = hc.memory().Span(u32(a, 1), size);
  if (!p) {
    r[0] = kFault;
    return nullptr;
  }
  std::memset(p, 0, size);
  return p;
}

void fdFdstatGet(HostCall& hc, const uint64_t* a, uint64_t* r) {
  uint8_t* p = stdioRecord(hc, a, r, 24);
  if (!p) return;
  // wasi-libc takes a character device without seek and tell rights for a terminal, which affects
  // how the guest buffers its output.
  p[0] = kFiletypeCharacterDevice;
  // fd_read or fd_write, and poll_oneoff, as the stream allows
  uint64_t rights = u32(a, 0) == 0 ? (1u << 1) | (1u << 27) : (1u << 6) | (1u << 27);
  std::memcpy(p + 8, &rights, 8);
  r[0] = kSuccess;
}

void fdFilestatGet(HostCall& hc, const uint64_t* a, uint64_t* r) {
  uint8_t* p = stdioRecord(hc, a, r, 64);
  if (!p) return;
  p[16] = kFiletypeCharacterDevice;
  r[0] = kSuccess;
}

HostModule build() {
  using V = ValType;
  const V I = V::kI32, L = V::kI64;
  HostModule m;
  m.name = "wasi_snapshot_preview1";
  auto add = [&](std::string name, std::vector<V> params, std::vector<V> results, HostFn fn) {
    m.funcs.push_back(HostFunc{std::move(name), std::move(params), std::move(results), std::move(fn)});
  };
  add("args_get", {I, I}, {I}, [](HostCall& hc, const uint64_t* a, uint64_t* r) {
    r[0] = putList(hc, stateOf(hc).cfg->args, u32(a, 0), u32(a, 1));
  });
  add("args_sizes_get", {I, I}, {I}, [](HostCall& hc, const uint64_t* a, uint64_t* r) {
    r[0] = putSizes(hc, stateOf(hc).cfg->args, u32(a, 0), u32(a, 1));
  });
  add("environ_get", {I, I}, {I}, [](HostCall& hc, const uint64_t* a, uint64_t* r) {
    r[0] = putList(hc, stateOf(hc).cfg->env, u32(a, 0), u32(a, 1));
  });
  add("environ_sizes_get", {I, I}, {I}, [](HostCall& hc, const uint64_t* a, uint64_t* r) {
    r[0] = putSizes(hc, stateOf(hc).cfg->env, u32(a, 0), u32(a, 1));
  });
  add("clock_res_get", {I, I}, {I}, [](HostCall& hc, const uint64_t* a, uint64_t* r) {
    uint32_t id = u32(a, 0);
    if (id > 3) {
      r[0] = kInval;
      return;
    }
    // The wall clock to the microsecond, the monotonic one to the nanosecond.
    r[0] = put64(hc, u32(a, 1), id == 0 ? 1000 : 1) ? kSuccess : kFault;
  });
  add("clock_time_get", {I, L, I}, {I}, [](HostCall& hc, const uint64_t* a, uint64_t* r) {
    uint32_t id = u32(a, 0);
    if (id > 3) {
      r[0] = kInval;
      return;
    }
    uint64_t t = nowNanos(id);
    // Cut to the microsecond that clock_res_get reports: 1234567 becomes 1234000. The precision
    // the guest passes as argument 1 is not used.
    if (id == 0) t -= t % 1000;
    r[0] = put64(hc, u32(a, 2), t) ? kSuccess : kFault;
  });
  add("fd_close", {I}, {I}, [](HostCall&, const uint64_t* a, uint64_t* r) { r[0] = stdio(u32(a, 0)) ? kSuccess : kBadF; });
  add("fd_fdstat_get", {I, I}, {I}, fdFdstatGet);
  add("fd_fdstat_set_flags", {I, I}, {I},
      [](HostCall&, const uint64_t* a, uint64_t* r) { r[0] = stdio(u32(a, 0)) ? kSuccess : kBadF; });
  add("fd_filestat_get", {I, I}, {I}, fdFilestatGet);
  // wasi-libc looks for preopened folders from descriptor 3 upwards until it gets this error, so
  // its search ends at the first try.
  add("fd_prestat_get", {I, I}, {I}, [](HostCall&, const uint64_t*, uint64_t* r) { r[0] = kBadF; });
  add("fd_prestat_dir_name", {I, I, I}, {I}, [](HostCall&, const uint64_t*, uint64_t* r) { r[0] = kBadF; });
  add("fd_read", {I, I, I, I}, {I}, fdRead);
  add("fd_write", {I, I, I, I}, {I}, fdWrite);
  add("fd_seek", {I, L, I, I}, {I},
      [](HostCall&, const uint64_t* a, uint64_t* r) { r[0] = stdio(u32(a, 0)) ? kSPipe : kBadF; });
  add("poll_oneoff", {I, I, I, I}, {I}, pollOneoff);
  add("proc_exit", {I}, {}, [](HostCall& hc, const uint64_t* a, uint64_t*) {
    // Goes through int32_t so that a guest's exit code of 4294967295 arrives as -1.
    hc.Exit(static_cast<int>(static_cast<int32_t>(u32(a, 0))));
  });
  add("random_get", {I, I}, {I}, [](HostCall& hc, const uint64_t* a, uint64_t* r) {
    uint32_t len = u32(a, 1);
    uint8_t* p = hc.memory().Span(u32(a, 0), len);
    if (!p) {
      r[0] = kFault;
      return;
    }
    size_t got = 0;
    while (got < len) {
      // getrandom may fill less than asked, above all for large requests, so the loop asks for the
      // rest. A length of 0 skips it and succeeds.
      ssize_t n = getrandom(p + got, len - got, 0);
      if (n <= 0) {
        r[0] = kIO;
        return;
      }
      got += static_cast<size_t>(n);
    }
    r[0] = kSuccess;
  });
  add("sched_yield", {}, {I}, [](HostCall&, const uint64_t*, uint64_t* r) { r[0] = kSuccess; });
  return m;
}

}  // namespace

const HostModule& WasiModule() {
  // Built on the first call, with other threads waiting for it, and then shared unchanged by later
  // calls until the process ends.
  static const HostModule m = build();
  return m;
}

}  // namespace cv::wasm::internal
