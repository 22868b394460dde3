/*
 * Exercises the engine from outside, with small guest modules built on the spot from WebAssembly
 * text, raw bytes or C. The usual path is to build the binary, compile it into a module, fill a
 * RunOptions and hand both to Run, then judge the status, the results, the message and whatever
 * the guest wrote. Runs that are meant to finish get the generous kHangLimit where they set a
 * deadline, so a slow machine does not fail them, while runs meant to be stopped get a few hundred
 * milliseconds at most or a cancel callback. The comparison near the end sends the same binaries
 * and the same input through the reference interpreter too and requires equal outcomes.
 */
#include "platform/wasm/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/wasm/reference.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/eventually.h"

namespace cv::wasm {
namespace {

using namespace std::chrono_literals;
using testsupport::kHangLimit;
using testing::Bytes;
using testing::Wat;
using testing::WasiC;

// Records a test failure with the compiler's message and then returns null, because ASSERT_TRUE
// cannot be used in a function that returns a value. Callers have to check the pointer before they
// run the module.
std::shared_ptr<const Module> compileOrFail(const std::string& bin) {
  auto c = Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
  EXPECT_TRUE(c.module) << c.error;
  return c.module;
}

// Runs one export of a freshly compiled module. When the compile fails the outcome is a default
// one, and the failure is already recorded by compileOrFail.
RunOutcome runExport(const std::string& bin, const std::string& entry, std::vector<uint64_t> args = {},
                     std::chrono::milliseconds limit = kHangLimit) {
  auto m = compileOrFail(bin);
  if (!m) return {};
  RunOptions o;
  o.entry = entry;
  o.args = std::move(args);
  // The deadline is an absolute time set after the compile, so the limit covers the run and not
  // the time spent compiling.
  o.deadline = std::chrono::steady_clock::now() + limit;
  return wasm::Run(*m, o);
}

// Gives a status as a word, so that a failed comparison prints "trapped" against "deadline" and
// not two numbers. The switch has no default, which lets a compiler warn when an enumerator is
// added without a name here.
const char* statusName(RunStatus s) {
  switch (s) {
    case RunStatus::kReturned: return "returned";
    case RunStatus::kExited: return "exited";
    case RunStatus::kTrapped: return "trapped";
    case RunStatus::kDeadline: return "deadline";
    case RunStatus::kCancelled: return "cancelled";
    case RunStatus::kInstantiate: return "instantiate";
  }
  // Reached just for a value that is none of the enumerators.
  return "?";
}

// One table of guest behaviour at the engine's limits: what each module's
// "run" ends with.
TEST(EngineLimits, Table) {
  // One row: a module in text form and how its "run" has to end. A row that does not return leaves
  // result at 0, and that value is then not looked at.
  struct Case {
    const char* name;
    const char* wat;
    RunStatus status;
    int64_t result;  // checked when returned
    // The default works as "anything goes": an empty string is found at position 0 of whatever
    // message comes back.
    const char* message = "";  // a part of the message, when not empty
  };
  // The numbers sit right at the edges. One page plus 1023 makes 1024, which fits, and grow
  // answers the old size 1; one plus 1024 makes 1025 and grow answers -1. The load at 65535 needs
  // bytes 65535 to 65538 of a 65536-byte memory. The row with many locals asks just for "stack
  // exhausted", which fits both a full call stack and a full value stack.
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
       RunStatus::kTrapped, 0, "stack exhausted"},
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
    // Assembly problems come back through err. They are asserted first, so that a typing error in
    // a row is not mistaken for the engine's refusal.
    auto bin = Wat(c.wat, &err);
    ASSERT_EQ(err, "");
    // Taken before runExport, so the measured time holds the compile as well as the run. The
    // single argument 0 passed below is for the row whose "run" takes an i32; the other rows
    // declare no parameter and get it all the same.
    auto t0 = std::chrono::steady_clock::now();
    // Only the cases about the deadline run close to it; the others have
    // room for a loaded machine.
    auto out = runExport(bin, "run", {0}, c.status == RunStatus::kDeadline ? 300ms : std::chrono::milliseconds(kHangLimit));
    auto took = std::chrono::steady_clock::now() - t0;
    // One side is made a std::string so that the text is compared; two const char pointers would
    // be compared by address.
    EXPECT_EQ(statusName(out.status), std::string(statusName(c.status))) << out.message;
    // Results are examined just when a return was both expected and seen. A wrong status is
    // already reported by the line above, and an empty result list would add noise to it.
    if (c.status == RunStatus::kReturned && out.status == RunStatus::kReturned) {
      ASSERT_EQ(out.results.size(), 1u);
      // An i32 result sits in the low half of a 64-bit slot, so -1 arrives there as 0xffffffff.
      // The cast brings the sign back before the comparison with the row's number.
      EXPECT_EQ(static_cast<int32_t>(out.results[0]), c.result);
    }
    EXPECT_NE(out.message.find(c.message), std::string::npos) << out.message;
    // The status alone would not show that the guest was stopped in good time, so the rows with
    // the 300 ms limit are also held to a wall-clock bound. The bound is wide, to leave room for a
    // loaded machine.
    if (c.status == RunStatus::kDeadline) {
      EXPECT_LT(took, kHangLimit) << "stopped at its deadline";
    }
  }
}

// Binaries no text assembler writes: LEB128 numbers with padding bytes.
TEST(EngineCompile, PaddedAndOverlongNumbers) {
  // The eight bytes that open a binary module: the magic "\0asm" and version 1, little-endian. The
  // two hand-written modules below continue from here.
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
  // In the padded index the first byte 0x80 carries seven zero bits and a continuation mark, and
  // the 0x00 after it adds zero more, so the value is 0. Function 1 then calls table slot 0, which
  // holds function 0, and that returns 0x2a, or 42.
  auto out = runExport(padded, "run");
  ASSERT_EQ(out.status, RunStatus::kReturned) << out.message;
  EXPECT_EQ(out.results, std::vector<uint64_t>{42});

  // A type count in six bytes: longer than any u32 may be written.
  std::string overlong = header + Bytes({0x01, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  // Five groups of seven bits already hold 35 bits, enough for a u32, so a sixth byte is an error
  // whatever it carries. The number itself would decode to 0 types, which leaves the length as the
  // thing refused.
  auto c = Compile(reinterpret_cast<const uint8_t*>(overlong.data()), overlong.size());
  EXPECT_FALSE(c.module);
  EXPECT_NE(c.error, "");

  // Fails at the very start, since the first four bytes are not the magic. As with the overlong
  // number, the caller has to get a reason along with the null module.
  auto garbage = std::string("not a module at all");
  c = Compile(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size());
  EXPECT_FALSE(c.module);
  EXPECT_NE(c.error, "");
}

// The refused modules are well formed for an assembler that has the feature switched on, so the
// refusal has to come from Compile. The second half is the counterweight: the features the engine
// does support must still compile and give the right sum.
TEST(EngineCompile, FeaturesOutsideTheCoreAreRefused) {
  struct Case {
    const char* name;
    const char* wat;
    // Extra switches for the text assembler, which would otherwise reject the row's syntax itself.
    // SIMD is accepted without one.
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
    // Without this check a row could pass for the wrong reason: a failed assembly leaves no proper
    // module, and Compile would refuse that as well.
    ASSERT_EQ(err, "");
    auto out = Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
    EXPECT_FALSE(out.module);
    EXPECT_NE(out.error, "");
  }
  // The 2.0 core itself: multi-value, bulk memory, reference types,
  // sign extension and saturating conversions.
  std::string err;
  // Folds one use of several features into a single sum: the pair gives 2 + 3 = 5, sign extension
  // of 0xff adds -1 for 4, the saturating conversion of 1e30 adds 2147483647, and byte 3, the last
  // of the four filled ones, adds 7. Byte 4 would still be 0, so the fill length matters too.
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
  // The sum 2147483658 passes the largest i32 and wraps to -2147483638 in the guest. It is added
  // up as unsigned here because signed overflow is undefined in C++, and cast just at the end.
  EXPECT_EQ(static_cast<int32_t>(out.results.at(0)), static_cast<int32_t>(4u + 2147483647u + 7u));
}

// The guest never calls the host and never returns, so the engine itself has to interrupt it and
// ask the cancelled callback.
TEST(EngineRun, CancellationStopsAGuestBetweenSlices) {
  std::string err;
  auto m = compileOrFail(Wat(R"((module (func (export "_start") (loop (br 0)))))", &err));
  ASSERT_TRUE(m);
  // Atomic because the helper thread sets it while a run is reading it through the callback.
  std::atomic<bool> stop{false};
  RunOptions o;
  o.cancelled = [&] { return stop.load(); };
  // The pause gives the guest time to get into its loop, so that the cancel arrives in the middle
  // of a run and not ahead of it.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  // Qualified with the namespace because a plain Run inside a test body would name the member of
  // ::testing::Test.
  auto out = wasm::Run(*m, o);
  // Joined before the locals it refers to go out of scope; destroying a thread that is still
  // joinable ends the process.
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
  // Stays false until 5 ms before the deadline, then sleeps past it and answers true. With the
  // deadline at 50 ms, a call at 46 ms comes back at about 51 ms: the engine asked while time was
  // left and hears "cancelled" when none is. It has to read the clock again to report the right
  // reason.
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
  // The module is lent to the runs by pointer, so it and the string its function writes to have to
  // live as long as the calls below.
  HostModule host;
  host.name = "cv";
  std::string seen;
  // Arguments come one to a 64-bit slot, whatever their type, so the two i32 values are narrowed
  // before use. Span answers null for a range outside guest memory, and the function turns that
  // into -4 for the guest rather than ending the run.
  host.funcs.push_back({"echo", {ValType::kI32, ValType::kI32}, {ValType::kI32},
                        [&](HostCall& hc, const uint64_t* a, uint64_t* r) {
                          uint8_t* p = hc.memory().Span(static_cast<uint32_t>(a[0]), static_cast<uint32_t>(a[1]));
                          if (!p) {
                            r[0] = static_cast<uint32_t>(-4);
                            return;
                          }
                          // The text is copied out at once, because the bytes belong to the
                          // instance and the test reads them after the run is over.
                          seen.assign(reinterpret_cast<char*>(p), a[1]);
                          r[0] = static_cast<uint32_t>(a[1]);
                        }});
  // The value needs 41 bits, so a result cut down to 32 anywhere on the way would show up as 0.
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
  // Starts a run of its own for each export, with the same module and the same host functions. The
  // options hold just a pointer to host.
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
  // Two ways to miss a 65536-byte memory. "bad" starts inside and ends outside, at 65534 + 5 =
  // 65539. In "huge" the end 0xfffffff0 + 0x20 wraps to 0x10 in 32 bits, which looks like a fine
  // address, so the bounds check must add in a wider type.
  for (const char* bad : {"bad", "huge"}) {
    out = call(bad);
    ASSERT_EQ(out.status, RunStatus::kReturned) << out.message;
    EXPECT_EQ(static_cast<int32_t>(out.results.at(0)), -4) << bad;
  }
  out = call("wide");
  EXPECT_EQ(out.results.at(0), 1ull << 40);

  // An import whose signature differs from the host's does not link.
  auto wrong = compileOrFail(Wat(R"((module (import "cv" "echo" (func (param i32))) (func (export "_start"))))", &err));
  // The module compiles, since Compile is given no host to compare with; the clash appears when
  // Run links it. The host's echo takes two i32 and returns one, while this import declares one
  // parameter and no result.
  RunOptions o;
  o.host = &host;
  out = wasm::Run(*wrong, o);
  EXPECT_EQ(out.status, RunStatus::kInstantiate);
  EXPECT_NE(out.message.find("signature"), std::string::npos);
}

// The guest adds one to a memory word and one to a global and returns their sum. A fresh instance
// gives 1 + 1 = 2, while state left over from an earlier run would give 4 or more.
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
  // Eight threads with twenty runs each share one compiled module, which is where the 160 below
  // comes from. The threads just count good runs, and the single check is made after the joins.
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
  // A failed compile returns an empty Ran with the failure recorded. The limit starts after the
  // compile, and took covers the call of Run alone.
  static Ran run(const std::string& bin, WasiConfig cfg, std::chrono::milliseconds limit = kHangLimit,
                 size_t stdout_cap = 0) {
    Ran r;
    auto c = Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
    EXPECT_TRUE(c.module) << c.error;
    if (!c.module) return r;
    RunOptions o;
    o.wasi = std::move(cfg);
    // Replaces whatever callback the caller's config held. A chunk that would pass the cap is
    // refused whole, so the collected text never exceeds it: with a cap of 10000 and 8192 bytes
    // held, another 4096 are turned away and 8192 remain. A cap of 0 means no limit.
    o.wasi.stdout_write = [&r, stdout_cap](const char* p, size_t n) {
      if (stdout_cap && r.stdout_text.size() + n > stdout_cap) return false;
      r.stdout_text.append(p, n);
      return true;
    };
    // This callback has no return value, so standard error cannot be refused here and the tests
    // use it as the guest's side channel.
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
  // The read stops one byte short of the zeroed buffer, which leaves a terminating zero for the %s
  // that prints it.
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
    // The input is 11 bytes long, and no environment was configured, so the guest counts 0
    // variables.
    EXPECT_EQ(r.stdout_text, R"(argc=2 argv0=plugin.wasm argv1=sale.completed env=0 in=11:{"id":"e1"})");
    EXPECT_EQ(r.stderr_text, "note from the guest\n");
  }
}

TEST_F(Wasi, ExitCodesClocksAndRandomness) {
  // The guest reports what it saw as one line of JSON on standard output. It ends through exit(2)
  // rather than by returning, so the run has to come back as kExited with the code carried along.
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
  // All three numbers have to be read back; with a broken line the checks below would be judging
  // the zeros set above.
  ASSERT_EQ(sscanf(r.stdout_text.c_str(), "{\"wall\":%lld,\"slept_ms\":%lld,\"random_differs\":%d}", &wall, &slept,
                   &differs),
            3)
      << r.stdout_text;
  EXPECT_LE(std::llabs(now - wall), kHangLimit.count()) << "the guest reads the real wall clock";
  // The guest divides nanoseconds down to whole milliseconds, so a sleep of exactly 20000
  // microseconds prints 20, and a shorter one prints 19 or less.
  EXPECT_GE(slept, 20);
  // Two draws of 32 random bytes agree by chance once in 2 to the power of 256, so equal buffers
  // mean that nothing random was delivered.
  EXPECT_EQ(differs, 1);
}

// The hour is spent waiting in a host function, where no guest instruction runs. Checks made
// between slices of guest code cannot end it, so the wait itself has to respect the deadline.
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
  // Flushing after each block makes a refused write show up in ferror at once, and the loop stops
  // there. The guest then reports on standard error, which also shows that a refused write does
  // not end the run.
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
  // A search that may match just at position 0, in other words a test for the prefix.
  EXPECT_EQ(r.stderr_text.rfind("wrote ", 0), 0u) << r.stderr_text;
  // 64 blocks of 4096 bytes make 262144, the total a guest would report if it had noticed no
  // refusal at all.
  EXPECT_NE(r.stderr_text, "wrote 262144");
}

}  // namespace
}  // namespace cv::wasm

namespace cv::wasm {
namespace {

// What a WASI command did, as both engines must agree on it.
struct Seen {
  RunStatus status;
  int exit_code;
  std::string stdout_text;
  std::string trap;  // the trap's kind: its text before any detail
};

// Builds the options in one place and leaves just the call to the caller, so that both engines get
// identical arguments, input and deadline. The engine is passed in as a callable taking the
// options.
template <typename RunFn>
Seen runWasi(RunFn run, const std::string& stdin_data) {
  std::string out;
  RunOptions o;
  o.wasi.args = {"plugin.wasm", "sale.completed"};
  o.wasi.stdin_data = stdin_data;
  o.wasi.stdout_write = [&out](const char* p, size_t n) {
    out.append(p, n);
    return true;
  };
  o.deadline = std::chrono::steady_clock::now() + kHangLimit;
  RunOutcome r = run(o);
  // Keeps a trap's message up to the first colon, so "kind: detail" is compared as "kind". A
  // message without a colon stays whole, because find then gives npos. For any other ending the
  // field is empty and the messages are not compared.
  return {r.status, r.exit_code, out, r.status == RunStatus::kTrapped ? r.message.substr(0, r.message.find(':')) : ""};
}

// The engine held to the reference interpreter: the same module, the same
// WASI, the same output, exit code and trap.
TEST(EngineAgainstReference, SameOutcomes) {
  struct Case {
    const char* name;
    const char* source;
    bool c;  // C through clang's WASI target, else WebAssembly text
    RunStatus status;
  };
  // Several rows turn on one number. Dividing -2147483648 by -1 gives 2147483648, which no i32
  // holds. The store at 65530 needs 8 bytes and ends at 65538, past the single page. Of the two
  // allocations, 48 MiB fits under the 64 MiB cap and 32 MiB more does not. The last row prints
  // "113": old size 1, a refused growth from 3 pages by 1022, and the size 3.
  const Case cases[] = {
      {"echo of arguments and input", R"(
#include <stdio.h>
int main(int argc, char **argv) {
  char in[256] = {0};
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  printf("%d %s %s %zu", argc, argv[0], argv[1], n);
  return 0;
})",
       true, RunStatus::kReturned},
      {"an answer then exit(3)", R"(
#include <stdio.h>
#include <stdlib.h>
int main(void) { printf("{\"decline_code\":\"x\"}"); fflush(stdout); exit(3); })",
       true, RunStatus::kExited},
      {"integer and floating-point arithmetic", R"(
#include <math.h>
#include <stdint.h>
#include <stdio.h>
int main(void) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < 100000; ++i) h = (h ^ (uint64_t)i) * 1099511628211ull;
  double d = 0;
  for (int i = 1; i < 2000; ++i) d += sqrt((double)i) / (double)(i + 1) - fmod((double)i, 7.5);
  float f = 1.0f / 3.0f;
  printf("%llx %.17g %.9g %d", (unsigned long long)h, d, (double)f, (int)(int8_t)0x80);
  return 0;
})",
       true, RunStatus::kReturned},
      {"heap growth to 48 MiB and past the 64 MiB cap", R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(void) {
  char *a = malloc(48 << 20);
  if (a) memset(a, 7, 48 << 20);
  char *b = malloc(32 << 20);
  printf("%d %d %d", a != NULL, b != NULL, a ? a[(48 << 20) - 1] : -1);
  return 0;
})",
       true, RunStatus::kReturned},
      {"integer divide by zero",
       R"((module (func (export "_start") (drop (i32.div_s (i32.const 1) (i32.const 0))))))", false,
       RunStatus::kTrapped},
      {"integer overflow",
       R"((module (func (export "_start") (drop (i32.div_s (i32.const 0x80000000) (i32.const -1))))))", false,
       RunStatus::kTrapped},
      {"invalid conversion of NaN", R"((module (func (export "_start") (drop (i32.trunc_f64_u (f64.const nan))))))",
       false,
       RunStatus::kTrapped},
      {"unreachable", R"((module (func (export "_start") (unreachable))))", false, RunStatus::kTrapped},
      {"out of bounds store",
       R"((module (memory 1) (func (export "_start") (i64.store (i32.const 65530) (i64.const 1)))))", false,
       RunStatus::kTrapped},
      {"indirect call of another signature",
       R"((module (type $t (func (result i32))) (table funcref (elem $f)) (func $f)
            (func (export "_start") (drop (call_indirect (type $t) (i32.const 0))))))",
       false, RunStatus::kTrapped},
      {"indirect call past the table",
       R"((module (type $t (func)) (table 1 funcref) (func (export "_start") (call_indirect (type $t) (i32.const 5)))))",
       false, RunStatus::kTrapped},
      {"recursion without end",
       R"((module (func $f (export "_start") (call $f))))", false, RunStatus::kTrapped},
      {"a start function that traps",
       R"((module (func $s (unreachable)) (start $s) (func (export "_start"))))", false, RunStatus::kTrapped},
      {"grow results written to standard output", R"((module
          (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
          (memory 1)
          (func (export "_start")
            (i32.store8 (i32.const 100) (i32.add (i32.const 48) (memory.grow (i32.const 2))))
            (i32.store8 (i32.const 101) (i32.add (i32.const 48) (i32.eq (memory.grow (i32.const 1022)) (i32.const -1))))
            (i32.store8 (i32.const 102) (i32.add (i32.const 48) (memory.size)))
            (i32.store (i32.const 0) (i32.const 100)) (i32.store (i32.const 4) (i32.const 3))
            (drop (call $w (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8))))))",
       false, RunStatus::kReturned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto bin = c.c ? WasiC(c.source, &err) : Wat(c.source, &err);
    ASSERT_EQ(err, "");
    // Both compilers read the same bytes, and both have to accept them before any behaviour is
    // compared.
    auto engine = Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
    auto ref = reference::Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
    ASSERT_TRUE(engine.module) << engine.error;
    ASSERT_TRUE(ref.module) << ref.error;
    const std::string in = R"({"id":"e1","type":"sale.completed"})";
    Seen a = runWasi([&](const RunOptions& o) { return wasm::Run(*engine.module, o); }, in);
    Seen b = runWasi([&](const RunOptions& o) { return reference::Run(*ref.module, o); }, in);
    // Checked against the row first and against the other engine second; two engines that agree on
    // a wrong status would otherwise pass.
    EXPECT_EQ(statusName(a.status), std::string(statusName(c.status)));
    EXPECT_EQ(statusName(a.status), std::string(statusName(b.status)));
    EXPECT_EQ(a.exit_code, b.exit_code);
    EXPECT_EQ(a.stdout_text, b.stdout_text);
    EXPECT_EQ(a.trap, b.trap);
  }
}

// Runs beyond the engine's threads wait for one; a run stopped at its
// deadline takes its engine state with it and leaves every other run, and
// the runs after it, as they would have been.
TEST(EngineRun, StoppedRunsLeaveTheOthersAlone) {
  // Four runs that can end just by their deadline go on beside twice as many well-behaved threads
  // as may run at once. The second module returns 1 just on untouched memory, so each good run
  // also shows that nothing leaked into it.
  std::string err;
  auto looping = compileOrFail(Wat(R"((module (func (export "_start") (loop (br 0)))))", &err));
  auto counting = compileOrFail(Wat(R"((module (memory 1)
    (func (export "run") (result i32)
      (i32.store (i32.const 0) (i32.add (i32.load (i32.const 0)) (i32.const 1))) (i32.load (i32.const 0)))))",
                                    &err));
  ASSERT_TRUE(looping && counting);
  std::atomic<int> good{0}, stopped{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      RunOptions o;
      // Set before Run is called, so time spent waiting for a free engine thread counts against
      // the 200 ms as well.
      o.deadline = std::chrono::steady_clock::now() + 200ms;
      if (wasm::Run(*looping, o).status == RunStatus::kDeadline) ++stopped;
    });
  }
  for (int i = 0; i < 2 * kMaxConcurrentRuns; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        RunOptions o;
        o.entry = "run";
        o.deadline = std::chrono::steady_clock::now() + kHangLimit;
        auto out = wasm::Run(*counting, o);
        if (out.status == RunStatus::kReturned && out.results.at(0) == 1) ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(stopped.load(), 4);
  // Not one of the ordinary runs may be lost: each of the threads has to see ten results of 1.
  EXPECT_EQ(good.load(), 2 * kMaxConcurrentRuns * 10);
}

// A module the decoder takes but the compiler does not is refused with the
// compiler's reason: more locals in a function than the compiler allows.
TEST(EngineCompile, TheCompilersOwnRefusal) {
  const std::string bin = Bytes({0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  // header
                                 0x01, 0x04, 0x01, 0x60, 0x00, 0x00,              // type () -> ()
                                 0x03, 0x02, 0x01, 0x00,                          // one function
                                 0x0a, 0x08, 0x01, 0x06, 0x01, 0xd1, 0x86, 0x03, 0x7f, 0x0b});  // 50001 i32 locals
  // Shows that the module is well formed as far as the shared decoder is concerned, so the refusal
  // that follows is the compiler's own. The count 0xd1 0x86 0x03 reads as 81 + 6 * 128 + 3 * 16384
  // = 50001.
  ASSERT_TRUE(reference::Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size()).module);
  auto c = Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
  EXPECT_FALSE(c.module);
  // Looks just for the word "local", since the rest of the wording belongs to the compiler.
  EXPECT_NE(c.error.find("local"), std::string::npos) << c.error;
}

}  // namespace
}  // namespace cv::wasm
