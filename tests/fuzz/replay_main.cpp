// Runs a fuzz target without libFuzzer, the way the test suite does: every
// seed input once, then a fixed number of inputs derived from the seeds by a
// fixed sequence of mutations (bit flips, bytes set to edge values, cuts,
// repeats and splices of two seeds). The sequence depends on the seeds alone,
// so every run on every machine tries the same inputs and a failure is a real
// fault on a known input, never a matter of luck or of the machine's speed.
//
//   fuzz_<name>_replay [--mutants N] [--keep FILE] <seed file or folder>...
//
// When an input crashes the target (a sanitizer report, a trap, a signal)
// the input is written to the --keep file before the program ends: run the
// target on it alone to reproduce.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// The sanitizers call this before they end the program on a report.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

// The input being run and where it goes on a crash; written from a signal
// handler, so plain system calls only.
const char* gInput = nullptr;
size_t gInputSize = 0;
std::string gKeep;

void keepInput() {
  if (gInput == nullptr) return;
  int fd = ::open(gKeep.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < gInputSize) {
    ssize_t n = ::write(fd, gInput + done, gInputSize - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  static constexpr char kSaid[] = "\nreplay: the input that failed is kept in the --keep file\n";
  // Only a crash or a sanitizer report counts, not the answer.
  (void)!::write(2, kSaid, sizeof kSaid - 1);
  gInput = nullptr;
}

void onSignal(int sig) {
  keepInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Seed {
  std::string name;
  std::string bytes;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The seeds under the given paths, in name order so the mutants do not depend
// on the order a folder lists its files in.
bool collect(const std::vector<std::string>& paths, std::vector<Seed>& out) {
  for (const auto& arg : paths) {
    std::error_code ec;
    std::filesystem::path p(arg);
    if (std::filesystem::is_regular_file(p, ec)) {
      out.push_back({p.string(), readFile(p)});
      continue;
    }
    if (!std::filesystem::is_directory(p, ec)) {
      std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", arg.c_str());
      return false;
    }
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(p, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out.push_back({f.string(), readFile(f)});
  }
  return true;
}

// xorshift64*: small, and the same numbers on every platform.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

std::string mutate(Rng& rng, const std::vector<Seed>& seeds, const std::string& base) {
  std::string m = base;
  static constexpr unsigned char kEdges[] = {0x00, 0xff, 0x7f, 0x80, '\n', '\r', '"', ',', ';', '\\', '{', '}', '<', '%'};
  int steps = 1 + static_cast<int>(rng.below(3));
  for (int i = 0; i < steps; ++i) {
    switch (rng.below(7)) {
      case 0:  // flip one bit
        if (!m.empty()) m[rng.below(m.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 1:  // set a byte to a value parsers treat specially
        if (!m.empty()) m[rng.below(m.size())] = static_cast<char>(kEdges[rng.below(sizeof kEdges)]);
        break;
      case 2:  // cut the tail
        m.resize(rng.below(m.size() + 1));
        break;
      case 3: {  // drop a stretch from the middle
        size_t at = rng.below(m.size() + 1);
        m.erase(at, rng.below(m.size() - at + 1));
        break;
      }
      case 4: {  // repeat a stretch
        size_t at = rng.below(m.size() + 1);
        std::string piece = m.substr(at, rng.below(64) + 1);
        int times = 1 + static_cast<int>(rng.below(8));
        for (int t = 0; t < times; ++t) m.insert(at, piece);
        break;
      }
      case 5:  // insert an edge byte
        m.insert(m.begin() + static_cast<ptrdiff_t>(rng.below(m.size() + 1)),
                 static_cast<char>(kEdges[rng.below(sizeof kEdges)]));
        break;
      default: {  // the head of this input with the tail of another
        const std::string& other = seeds[rng.below(seeds.size())].bytes;
        m = m.substr(0, rng.below(m.size() + 1)) + other.substr(rng.below(other.size() + 1));
        break;
      }
    }
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  long mutants = 2000;
  std::string keep = "fuzz-replay.input";
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--mutants" && i + 1 < argc) {
      mutants = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      paths.emplace_back(a);
    }
  }
  std::vector<Seed> seeds;
  if (!collect(paths, seeds)) return 2;
  if (seeds.empty()) {
    std::fprintf(stderr, "replay: no seed inputs under the given folders\n");
    return 2;
  }
  gKeep = keep;
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(keepInput);
  for (int sig : {SIGILL, SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) ::signal(sig, onSignal);
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  auto run = [&](const std::string& input) {
    gInput = input.data();
    gInputSize = input.size();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    gInput = nullptr;
  };
  for (const auto& s : seeds) run(s.bytes);
  Rng rng{0x9e3779b97f4a7c15ULL};
  for (long i = 0; i < mutants; ++i) run(mutate(rng, seeds, seeds[static_cast<size_t>(i) % seeds.size()].bytes));
  std::printf("replay: %zu seeds and %ld mutants ran clean\n", seeds.size(), mutants);
  return 0;
}
