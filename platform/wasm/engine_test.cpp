#include "platform/wasm/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/wasm/wasm_testing.h"
#include "tests/support/eventually.h"

namespace cv::wasm {
namespace {

using namespace std::chrono_literals;
using testsupport::kHangLimit;
using testing::Bytes;
using testing::Wat;
using testing::WasiC;

std::shared_ptr<const Module> compileOrFail(const std::string& bin) {
  auto c = Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
  EXPECT_TRUE(c.module) << c.error;
  return c.module;
}

RunOutcome runExport(const std::string& bin, const std::string& entry, std::vector<uint64_t> args = {},
                     std::chrono::milliseconds limit = kHangLimit) {
  auto m = compileOrFail(bin);
  if (!m) return {};
  RunOptions o;
  o.entry = entry;
  o.args = std::move(args);
  o.deadline = std::chrono::steady_clock::now() + limit;
  return wasm::Run(*m, o);
}

const char* statusName(RunStatus s) {
  switch (s) {
    case RunStatus::kReturned: return "returned";
    case RunStatus::kExited: return "exited";
    case RunStatus::kTrapped: return "trapped";
    case RunStatus::kDeadline: return "deadline";
    case RunStatus::kCancelled: return "cancelled";
    case RunStatus::kInstantiate: return "instantiate";
  }
  return "?";
}

// One table of guest behaviour at the engine's limits: what each module's
// "run" ends with.
TEST(EngineLimits, Table) {
  struct Case {
    const char* name;
    const char* wat;
    RunStatus status;
    int64_t result;  // checked when returned
    const char* message = "";  // a part of the message, when not empty
  };
  const Case cases[] = {
      {"grow within the cap answers the old size",
       R"((module (memory 1) (func (export "run") (result i32) (memory.grow (i32.const 1023)))))", RunStatus::kReturned,
       1},
      {"grow past 1,024 pages answers -1",
       R"((module (memory 1) (func (export "run") (result i32) (memory.grow (i32.const 1024)))))", RunStatus::kReturned,
       -1},
      {"a declared maximum above the cap is lowered to it",
       R"((module (memory 1 4000) (func (export "run") (result i32)
            (drop (memory.grow (i32.const 1023))) (memory.grow (i32.const 1)))))",
       RunStatus::kReturned, -1},
      {"1,024 initial pages instantiate",
       R"((module (memory 1024) (func (export "run") (result i32) (memory.size))))", RunStatus::kReturned, 1024},
      {"1,025 initial pages do not", R"((module (memory 1025) (func (export "run") (result i32) (i32.const 0))))",
       RunStatus::kInstantiate, 0, "1025 pages"},
      {"unbounded recursion traps",
       R"((module (func $f (export "run") (result i32) (i32.add (call $f) (i32.const 1)))))", RunStatus::kTrapped, 0,
       "call stack exhausted"},
      {"recursion with many locals traps before the value stack grows without bound",
       R"((module (func $f (export "run") (param i32) (result i32)
            (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64
                   i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64)
            (call $f (local.get 0)))))",
       RunStatus::kTrapped, 0, "value stack exhausted"},
      {"a trap in guest code", R"((module (func (export "run") (result i32) (i32.div_u (i32.const 1) (i32.const 0)))))",
       RunStatus::kTrapped, 0, "divide by zero"},
      {"an out-of-bounds load traps",
       R"((module (memory 1) (func (export "run") (result i32) (i32.load (i32.const 65535)))))", RunStatus::kTrapped, 0,
       "out of bounds"},
      {"an endless loop stops at the deadline", R"((module (func (export "run") (result i32) (loop (br 0)) (i32.const 0))))",
       RunStatus::kDeadline, 0},
      {"a start function that loops stops at the deadline too",
       R"((module (func $s (loop (br 0))) (start $s) (func (export "run") (result i32) (i32.const 0))))",
       RunStatus::kDeadline, 0},
      {"an unknown import fails to instantiate",
       R"((module (import "env" "f" (func)) (func (export "run") (result i32) (i32.const 0))))", RunStatus::kInstantiate,
       0, "unknown import env.f"},
      {"a missing entry", R"((module (func (export "other") (result i32) (i32.const 0))))", RunStatus::kInstantiate, 0,
       "no exported function run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto bin = Wat(c.wat, &err);
    ASSERT_EQ(err, "");
    auto t0 = std::chrono::steady_clock::now();
    // Only the cases about the deadline run close to it; the others have
    // room for a loaded machine.
    auto out = runExport(bin, "run", {0}, c.status == RunStatus::kDeadline ? 300ms : std::chrono::milliseconds(kHangLimit));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(statusName(out.status), std::string(statusName(c.status))) << out.message;
    if (c.status == RunStatus::kReturned && out.status == RunStatus::kReturned) {
      ASSERT_EQ(out.results.size(), 1u);
      EXPECT_EQ(static_cast<int32_t>(out.results[0]), c.result);
    }
    EXPECT_NE(out.message.find(c.message), std::string::npos) << out.message;
    if (c.status == RunStatus::kDeadline) {
      EXPECT_LT(took, kHangLimit) << "stopped at its deadline";
    }
  }
}

// Binaries no text assembler writes: LEB128 numbers with padding bytes.
TEST(EngineCompile, PaddedAndOverlongNumbers) {
  const std::string header = Bytes({0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00});
  // call_indirect through table 0 written as the two-byte 0x80 0x00: a
  // valid table index since tables are numbered by a LEB128.
  std::string padded = header + Bytes({
                                    0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7f,        // type () -> i32
                                    0x03, 0x03, 0x02, 0x00, 0x00,                    // two functions
                                    0x04, 0x04, 0x01, 0x70, 0x00, 0x01,              // funcref table of 1
                                    0x07, 0x07, 0x01, 0x03, 'r', 'u', 'n', 0x00, 0x01,  // export "run" = func 1
                                    0x09, 0x07, 0x01, 0x00, 0x41, 0x00, 0x0b, 0x01, 0x00,  // table[0] = func 0
                                    0x0a, 0x0f, 0x02,                                // code
                                    0x04, 0x00, 0x41, 0x2a, 0x0b,                    // func 0: 42
                                    0x08, 0x00, 0x41, 0x00, 0x11, 0x00, 0x80, 0x00, 0x0b,  // func 1
                                });
  auto out = runExport(padded, "run");
  ASSERT_EQ(out.status, RunStatus::kReturned) << out.message;
  EXPECT_EQ(out.results, std::vector<uint64_t>{42});

  // A type count in six bytes: longer than any u32 may be written.
  std::string overlong = header + Bytes({0x01, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  auto c = Compile(reinterpret_cast<const uint8_t*>(overlong.data()), overlong.size());
  EXPECT_FALSE(c.module);
  EXPECT_NE(c.error, "");

  auto garbage = std::string("not a module at all");
  c = Compile(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size());
  EXPECT_FALSE(c.module);
  EXPECT_NE(c.error, "");
}

TEST(EngineCompile, FeaturesOutsideTheCoreAreRefused) {
  struct Case {
    const char* name;
    const char* wat;
    const char* flags;
  };
  const Case refused[] = {
      {"simd", R"((module (func (export "run") (drop (v128.const i32x4 0 0 0 0)))))", ""},
      {"shared memory", R"((module (memory 1 1 shared)))", "--enable-threads"},
      {"atomics", R"((module (memory 1 1 shared) (func (drop (i32.atomic.load (i32.const 0))))))", "--enable-threads"},
      {"memory64", R"((module (memory i64 1)))", "--enable-memory64"},
      {"tail calls", R"((module (func $f (return_call $f))))", "--enable-tail-call"},
      {"exceptions", R"((module (tag $e) (func (throw $e))))", "--enable-exceptions"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto bin = Wat(c.wat, &err, c.flags);
    ASSERT_EQ(err, "");
    auto out = Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
    EXPECT_FALSE(out.module);
    EXPECT_NE(out.error, "");
  }
  // The 2.0 core itself: multi-value, bulk memory, reference types,
  // sign extension and saturating conversions.
  std::string err;
  auto core = Wat(R"((module
    (memory 1) (table 2 funcref)
    (func $pair (result i32 i32) (i32.const 2) (i32.const 3))
    (func (export "run") (result i32)
      (memory.fill (i32.const 0) (i32.const 7) (i32.const 4))
      (drop (ref.is_null (ref.null extern)))
      (i32.add (call $pair))
      (i32.add (i32.extend8_s (i32.const 0xff)))
      (i32.add (i32.trunc_sat_f32_s (f32.const 1e30)))
      (i32.add (i32.load8_u (i32.const 3))))))",
                  &err);
  ASSERT_EQ(err, "");
  auto out = runExport(core, "run");
  ASSERT_EQ(out.status, RunStatus::kReturned) << out.message;
  EXPECT_EQ(static_cast<int32_t>(out.results.at(0)), static_cast<int32_t>(4u + 2147483647u + 7u));
}

TEST(EngineRun, CancellationStopsAGuestBetweenSlices) {
  std::string err;
  auto m = compileOrFail(Wat(R"((module (func (export "_start") (loop (br 0)))))", &err));
  ASSERT_TRUE(m);
  std::atomic<bool> stop{false};
  RunOptions o;
  o.cancelled = [&] { return stop.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto out = wasm::Run(*m, o);
  t.join();
  EXPECT_EQ(out.status, RunStatus::kCancelled);
}

// A caller's context that ends because its deadline passed, seen only after
// the engine found the deadline still ahead, is the time limit, not a cancel.
TEST(EngineRun, AContextEndingAtTheDeadlineIsTheTimeLimit) {
  std::string err;
  auto m = compileOrFail(Wat(R"((module (func (export "_start") (loop (br 0)))))", &err));
  ASSERT_TRUE(m);
  RunOptions o;
  o.deadline = std::chrono::steady_clock::now() + 50ms;
  o.cancelled = [&] {
    if (std::chrono::steady_clock::now() + 5ms < o.deadline) return false;
    std::this_thread::sleep_until(o.deadline + 1ms);  // the clock moves on between the two looks
    return true;
  };
  auto out = wasm::Run(*m, o);
  EXPECT_EQ(out.status, RunStatus::kDeadline) << statusName(out.status);
}

// Host functions: arguments, results, guest memory and the checks that keep
// a bad pointer from reaching outside it.
TEST(EngineHost, FunctionsSeeArgumentsAndGuestMemory) {
  HostModule host;
  host.name = "cv";
  std::string seen;
  host.funcs.push_back({"echo", {ValType::kI32, ValType::kI32}, {ValType::kI32},
                        [&](HostCall& hc, const uint64_t* a, uint64_t* r) {
                          uint8_t* p = hc.memory().Span(static_cast<uint32_t>(a[0]), static_cast<uint32_t>(a[1]));
                          if (!p) {
                            r[0] = static_cast<uint32_t>(-4);
                            return;
                          }
                          seen.assign(reinterpret_cast<char*>(p), a[1]);
                          r[0] = static_cast<uint32_t>(a[1]);
                        }});
  host.funcs.push_back({"size64", {}, {ValType::kI64}, [](HostCall&, const uint64_t*, uint64_t* r) {
                          r[0] = 1ull << 40;
                        }});
  std::string err;
  auto m = compileOrFail(Wat(R"((module
    (import "cv" "echo" (func $echo (param i32 i32) (result i32)))
    (import "cv" "size64" (func $size (result i64)))
    (memory (export "memory") 1)
    (data (i32.const 16) "hello")
    (func (export "ok") (result i32) (call $echo (i32.const 16) (i32.const 5)))
    (func (export "bad") (result i32) (call $echo (i32.const 65534) (i32.const 5)))
    (func (export "huge") (result i32) (call $echo (i32.const 0xfffffff0) (i32.const 0x20)))
    (func (export "wide") (result i64) (call $size))))",
                             &err));
  ASSERT_TRUE(m) << err;
  auto call = [&](const char* entry) {
    RunOptions o;
    o.entry = entry;
    o.host = &host;
    return wasm::Run(*m, o);
  };
  auto out = call("ok");
  ASSERT_EQ(out.status, RunStatus::kReturned) << out.message;
  EXPECT_EQ(out.results.at(0), 5u);
  EXPECT_EQ(seen, "hello");
  for (const char* bad : {"bad", "huge"}) {
    out = call(bad);
    ASSERT_EQ(out.status, RunStatus::kReturned) << out.message;
    EXPECT_EQ(static_cast<int32_t>(out.results.at(0)), -4) << bad;
  }
  out = call("wide");
  EXPECT_EQ(out.results.at(0), 1ull << 40);

  // An import whose signature differs from the host's does not link.
  auto wrong = compileOrFail(Wat(R"((module (import "cv" "echo" (func (param i32))) (func (export "_start"))))", &err));
  RunOptions o;
  o.host = &host;
  out = wasm::Run(*wrong, o);
  EXPECT_EQ(out.status, RunStatus::kInstantiate);
  EXPECT_NE(out.message.find("signature"), std::string::npos);
}

TEST(EngineRun, InstancesOfOneModuleDoNotShareMemory) {
  std::string err;
  auto m = compileOrFail(Wat(R"((module (memory 1) (global $g (mut i32) (i32.const 0))
    (func (export "run") (result i32)
      (i32.store (i32.const 0) (i32.add (i32.load (i32.const 0)) (i32.const 1)))
      (global.set $g (i32.add (global.get $g) (i32.const 1)))
      (i32.add (i32.load (i32.const 0)) (global.get $g)))))",
                             &err));
  ASSERT_TRUE(m);
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        RunOptions o;
        o.entry = "run";
        auto out = wasm::Run(*m, o);
        if (out.status == RunStatus::kReturned && out.results.at(0) == 2) ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 160);
}

// WASI commands built from C: what the guest sees of its environment and
// what the host gets back.
class Wasi : public ::testing::Test {
 protected:
  struct Ran {
    RunOutcome out;
    std::string stdout_text, stderr_text;
    std::chrono::steady_clock::duration took;
  };
  static Ran run(const std::string& bin, WasiConfig cfg, std::chrono::milliseconds limit = kHangLimit,
                 size_t stdout_cap = 0) {
    Ran r;
    auto c = Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
    EXPECT_TRUE(c.module) << c.error;
    if (!c.module) return r;
    RunOptions o;
    o.wasi = std::move(cfg);
    o.wasi.stdout_write = [&r, stdout_cap](const char* p, size_t n) {
      if (stdout_cap && r.stdout_text.size() + n > stdout_cap) return false;
      r.stdout_text.append(p, n);
      return true;
    };
    o.wasi.stderr_write = [&r](const char* p, size_t n) { r.stderr_text.append(p, n); };
    o.deadline = std::chrono::steady_clock::now() + limit;
    auto t0 = std::chrono::steady_clock::now();
    r.out = wasm::Run(*c.module, o);
    r.took = std::chrono::steady_clock::now() - t0;
    return r;
  }
  static std::string build(const std::string& src, const std::string& flags = "-O2") {
    std::string err;
    auto bin = WasiC(src, &err, flags);
    EXPECT_EQ(err, "");
    return bin;
  }
};

TEST_F(Wasi, ArgumentsEnvironmentAndStreams) {
  const std::string src = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
extern char **environ;
int main(int argc, char **argv) {
  char line[256] = {0};
  size_t n = fread(line, 1, sizeof line - 1, stdin);
  int envc = 0;
  for (char **e = environ; e && *e; ++e) envc++;
  printf("argc=%d argv0=%s argv1=%s env=%d in=%zu:%s", argc, argv[0], argv[1], envc, n, line);
  fprintf(stderr, "note from the guest\n");
  return 0;
}
)";
  // The same program with the feature flags a plug-in author may use.
  for (const char* flags : {"-O2", "-O0", "-Oz -mbulk-memory -msign-ext -mnontrapping-fptoint -mmutable-globals"}) {
    SCOPED_TRACE(flags);
    auto bin = build(src, flags);
    auto r = run(bin, {.args = {"plugin.wasm", "sale.completed"}, .stdin_data = R"({"id":"e1"})"});
    // A main that returns 0 returns from _start without proc_exit.
    EXPECT_EQ(r.out.status, RunStatus::kReturned) << r.out.message;
    EXPECT_EQ(r.out.exit_code, 0);
    EXPECT_EQ(r.stdout_text, R"(argc=2 argv0=plugin.wasm argv1=sale.completed env=0 in=11:{"id":"e1"})");
    EXPECT_EQ(r.stderr_text, "note from the guest\n");
  }
}

TEST_F(Wasi, ExitCodesClocksAndRandomness) {
  auto bin = build(R"(
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
int main(void) {
  struct timespec wall, mono1, mono2;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono1);
  usleep(20000);
  clock_gettime(CLOCK_MONOTONIC, &mono2);
  unsigned char r1[32] = {0}, r2[32] = {0};
  getentropy(r1, sizeof r1);
  getentropy(r2, sizeof r2);
  int same = 1;
  for (int i = 0; i < 32; ++i) same &= r1[i] == r2[i];
  long long slept = (mono2.tv_sec - mono1.tv_sec) * 1000000000LL + (mono2.tv_nsec - mono1.tv_nsec);
  printf("{\"wall\":%lld,\"slept_ms\":%lld,\"random_differs\":%d}", (long long)wall.tv_sec, slept / 1000000, !same);
  exit(2);
}
)");
  auto r = run(bin, {.args = {"plugin.wasm"}});
  EXPECT_EQ(r.out.status, RunStatus::kExited);
  EXPECT_EQ(r.out.exit_code, 2);
  long long now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  long long wall = 0, slept = 0;
  int differs = 0;
  ASSERT_EQ(sscanf(r.stdout_text.c_str(), "{\"wall\":%lld,\"slept_ms\":%lld,\"random_differs\":%d}", &wall, &slept,
                   &differs),
            3)
      << r.stdout_text;
  EXPECT_LE(std::llabs(now - wall), kHangLimit.count()) << "the guest reads the real wall clock";
  EXPECT_GE(slept, 20);
  EXPECT_EQ(differs, 1);
}

TEST_F(Wasi, ASleepIsCutByTheDeadline) {
  auto bin = build(R"(
#include <unistd.h>
int main(void) { sleep(3600); return 0; }
)");
  auto r = run(bin, {.args = {"plugin.wasm"}}, 200ms);
  EXPECT_EQ(r.out.status, RunStatus::kDeadline);
  EXPECT_LT(r.took, kHangLimit) << "the hour's sleep is cut at the deadline";
}

TEST_F(Wasi, StandardOutputPastTheCapIsRefused) {
  auto bin = build(R"(
#include <stdio.h>
#include <string.h>
int main(void) {
  static char block[4096];
  memset(block, 'x', sizeof block);
  size_t total = 0;
  for (int i = 0; i < 64; ++i) {
    size_t n = fwrite(block, 1, sizeof block, stdout);
    fflush(stdout);
    total += n;
    if (ferror(stdout)) break;
  }
  fprintf(stderr, "wrote %zu", total);
  return 0;
}
)");
  auto r = run(bin, {.args = {"plugin.wasm"}}, kHangLimit, 10000);
  EXPECT_LE(r.stdout_text.size(), 10000u);
  EXPECT_EQ(r.stderr_text.rfind("wrote ", 0), 0u) << r.stderr_text;
  EXPECT_NE(r.stderr_text, "wrote 262144");
}

}  // namespace
}  // namespace cv::wasm
