// Corpus replay for the fuzz drivers under an ordinary compiler: runs every file given (or found
// under a directory given) through LLVMFuzzerTestOneInput, then a fixed number of seeded mutants
// of each. A sanitizer report, crash, abort or time-out stops the run and keeps the input.
//   fuzz_<reader> [--mutations N] [--timeout SECONDS] [--artifacts DIR] PATH...
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define QUORB_FUZZ_DEATH_CALLBACK 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// What the failure handlers report and keep; set before each input runs.
char g_label[1024] = "";
char g_artifact[1024] = "";
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;

void say(const char* text) {
  (void)!::write(2, text, std::strlen(text));
}

// Async-signal-safe: only write(2) and open(2).
void keep_input() {
  say("\nfuzz replay: failure on ");
  say(g_label);
  const int fd =
      g_artifact[0] ? ::open(g_artifact, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < g_size) {
      const ssize_t n = ::write(fd, g_data + done, g_size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    say("\nfuzz replay: input kept as ");
    say(g_artifact);
  }
  say("\n");
}

void on_signal(int sig) {
  if (sig == SIGALRM) say("\nfuzz replay: time-out");
  keep_input();
  ::signal(sig, SIG_DFL);
  if (sig == SIGALRM) ::_exit(70);
  ::raise(sig);
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// SplitMix64: small, seedable, the same sequence everywhere.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// One to four small edits: bit flips, byte and 32-bit overwrites with boundary values, digit
// changes (for text headers), single-byte inserts and truncation.
std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b, Rng& rng) {
  const int edits = 1 + static_cast<int>(rng.below(4));
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = rng.below(b.size());
    switch (b.empty() ? 5 : rng.below(7)) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:
        b[at] = static_cast<std::uint8_t>(rng.next());
        break;
      case 2: {
        static constexpr std::uint8_t kBytes[] = {0x00, 0xFF, 0x7F, 0x80, 0x01};
        b[at] = kBytes[rng.below(std::size(kBytes))];
        break;
      }
      case 3: {
        const std::uint32_t values[] = {
            0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, static_cast<std::uint32_t>(b.size())};
        const std::uint32_t v = values[rng.below(std::size(values))];
        for (std::size_t i = 0; i < 4 && at + i < b.size(); ++i)
          b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        break;
      }
      case 4: {
        std::size_t d = at;
        while (d < b.size() && d < at + 80 && !(b[d] >= '0' && b[d] <= '9')) ++d;
        if (d < b.size() && b[d] >= '0' && b[d] <= '9')
          b[d] = static_cast<std::uint8_t>('0' + rng.below(10));
        break;
      }
      case 5:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(b.empty() ? 0 : at),
                 static_cast<std::uint8_t>(rng.next()));
        break;
      default:
        b.resize(at);
        break;
    }
  }
  return b;
}

void run(const std::vector<std::uint8_t>& bytes, const std::string& label,
         const fs::path& artifacts, const std::string& driver, unsigned timeout) {
  std::snprintf(g_label, sizeof g_label, "%s", label.c_str());
  std::snprintf(g_artifact, sizeof g_artifact, "%s/%s-%016llx.bin", artifacts.c_str(),
                driver.c_str(), static_cast<unsigned long long>(fnv1a(bytes)));
  g_data = bytes.data();
  g_size = bytes.size();
  ::alarm(timeout);
  // A copy of exactly the input's length, so that reads past its end are caught.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  ::alarm(0);
  // A report after this point (the leak check at exit) belongs to no input: keep nothing.
  g_data = nullptr;
  g_size = 0;
  std::snprintf(g_label, sizeof g_label, "%s", "process exit (after the last input)");
  g_artifact[0] = '\0';
}

}  // namespace

int main(int argc, char** argv) {
  int mutations = 0;
  unsigned timeout = 10;
  fs::path artifacts = ".";
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mutations" && i + 1 < argc) {
      mutations = std::atoi(argv[++i]);
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeout = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (arg == "--artifacts" && i + 1 < argc) {
      artifacts = argv[++i];
    } else if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::is_regular_file(arg)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "fuzz replay: no such input %s\n", arg.c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [--mutations N] [--timeout S] [--artifacts DIR] PATH...\n",
                 argv[0]);
    return 2;
  }
  fs::create_directories(artifacts);
  const std::string driver = fs::path(argv[0]).filename().string();
  ::signal(SIGALRM, on_signal);
  ::signal(SIGABRT, on_signal);
#ifdef QUORB_FUZZ_DEATH_CALLBACK
  // The sanitizers report faults themselves (their own signal handlers stay in place).
  __sanitizer_set_death_callback(keep_input);
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);
#endif
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> seed((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    run(seed, file.string(), artifacts, driver, timeout);
    Rng rng{fnv1a(seed)};
    for (int m = 0; m < mutations; ++m)
      run(mutate(seed, rng), file.string() + " mutant " + std::to_string(m), artifacts, driver,
          timeout);
  }
  std::printf("%s: %zu inputs, %d mutants each, no failure\n", driver.c_str(), files.size(),
              mutations);
  return 0;
}
