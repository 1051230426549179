// Test-only command-line tool over the reintegration drivers: the pytest replica tests and the
// benchmark drive it with raw little-endian sample files.
//
//   quorb_batch_tool tables <frames> <sigma_low> <sigma_high>
//   quorb_batch_tool run <samples.f32> <frames> <width> <height> <channels> <sigma_low>
//                    <sigma_high> <budget> <bands|frames> <out_prefix> [weights.f32]
// `run` writes <out_prefix>.value.f32, .variance.f32, .coverage.u32, .rejected.u32, .fates.u64
// and .tallies.u64 and prints a JSON line {"ok": ..., "error": ...}.
//   quorb_batch_tool bench <frame_prefix> <frames> <width> <height> <budget>
// reads band rows of <frame_prefix><k>.f32 (one-channel frames) from the files, runs the
// band-wise route and prints {"seconds": ..., "peak_rss_bytes": ...}.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorb_stacking/batch/bands.hpp"
#include "quorb_stacking/batch/frames.hpp"
#include "quorb_stacking/batch/rejection.hpp"

namespace batch = quorb_stacking::batch;

namespace {

// Opens the file at its end so tellg gives the size, then reads size / sizeof(T) whole elements.
// Trailing bytes that do not fill an element are dropped; for example, 10 bytes read as floats
// give 2 values.
template <typename T>
std::vector<T> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(in.tellg());
  std::vector<T> out(size / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()),
          static_cast<std::streamsize>(out.size() * sizeof(T)));
  return out;
}

template <typename T>
void write_file(const std::string& path, const T* data, std::size_t n) {
  // Writes the n elements' bytes exactly as they lie in memory, with no header.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(T)));
}

/// Frames held in memory, handed out for every pass.
class MemoryFrames final : public batch::FrameReader {
 public:
  // Keeps a reference to the caller's frames, so the frames must outlive the reader; run's `stack`
  // does.
  MemoryFrames(const std::vector<std::vector<float>>& frames, batch::FrameShape shape)
      : frames_(frames), shape_(shape) {}
  std::expected<batch::LinearImage, quorb_stacking::Error> read(unsigned,
                                                                std::size_t index) override {
    auto made =
        batch::LinearImage::create(shape_.width, shape_.height, shape_.channels, frames_[index]);
    if (!made) return std::unexpected(quorb_stacking::Error::from_raster(made.error()));
    return std::move(*made);
  }

 private:
  const std::vector<std::vector<float>>& frames_;
  batch::FrameShape shape_;
};

/// One-channel frames in raw files, read row by row with positional reads.
class FileBands final : public batch::BandSource {
 public:
  // Opens one read-only descriptor per file <prefix><k>.f32, in frame order, so `frame` indexes
  // fds_ directly.
  FileBands(const std::string& prefix, std::size_t frames, std::size_t width) : width_(width) {
    for (std::size_t k = 0; k < frames; ++k) {
      fds_.push_back(::open((prefix + std::to_string(k) + ".f32").c_str(), O_RDONLY));
    }
  }
  ~FileBands() override {
    for (int fd : fds_) ::close(fd);
  }
  std::expected<void, quorb_stacking::Error> read(std::size_t frame, std::size_t first_row,
                                                  std::span<float> out) override {
    auto* p = reinterpret_cast<char*>(out.data());
    std::size_t left = out.size() * sizeof(float);
    // The offset assumes one channel: row r of width w starts at byte r × w × 4, so row 3 of a
    // 1000-wide frame starts at byte 12000.
    auto at = static_cast<off_t>(first_row * width_ * sizeof(float));
    // pread may return fewer bytes than asked, so the loop advances both the pointer and the file
    // offset until the band is full. A return of 0 (end of file) or -1 ends the read with an
    // error.
    while (left > 0) {
      const ssize_t got = ::pread(fds_[frame], p, left, at);
      if (got <= 0) return std::unexpected(batch::batch_error("short frame file"));
      p += got;
      at += got;
      left -= static_cast<std::size_t>(got);
    }
    return {};
  }

 private:
  std::vector<int> fds_;
  std::size_t width_;
};

// After the command, argv holds the prefix, frame count, width, height and budget. Frames are
// one-channel and fates are not kept, so only the integration is timed.
int bench(char** argv) {
  const std::size_t frames = std::stoull(argv[3]);
  const std::size_t w = std::stoull(argv[4]), h = std::stoull(argv[5]);
  batch::BatchStackOptions o;
  o.memory_budget = std::stoull(argv[6]);
  FileBands source(argv[2], frames, w);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = batch::integrate_bands(w, h, 1, frames, o, source, false, {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // ru_maxrss is the process's peak resident size, which Linux counts in kilobytes; hence the ×
  // 1024.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::cout << nlohmann::json{{"ok", r.has_value()},
                              {"seconds", seconds},
                              {"peak_rss_bytes", usage.ru_maxrss * 1024}}
                   .dump()
            << "\n";
  // The JSON line is printed even on failure, and the exit status carries the outcome.
  return r ? 0 : 1;
}

// Prints the rejection tables that Rejection::create derives for one frame count and the two
// sigmas.
int tables(char** argv) {
  batch::BatchStackOptions o;
  const std::uint64_t frames = std::stoull(argv[2]);
  o.sigma_low = std::stof(argv[3]);
  o.sigma_high = std::stof(argv[4]);
  const batch::Rejection r = batch::Rejection::create(frames, o);
  nlohmann::json low = nlohmann::json::array(), high = nlohmann::json::array();
  for (const auto& [l, h] : r.thresholds) {
    // JSON has no infinity, so infinite thresholds and factors are written explicitly as null.
    low.push_back(std::isinf(l) ? nlohmann::json(nullptr) : nlohmann::json(l));
    high.push_back(std::isinf(h) ? nlohmann::json(nullptr) : nlohmann::json(h));
  }
  nlohmann::json factors = nlohmann::json::array();
  for (double f : r.prediction_factors) {
    factors.push_back(std::isinf(f) ? nlohmann::json(nullptr) : nlohmann::json(f));
  }
  std::cout << nlohmann::json{{"low", low},
                              {"high", high},
                              {"prediction_factors", factors},
                              {"expected_max_squares", r.expected_max_squares},
                              {"truncation_correction", r.truncation_correction}}
                   .dump()
            << "\n";
  return 0;
}

int run(int argc, char** argv) {
  // The sample file holds the frames back to back, each w × h × c samples long; frame f is the
  // slice [f × n, (f + 1) × n).
  const std::vector<float> all = read_file<float>(argv[2]);
  const std::size_t frames = std::stoull(argv[3]);
  const std::size_t w = std::stoull(argv[4]), h = std::stoull(argv[5]), c = std::stoull(argv[6]);
  batch::BatchStackOptions o;
  o.sigma_low = std::stof(argv[7]);
  o.sigma_high = std::stof(argv[8]);
  o.memory_budget = std::stoull(argv[9]);
  const std::string route = argv[10];
  const std::string prefix = argv[11];
  if (argc > 12) {
    const std::vector<float> weights = read_file<float>(argv[12]);
    // Weights are split evenly, so with 6 values and 2 frames each frame gets 3. Values left over
    // from an uneven split are ignored.
    const std::size_t per = weights.size() / frames;
    std::vector<std::vector<float>> lists;
    for (std::size_t f = 0; f < frames; ++f) {
      lists.emplace_back(weights.begin() + static_cast<std::ptrdiff_t>(f * per),
                         weights.begin() + static_cast<std::ptrdiff_t>((f + 1) * per));
    }
    o.frame_weights = lists;
  }
  const std::size_t n = w * h * c;
  std::vector<std::vector<float>> stack;
  for (std::size_t f = 0; f < frames; ++f) {
    stack.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(f * n),
                       all.begin() + static_cast<std::ptrdiff_t>((f + 1) * n));
  }
  std::vector<batch::PackedFates> fates;
  std::expected<batch::BatchStackResult, quorb_stacking::Error> result =
      std::unexpected(batch::batch_error("no route"));
  // The band route checks its options inside integrate_bands before reading. The frame route calls
  // validate_options itself before loading frame 0.
  if (route == "bands") {
    // `stack` is moved into the source here. The frame route uses it by reference instead, so only
    // one branch consumes it.
    batch::MemoryBands source(std::move(stack), w * c);
    auto r = batch::integrate_bands(w, h, c, frames, o, source, true, {});
    if (r) {
      fates = std::move(*r->fates);
      result = std::move(r->result);
    } else {
      result = std::unexpected(r.error());
    }
  } else {
    auto valid = batch::validate_options(frames, o);
    if (!valid) {
      result = std::unexpected(valid.error());
    } else {
      MemoryFrames reader(stack, {w, h, c});
      fates.resize(frames);
      batch::FateSink sink =
          [&](std::size_t k, batch::PackedFates f) -> std::expected<void, quorb_stacking::Error> {
        fates[k] = std::move(f);
        return {};
      };
      auto first = batch::load_unchanged(o, reader, 0, 0, std::nullopt);
      if (first) {
        result = batch::integrate_frames(o, frames, std::move(*first), reader, &sink);
      } else {
        result = std::unexpected(first.error());
      }
    }
  }
  // A failed run still exits with 0 and "ok": false; callers read the JSON line, not the exit
  // status.
  if (!result) {
    std::cout << nlohmann::json{{"ok", false}, {"error", result.error().message()}}.dump() << "\n";
    return 0;
  }
  // Each per-sample file holds n = w × h × c values in the result's sample order.
  write_file(prefix + ".value.f32", result->image.samples().data(), n);
  write_file(prefix + ".variance.f32", result->variance.samples().data(), n);
  write_file(prefix + ".coverage.u32", result->coverage.data(), n);
  write_file(prefix + ".rejected.u32", result->rejected.data(), n);
  std::vector<std::uint64_t> words, tallies;
  // Fate words of all frames are concatenated in frame order. Tallies interleave considered and
  // integrated counts per frame, so frame f's pair sits at 2f and 2f + 1.
  for (const auto& f : fates) words.insert(words.end(), f.words.begin(), f.words.end());
  for (const auto& t : result->frame_tallies) {
    tallies.push_back(t.considered);
    tallies.push_back(t.integrated);
  }
  write_file(prefix + ".fates.u64", words.data(), words.size());
  write_file(prefix + ".tallies.u64", tallies.data(), tallies.size());
  std::cout << nlohmann::json{{"ok", true}, {"accepted_frames", result->accepted_frames}}.dump()
            << "\n";
  return 0;
}

}  // namespace

// argc counts the program name and the command: tables takes 3 arguments (5), bench takes 5 (7),
// and run takes 10, or 11 with weights (12 or 13). Anything else prints usage and exits with 2.
int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "tables" && argc == 5) return tables(argv);
  if (command == "bench" && argc == 7) return bench(argv);
  if (command == "run" && (argc == 12 || argc == 13)) return run(argc, argv);
  std::cerr << "usage: quorb_batch_tool tables|run ...\n";
  return 2;
}
