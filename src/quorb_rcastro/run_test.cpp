// Running a tool against small shell programs: the command line, event lines, cancellation,
// the silence limit, status texts, sidecars and the caller's files on failure.
#include "quorb_rcastro/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_rcastro/internal/run.hpp"

namespace quorb_rcastro {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;
using Clock = std::chrono::steady_clock;

// Sets $out to the word after -o; every fake starts with it.
constexpr const char* kPrelude =
    "#!/bin/sh\nfor a; do if [ \"$prev\" = -o ]; then out=\"$a\"; fi; prev=\"$a\"; done\n";

// Reads a whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A contract for sxt at the given version with one bool and one float parameter; amount accepts 0
// to 1.
ExternalToolSchema schema(std::uint32_t version) {
  auto s = parse_schema("sxt", R"({"schemaVersion": )" + std::to_string(version) +
                                   R"(, "parameters": [
      {"name": "stars", "type": "bool", "flag": "--stars"},
      {"name": "amount", "type": "float", "flag": "--amount", "min": 0, "max": 1}]})");
  EXPECT_OK(s);
  return *s;
}

struct Fake {
  TempDir dir;
  RcAstroCli cli;
  fs::path input;
  fs::path output;

  // Lays out a fake rc-astro: bin/rc-astro is the shell script, in.fits holds "input", and
  // out.fits, the requested output, appears only when a run moves it in.
  explicit Fake(const std::string& body) {
    fs::create_directories(dir / "bin");
    const fs::path p = dir.write("bin/rc-astro", kPrelude + body + "\n");
    ::chmod(p.c_str(), 0755);
    cli = RcAstroCli::create(p);
    // A fixed host string, compared word for word in the argument test.
    cli.host = "quorb-py-0.29.0";
    input = dir.write("in.fits", "input");
    output = dir / "out.fits";
  }

  std::expected<ExternalToolRun, Error> run(const ExternalToolRequest& request,
                                            std::uint32_t version = 6, CancelPoll cancel = {},
                                            ProgressReport progress = {}) const {
    return cli.run_on_file(schema(version), request, input, output, cancel, progress);
  }
  // The directory holds nothing but what the test put there and what a run moved in.
  std::vector<std::string> entries() const {
    // Only the top level is listed, so a staging directory left behind would show up as a
    // .rc-astro- entry.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // Sorted so tests compare against a fixed list whatever the directory order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

ExternalToolRequest request(std::vector<std::pair<std::string, ExternalParameterValue>> params = {},
                            std::optional<std::string> device = std::nullopt) {
  return ExternalToolRequest{"sxt", std::move(params), std::move(device)};
}

TEST(Run, PassesTheExactArgumentsInTheProgramsDirectory) {
  // The fake records its working directory and every argument, one per line, then writes the
  // output.
  Fake f(
      "pwd > \"$(dirname \"$0\")/cwd\"; printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
      "echo data > \"$out\"");
  auto run = f.run(request({{"stars", true}}));
  ASSERT_OK(run);
  EXPECT_EQ(run->output, f.output);
  EXPECT_EQ(read_file(f.output), "data\n");
  EXPECT_EQ(read_file(f.dir / "bin/cwd"), (f.dir / "bin").native() + "\n");
  std::vector<std::string> args;
  std::istringstream lines(read_file(f.dir / "bin/args"));
  for (std::string l; std::getline(lines, l);) args.push_back(l);
  // Eleven words: sxt, --host and its value, -o and the staged path, --overwrite, --depth, 32F,
  // --json, --stars and the input.
  ASSERT_EQ(args.size(), 11u);
  // The tool writes into a private directory beside the output; the file is moved on success.
  const fs::path staged = args[4];
  EXPECT_EQ(staged.filename(), "out.fits");
  EXPECT_EQ(staged.parent_path().parent_path(), f.dir.path());
  EXPECT_TRUE(staged.parent_path().filename().native().starts_with(".rc-astro-"));
  // The staged path carries a random suffix, so it is replaced before the list comparison.
  args[4] = "OUT";
  EXPECT_EQ(args, (std::vector<std::string>{"sxt", "--host", "quorb-py-0.29.0", "-o", "OUT",
                                            "--overwrite", "--depth", "32F", "--json", "--stars",
                                            f.input.native()}));
  // Only out.fits was added: the staging directory is gone after the move.
  EXPECT_EQ(f.entries(), (std::vector<std::string>{"bin", "in.fits", "out.fits"}));
}

TEST(Run, HostAndDeviceWordsFollowTheContractVersion) {
  Fake f("printf '%s ' \"$@\" > \"$(dirname \"$0\")/args\"; echo x > \"$out\"");
  // Runs once per version and returns the recorded command line with the word after -o replaced by
  // OUT; stars false becomes --no-stars and the integer 1 prints as 1.
  const auto words = [&](std::uint32_t version, std::optional<std::string> device) {
    auto run = f.run(request({{"stars", false}, {"amount", std::int64_t{1}}}, device), version);
    EXPECT_OK(run);
    std::string a = read_file(f.dir / "bin/args");
    const std::size_t o = a.find("-o ");
    const std::size_t end = a.find(' ', o + 3);
    return a.replace(o + 3, end - o - 3, "OUT");
  };
  const std::string in = f.input.native();
  // Version 5 has no --host and no device; version 3 names the device with --engine, version 4
  // with --device.
  EXPECT_EQ(words(5, std::nullopt),
            "sxt -o OUT --overwrite --depth 32F --json --no-stars --amount 1 " + in + " ");
  EXPECT_EQ(
      words(3, "cuda"),
      "sxt -o OUT --overwrite --depth 32F --engine cuda --json --no-stars --amount 1 " + in + " ");
  EXPECT_EQ(
      words(4, "cuda"),
      "sxt -o OUT --overwrite --depth 32F --device cuda --json --no-stars --amount 1 " + in + " ");
}

TEST(Run, FollowsTheEventLines) {
  Fake f(R"(echo '{"event": "progress", "done": 50}'
printf '{"event": "progress", "done": 150}\r\n'
echo 'not json'
echo '{"event": "progress", "done": -3}'
echo '{"event": "progress", "done": "70"}'
echo '{"event": "device", "device": "cpu"}'
echo '{"event": "info", "topic": "device", "device": "GPU 0"}'
echo '{"event": "info", "topic": "other", "device": "GPU 1"}'
echo '{"event": "warning", "message": "tiles"}'
echo '{"event": "warning", "message": 5}'
echo '{"event": "warning", "message": "seams"}'
echo '{"event": "status", "phase": "running", "output": "out-difference.fits"}'
echo s > "$(dirname "$out")/out-stars.fits"
echo d > "$(dirname "$out")/out-difference.fits"
echo '{"event": "status", "phase": "complete", "output": "out-stars.fits"}'
echo o > "$out"
printf '{"event": "status", "phase": "complete", "output": "%s"}\n' "$out"
printf '{"event": "status", "phase": "complete", "output": "%s"}' "$(dirname "$out")/out-stars.fits")");
  std::vector<float> fractions;
  auto run = f.run(request(), 6, {}, [&](float x) { fractions.push_back(x); });
  ASSERT_OK(run);
  // Progress: 50 gives 0.5, the 150 line ending in a carriage return still parses and gives 1, -3
  // gives 0, and the string "70" and the non-JSON line give nothing.
  EXPECT_EQ(fractions, (std::vector<float>{0.5f, 1.0f, 0.0f}));
  // GPU 0, reported last, replaces cpu; the info line with another topic is ignored, and the
  // warning with a number message is dropped.
  EXPECT_EQ(run->device, "GPU 0");
  EXPECT_EQ(run->warnings, (std::vector<std::string>{"tiles", "seams"}));
  // The running status is ignored, the relative out-stars.fits is taken, the output's own path is
  // skipped, and the final unterminated line names out-stars.fits again, so it is kept once.
  // out-difference.fits was never reported complete, and with a report present no guess is made,
  // so it is removed with the staging directory.
  EXPECT_EQ(run->sidecars, (std::vector<fs::path>{f.dir / "out-stars.fits"}));
  EXPECT_EQ(read_file(f.dir / "out-stars.fits"), "s\n");
  EXPECT_EQ(f.entries(),
            (std::vector<std::string>{"bin", "in.fits", "out-stars.fits", "out.fits"}));
}

TEST(Run, FindsSidecarsBesideTheOutput) {
  const struct {
    const char* body;
    std::vector<std::string> sidecars;
  } cases[] = {
      {"echo s > \"${out%.fits}-stars.fits\"; echo d > \"${out%.fits}-difference.fits\"",
       {"out-stars.fits"}},
      {"echo d > \"${out%.fits}-difference.fits\"", {"out-difference.fits"}},
      {"", {}},
      // Only files inside the output's directory are taken; the guessed names are the fallback.
      {"echo '{\"event\": \"status\", \"phase\": \"complete\", \"output\": \"/etc/passwd\"}'\n"
       "echo '{\"event\": \"status\", \"phase\": \"complete\", \"output\": \"../in.fits\"}'\n"
       "echo d > \"${out%.fits}-difference.fits\"",
       {"out-difference.fits"}},
  };
  // Both guessed names present gives only -stars; a lone -difference is taken; no files give none.
  // In the last case /etc/passwd and ../in.fits resolve outside the staging directory, so no
  // report qualifies and the fallback finds -difference.
  for (const auto& c : cases) {
    Fake f(std::string(c.body) + "\necho o > \"$out\"");
    auto run = f.run(request());
    ASSERT_OK(run);
    std::vector<std::string> names;
    for (const fs::path& p : run->sidecars) {
      EXPECT_EQ(p.parent_path(), f.dir.path());
      EXPECT_TRUE(fs::is_regular_file(p));
      names.push_back(p.filename());
    }
    EXPECT_EQ(names, c.sidecars) << c.body;
    // The input stays untouched in every case, including the one that reported ../in.fits.
    EXPECT_EQ(read_file(f.input), "input");
  }
}

TEST(Run, ReportsHowTheToolEnded) {
  const std::string big(5000, 'e');
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"echo '{\"event\": \"error\", \"message\": \"model missing\"}'\n"
       "echo '{\"event\": \"error\", \"message\": \"device lost\"}'\necho oops >&2; exit 1",
       "external tool sxt: exited with exit status: 1: model missing; device lost"},
      {"echo '  ' >&2; exit 1", "external tool sxt: exited with exit status: 1"},
      {"echo ' bad input ' >&2; exit 2",
       "external tool sxt: exited with exit status: 2: bad input"},
      {"echo tail >&2; kill -9 $$", "external tool sxt: exited with signal: 9 (SIGKILL): tail"},
      {"kill -9 $$", "external tool sxt: exited with signal: 9 (SIGKILL)"},
      // Only the last 4096 bytes of standard error are kept: 4094 b, z and the line feed.
      {"printf 'a%.0s' $(seq 5000) >&2; printf 'b%.0s' $(seq 4095) >&2; echo z >&2; exit 1",
       "external tool sxt: exited with exit status: 1: " + std::string(4094, 'b') + "z"},
      {"exit 0", "external tool sxt: reported success but wrote no "},
  };
  // Error events replace the standard-error text, white space alone adds nothing, surrounding
  // spaces are trimmed and a signal is named. With exit 0 and no file written the run still fails,
  // naming the requested output.
  for (const auto& c : cases) {
    Fake f(c.body);
    std::string message = c.message;
    // The requested output's absolute path ends the expected message.
    if (message.ends_with("wrote no ")) message += f.output.native();
    EXPECT_ERROR(f.run(request()), message);
    // Every failure leaves only the test's own files: nothing was moved in and the staging
    // directory is gone.
    EXPECT_EQ(f.entries(), (std::vector<std::string>{"bin", "in.fits"}));
  }
}

TEST(Run, RefusesBadRequestsBeforeStarting) {
  // The marker file bin/started shows whether the script ever ran.
  Fake f("touch \"$(dirname \"$0\")/started\"; echo o > \"$out\"");
  ExternalToolSchema other = schema(6);
  other.key = "bxt";
  EXPECT_ERROR(f.cli.run_on_file(other, request(), f.input, f.output, {}, {}),
               "external tool sxt: schema describes \"bxt\", not this tool");
  // Paths are made absolute before the schema and the parameters are looked at, so an empty output
  // fails on its own.
  EXPECT_ERROR(f.cli.run_on_file(schema(6), request(), f.input, "", {}, {}),
               "external tool sxt: output path: cannot make an empty path absolute");
  EXPECT_ERROR(f.cli.run_on_file(schema(6), request(), "", f.output, {}, {}),
               "external tool sxt: input path: cannot make an empty path absolute");
  // Parameters are checked in order: amount = 2 fails before nope is reached.
  EXPECT_ERROR(f.run(request({{"stars", true}, {"amount", 2.0}, {"nope", true}})),
               "external tool sxt: amount = 2 is outside [0, 1]");
  ExternalToolSchema dashed = schema(6);
  // A name starting with dashes is refused by the tool-name check, the first check of all.
  dashed.key = "--help";
  EXPECT_ERROR(
      f.cli.run_on_file(dashed, ExternalToolRequest{"--help", {}, {}}, f.input, f.output, {}, {}),
      "external tool --help: tool name \"--help\" must be lower-case letters, digits and "
      "underscores");
  EXPECT_FALSE(fs::exists(f.dir / "bin/started"));
  // A missing executable fails at the spawn with the system error for a missing file.
  RcAstroCli missing = f.cli;
  missing.executable = f.dir / "bin/none";
  EXPECT_ERROR(missing.run_on_file(schema(6), request(), f.input, f.output, {}, {}),
               "external tool sxt: could not spawn: No such file or directory (os error 2)");
  EXPECT_EQ(f.entries(), (std::vector<std::string>{"bin", "in.fits"}));
}

TEST(Run, CancelStopsTheToolWithinHalfASecond) {
  // The progress callback asks for cancellation; on_line polls cancel right after handling that
  // line, so the stop comes at once, not at the next interval.
  Fake f("echo '{\"event\": \"progress\", \"done\": 10}'; echo o > \"$out\"; exec sleep 30");
  f.dir.write("out.fits", "previous");
  bool stop = false;
  int polls = 0;
  Clock::time_point asked;
  auto run = f.run(
      request(), 6,
      [&] {
        ++polls;
        return stop;
      },
      [&](float) {
        stop = true;
        asked = Clock::now();
      });
  const auto took = Clock::now() - asked;
  EXPECT_ERROR(run, "cancelled by the caller");
  EXPECT_GE(polls, 1);
  // Measured from the request, the bound leaves room beyond one 500 ms poll interval.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The output the tool wrote is discarded with the staging directory, so the earlier out.fits
  // keeps its contents.
  EXPECT_EQ(read_file(f.output), "previous");
  EXPECT_EQ(f.entries(), (std::vector<std::string>{"bin", "in.fits", "out.fits"}));
}

TEST(Run, PollsCancelWhileTheToolIsQuiet) {
  Fake f("exec sleep 30");
  int polls = 0;
  const auto start = Clock::now();
  // The third cancel poll stops the run; at one poll per 500 ms that is near 1500 ms, hence the
  // bounds.
  auto run = f.run(request(), 6, [&] { return ++polls == 3; });
  const auto took = Clock::now() - start;
  EXPECT_ERROR(run, "cancelled by the caller");
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(Run, CancelReachesAToolThatClosedItsOutput) {
  // Standard output and error are closed, the process runs on: the wait for its end still polls.
  Fake f("exec >&- 2>&-; exec sleep 30");
  int polls = 0;
  const auto start = Clock::now();
  // With both pipes closed the loop keeps going because no exit status has arrived, and the timed
  // checks still poll cancel; the second poll comes near 1000 ms.
  auto run = f.run(request(), 6, [&] { return ++polls == 2; });
  EXPECT_ERROR(run, "cancelled by the caller");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(f.entries(), (std::vector<std::string>{"bin", "in.fits"}));
}

TEST(Run, CancelAfterASuccessfulEndStillFails) {
  Fake f("echo o > \"$out\"; echo s > \"${out%.fits}-stars.fits\"");
  f.dir.write("out.fits", "previous");
  // Cancel answers true at every poll, including the one after the tool has ended successfully.
  auto run = f.run(request(), 6, [] { return true; });
  EXPECT_ERROR(run, "cancelled by the caller");
  EXPECT_EQ(read_file(f.output), "previous");
  EXPECT_EQ(f.entries(), (std::vector<std::string>{"bin", "in.fits", "out.fits"}));
}

TEST(Run, KeepsThePreviousOutputWhenTheToolFails) {
  // The tool writes a partial output and a stars file, then fails; both stay in the staging
  // directory and are removed with it.
  Fake f("echo partial > \"$out\"; echo s > \"${out%.fits}-stars.fits\"; exit 1");
  f.dir.write("out.fits", "previous");
  f.dir.write("out-stars.fits", "previous stars");
  // No error events and no standard error, so the message ends after the status.
  EXPECT_ERROR(f.run(request()), "external tool sxt: exited with exit status: 1");
  EXPECT_EQ(read_file(f.output), "previous");
  EXPECT_EQ(read_file(f.dir / "out-stars.fits"), "previous stars");
}

TEST(Run, KillsASilentToolAtTheLimit) {
  Fake f("echo '{\"event\": \"progress\", \"done\": 1}'; exec sleep 30");
  const auto start = Clock::now();
  // With a 1000 ms limit the tool goes silent after its single line, and the first timed check
  // past the limit ends the run, so it takes between 1000 and 2500 ms.
  auto run = internal::run_on_file(f.cli, schema(6), request(), f.input, f.output, {}, {},
                                   std::chrono::milliseconds(1000));
  const auto took = Clock::now() - start;
  EXPECT_ERROR(run,
               "external tool sxt: produced no output for 1 seconds; killed. A first run downloads "
               "ML models: run 'rc-astro download-models' once");
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(f.entries(), (std::vector<std::string>{"bin", "in.fits"}));
}

TEST(Run, AnyLineKeepsTheToolAlive) {
  // A line every 400 ms restarts the silence clock, so the 1000 ms limit is never reached over the
  // 2.4 s run.
  Fake f("for i in 1 2 3 4 5 6; do echo alive; sleep 0.4; done; echo o > \"$out\"");
  auto run = internal::run_on_file(f.cli, schema(6), request(), f.input, f.output, {}, {},
                                   std::chrono::milliseconds(1000));
  EXPECT_OK(run);
}

TEST(LineSplitter, CapsLongLinesAtTheLimit) {
  internal::LineSplitter s;
  std::vector<std::size_t> sizes;
  const auto take = [&](std::string_view l) { sizes.push_back(l.size()); };
  // The long line is kept to kMaxLineBytes, dropping its extra x's and its line feed; "ab" waits
  // for the next feed.
  s.feed(std::string(kMaxLineBytes + 10, 'x') + "\nab", take);
  // "ab" and "c\r\n" form one five-byte line with the carriage return kept; "d" has no line feed
  // and comes out only from finish.
  s.feed("c\r\nd", take);
  s.finish(take);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxLineBytes, 5, 1}));
}

}  // namespace
}  // namespace quorb_rcastro
