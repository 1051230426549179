// Test-only tool over the reintegration operation (benchmark): stacks FITS files (the first is
// the reference), then times one reintegration from the frame cache or from the source files and
// prints the seconds and the process's peak resident memory as JSON.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "quorb_stacking/replay/reintegrate.hpp"

namespace {

namespace st = quorb_stacking;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: quorb_reintegrate_tool cache|sources SCRATCH REF FRAME...");
  const std::string mode = argv[1];
  const std::filesystem::path scratch = argv[2];
  auto ref = st::fits::FitsFrame::open(argv[3]);
  if (!ref) return fail(ref.error().message());
  auto stacker = st::stack::LiveStacker::create(std::move(*ref), {}, {});
  if (!stacker) return fail(stacker.error().message());
  if (mode == "cache") {
    if (auto r = stacker->retain_frames(scratch); !r) return fail(r.error().message());
  }
  for (int i = 4; i < argc; ++i) {
    auto frame = st::fits::FitsFrame::open(argv[i]);
    if (!frame) return fail(frame.error().message());
    auto d = stacker->push(std::move(*frame));
    if (!d) return fail(d.error().message());
  }
  st::replay::ReintegrationRequest request;
  // A scratch cache cannot be made in a missing directory: every pass reads the sources.
  request.scratch_directory = mode == "cache" ? scratch : scratch / "missing";
  const auto t0 = std::chrono::steady_clock::now();
  auto result = st::replay::reintegrate(*stacker, request);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!result) return fail(result.error().message());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  nlohmann::json out = {{"seconds", seconds},
                        {"peak_rss_bytes", static_cast<long long>(usage.ru_maxrss) * 1024},
                        {"accepted_frames", result->accepted_frames},
                        {"admitted_frames", stacker->ledger().frames.size()}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
