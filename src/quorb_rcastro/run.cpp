// Running one tool on one file: command line, the poll loop over the tool's event lines, the
// silence limit, and judging the end. The tool writes into a private directory beside the output
// whose files are moved into place only when the run succeeded.
#include "quorb_rcastro/run.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "quorb_base/child_process.hpp"
#include "quorb_base/debug_text.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/os_error.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_json/reader.hpp"
#include "quorb_rcastro/internal/run.hpp"
#include "quorb_rcastro/paths.hpp"

namespace quorb_rcastro {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using internal::RunEvents;
using quorb_base::os_error_text;

namespace {

// Scans every member, so with a repeated key the last one wins; null when the key is absent.
const quorb_json::Value* member(const quorb_json::Value& object, std::string_view key) {
  const quorb_json::Value* found = nullptr;
  for (const auto& m : object.members)
    if (m.key == key) found = &m.value;
  return found;
}

// Null when the member is missing or is not a JSON string.
const std::string* string_member(const quorb_json::Value& object, std::string_view key) {
  const quorb_json::Value* v = member(object, key);
  return v != nullptr && v->kind == quorb_json::Value::Kind::kString ? &v->text : nullptr;
}

// Any of the three numeric kinds is widened to double; a number written as a string, such as "70",
// gives nothing.
std::optional<double> number_member(const quorb_json::Value& object, std::string_view key) {
  const quorb_json::Value* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->kind == quorb_json::Value::Kind::kUnsigned) return static_cast<double>(v->unsigned_value);
  if (v->kind == quorb_json::Value::Kind::kSigned) return static_cast<double>(v->signed_value);
  if (v->kind == quorb_json::Value::Kind::kFloat) return v->float_value;
  return std::nullopt;
}

}  // namespace

// Invalid UTF-8 is replaced before parsing, so no byte sequence fails the call; a line that is not
// a JSON object, or has no string "event", is dropped without a trace, and so are unknown event
// names.
void internal::handle_line(std::string_view raw, RunEvents& events,
                           const ProgressReport& progress) {
  const std::string line = quorb_base::utf8_lossy(raw);
  auto parsed = quorb_json::parse(line);
  if (!parsed || parsed->kind != quorb_json::Value::Kind::kObject) return;
  const std::string* event = string_member(*parsed, "event");
  if (event == nullptr) return;
  if (*event == "progress") {
    // The tool's percentage becomes a fraction clamped to 0..1: 50 gives 0.5, 150 gives 1 and -3
    // gives 0. Without a progress callback the value is discarded.
    if (auto done = number_member(*parsed, "done"); done && progress)
      progress(std::clamp(static_cast<float>(*done) / 100.0f, 0.0f, 1.0f));
  } else if (*event == "device") {
    // A later device report replaces an earlier one, whichever of the two event forms carried it.
    if (const std::string* d = string_member(*parsed, "device")) events.device = *d;
  } else if (*event == "info") {
    const std::string* topic = string_member(*parsed, "topic");
    const std::string* d = string_member(*parsed, "device");
    if (topic != nullptr && *topic == "device" && d != nullptr) events.device = *d;
  } else if (*event == "warning") {
    if (const std::string* m = string_member(*parsed, "message")) events.warnings.push_back(*m);
  } else if (*event == "error") {
    if (const std::string* m = string_member(*parsed, "message")) events.errors.push_back(*m);
  } else if (*event == "status") {
    const std::string* phase = string_member(*parsed, "phase");
    const std::string* out = string_member(*parsed, "output");
    // Only completed outputs are recorded; the path is kept as written and judged later by
    // find_sidecars.
    if (phase != nullptr && *phase == "complete" && out != nullptr) events.outputs.push_back(*out);
  }
}

namespace {

// A private directory beside the output, removed with its contents when dropped.
class StagingDir {
 public:
  // Made inside the output's own directory, so the final renames move files from a subdirectory
  // into its parent; mkdtemp picks a unique name, so runs beside one output get separate
  // directories.
  static std::expected<StagingDir, std::string> create(const fs::path& parent) {
    std::string pattern = (parent / ".rc-astro-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
    return StagingDir(fs::path(pattern));
  }
  StagingDir(StagingDir&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  explicit StagingDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// True only when `file` sits directly in `dir` once symbolic links and ".." are resolved: a file
// in a subdirectory or outside fails, and any resolution error counts as outside. weakly_canonical
// lets the file itself be missing.
bool inside(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(file.parent_path(), ec);
  if (ec) return false;
  const fs::path canonical_dir = fs::canonical(dir, ec);
  return !ec && parent == canonical_dir;
}

// The further files a successful run wrote: the reported ones that are regular files inside
// the staging directory, else the first of <stem>-stars.fits and <stem>-difference.fits.
std::vector<fs::path> find_sidecars(const RunEvents& events, const fs::path& staged_output) {
  const fs::path dir = staged_output.parent_path();
  std::vector<fs::path> taken;
  for (const std::string& reported : events.outputs) {
    // A relative report is taken against the staging directory; an absolute one must still pass
    // the inside check.
    fs::path p = reported.empty() || reported.front() != '/' ? dir / reported : fs::path(reported);
    // The main output, files that are not regular, and files already taken are skipped, so a file
    // reported twice under different spellings is kept once.
    if (!inside(p, dir) || !names_regular_file(p) || paths_refer_to_same_file(p, staged_output))
      continue;
    if (std::any_of(taken.begin(), taken.end(),
                    [&](const fs::path& t) { return paths_refer_to_same_file(p, t); }))
      continue;
    taken.push_back(std::move(p));
  }
  // Guessed names are tried only when no reported file qualified.
  if (!taken.empty()) return taken;
  const std::string stem = staged_output.stem().native();
  // A stem that is not valid UTF-8 yields no guessed sidecars.
  if (!quorb_base::is_valid_utf8(stem)) return taken;
  // The break keeps at most one guess and -stars is tried first: with both files present beside
  // out.fits, only out-stars.fits is taken.
  for (const char* suffix : {"-stars", "-difference"}) {
    fs::path p = dir / (stem + suffix + ".fits");
    if (names_regular_file(p)) {
      taken.push_back(std::move(p));
      break;
    }
  }
  return taken;
}

// The tool's error events win: when there are any they are joined with "; " and standard error is
// left out. Otherwise the trimmed standard-error tail is added, and nothing when it is empty or
// only white space.
std::string failure_message(const quorb_base::ExitStatus& status, const RunEvents& events,
                            std::string_view stderr_tail) {
  std::string message = "exited with " + status.text();
  if (!events.errors.empty()) {
    message += ": ";
    for (std::size_t i = 0; i < events.errors.size(); ++i) {
      if (i > 0) message += "; ";
      message += events.errors[i];
    }
    return message;
  }
  const std::string text = quorb_base::utf8_lossy(stderr_tail);
  const std::string_view trimmed = quorb_base::trim_unicode_white_space(text);
  if (!trimmed.empty()) message += ": " + std::string(trimmed);
  return message;
}

}  // namespace

namespace internal {

std::expected<ExternalToolRun, Error> run_on_file(
    const RcAstroCli& cli, const ExternalToolSchema& schema, const ExternalToolRequest& request,
    const fs::path& input, const fs::path& output, const CancelPoll& cancel,
    const ProgressReport& progress, std::chrono::milliseconds silence_limit) {
  const std::string& tool = request.tool;
  const auto fail = [&](std::string message) {
    return std::unexpected(external_error(tool, std::move(message)));
  };
  const auto cancelled = [&] { return cancel && cancel(); };
  // The checks up to the file name run before the staging directory exists, and a later failure
  // such as a failed spawn drops that directory again, so a refused request leaves nothing on
  // disk.
  if (!is_valid_tool_name(tool)) return std::unexpected(invalid_tool_name(tool));
  auto input_abs = make_absolute(input);
  if (!input_abs) return fail("input path: " + input_abs.error());
  auto output_abs = make_absolute(output);
  if (!output_abs) return fail("output path: " + output_abs.error());
  if (tool != schema.key)
    return fail("schema describes " + quorb_base::debug_quoted(schema.key) + ", not this tool");
  std::vector<std::string> parameter_args;
  // Words are appended in the request's order; the first parameter that fails stops the run with
  // its own error.
  for (const auto& [name, value] : request.parameters) {
    QUORB_ASSIGN_OR_RETURN(std::vector<std::string> words,
                           parameter_words(schema, tool, name, value));
    parameter_args.insert(parameter_args.end(), words.begin(), words.end());
  }
  const fs::path file_name = output_abs->filename();
  // make_absolute keeps a trailing '/', which leaves no file name here, so such an output path is
  // refused.
  if (file_name.empty())
    return fail("output path: " + quorb_base::utf8_lossy(output_abs->native()) + " names no file");

  auto staging = StagingDir::create(output_abs->parent_path());
  if (!staging)
    return fail("cannot create a temporary directory beside " +
                quorb_base::utf8_lossy(output_abs->native()) + ": " + staging.error());
  const fs::path staged_output = staging->path() / file_name;

  // Layout: the tool, --host and its value from contract version 6, -o and the staged output, the
  // fixed options, the device flag (--engine up to version 3, --device after), --json, the
  // parameter words and the input last. At version 6 with --stars and no device that is 11 words.
  std::vector<std::string> args{tool};
  if (schema.schema_version >= 6) args.insert(args.end(), {"--host", cli.host});
  args.insert(args.end(), {"-o", staged_output.native(), "--overwrite", "--depth", "32F"});
  if (request.device)
    args.insert(args.end(),
                {schema.schema_version <= 3 ? "--engine" : "--device", *request.device});
  args.push_back("--json");
  args.insert(args.end(), parameter_args.begin(), parameter_args.end());
  args.push_back(input_abs->native());

  // The tool runs with its executable's directory as working directory.
  auto spawned = quorb_base::ChildProcess::spawn(cli.executable, args,
                                                 {.out = quorb_base::ChildStream::kPipe,
                                                  .err = quorb_base::ChildStream::kPipe,
                                                  .cwd = cli.executable.parent_path()});
  if (!spawned) return fail("could not spawn: " + os_error_text(spawned.error()));
  quorb_base::ChildProcess& child = *spawned;

  RunEvents events;
  LineSplitter splitter;
  std::string out_buffer;
  std::string err_tail;
  std::optional<quorb_base::ExitStatus> status;
  bool line_cancelled = false;
  // `last` marks the most recent standard-output line for the silence limit; `next_poll` is when
  // cancel and silence are looked at next.
  auto last = Clock::now();
  auto next_poll = last + kPollInterval;
  // Once a line has reported cancellation, the rest of the same chunk is skipped. Each line
  // restarts the silence clock and moves the next timed check a full interval away, since cancel
  // was just polled here.
  const auto on_line = [&](std::string_view line) {
    if (line_cancelled) return;
    last = Clock::now();
    internal::handle_line(line, events, progress);
    if (cancelled()) line_cancelled = true;
    next_poll = Clock::now() + kPollInterval;
  };

  // Runs until both pipes are closed and the exit status is known, so output written just before
  // the exit is still read.
  while (child.out_open() || child.err_open() || !status) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_poll - Clock::now());
    // A timed check already due gives a zero wait, never a negative one.
    auto ready = child.poll(std::max(wait, std::chrono::milliseconds(0)));
    if (!ready) return fail("could not read the tool's output: " + os_error_text(ready.error()));
    if (!status) {
      // A zero timeout only asks whether the child has ended; `status` stays empty until it has.
      auto w = child.wait_for(std::chrono::milliseconds(0));
      if (!w) return fail("wait failed: " + os_error_text(w.error()));
      status = *w;
    }
    if (ready->err) {
      // A read error ends the standard-error reader; the tail read so far stays.
      (void)child.read(quorb_base::ChildPipe::kErr, err_tail, kStderrTail);
      // Keeps the last kStderrTail bytes: with 5000 bytes collected, the first 904 are erased.
      if (err_tail.size() > kStderrTail) err_tail.erase(0, err_tail.size() - kStderrTail);
    }
    if (ready->out) {
      // Cleared before each read so the splitter sees only the new bytes.
      out_buffer.clear();
      auto n = child.read(quorb_base::ChildPipe::kOut, out_buffer, 8192);
      if (n && *n > 0) {
        splitter.feed(out_buffer, on_line);
      } else {
        splitter.finish(on_line);  // end of file, or a read error that ends the pump
      }
      // Returning drops the staging directory together with whatever the tool wrote into it.
      if (line_cancelled) return std::unexpected(Error::cancelled());
    }
    const auto now = Clock::now();
    if (now >= next_poll) {
      if (cancelled()) return std::unexpected(Error::cancelled());
      // The silence limit applies only while standard output is open; a tool that closed it is
      // waited for without a limit, still cancellable. The message truncates the limit to whole
      // seconds, so 1500 ms reads as 1.
      if (child.out_open() && now - last > silence_limit)
        return fail("produced no output for " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(silence_limit).count()) +
                    " seconds; killed. A first run downloads ML models: run 'rc-astro "
                    "download-models' once");
      next_poll = now + kPollInterval;
    }
  }
  // Cancellation is checked once more after the end, so a cancel that arrives after a successful
  // exit still fails and nothing is moved.
  if (cancelled()) return std::unexpected(Error::cancelled());
  if (!status->success()) return fail(failure_message(*status, events, err_tail));
  if (!names_regular_file(staged_output))
    return fail("reported success but wrote no " + quorb_base::utf8_lossy(output_abs->native()));

  ExternalToolRun run;
  run.output = *output_abs;
  const fs::path final_dir = output_abs->parent_path();
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (const fs::path& s : find_sidecars(events, staged_output)) {
    // Each sidecar keeps its file name and lands beside the requested output.
    run.sidecars.push_back(final_dir / s.filename());
    moves.emplace_back(s, run.sidecars.back());
  }
  moves.emplace_back(staged_output, *output_abs);  // the output last: it marks completion
  for (const auto& [from, to] : moves) {
    std::error_code ec;
    // rename replaces an existing file of the same name at the destination.
    fs::rename(from, to, ec);
    if (ec)
      return fail("could not move " + quorb_base::utf8_lossy(from.native()) + " to " +
                  quorb_base::utf8_lossy(to.native()) + ": " + os_error_text(ec.value()));
  }
  run.device = std::move(events.device);
  run.warnings = std::move(events.warnings);
  return run;
}

}  // namespace internal

// kSilenceLimit of 600 s becomes 600000 ms for the shared implementation.
std::expected<ExternalToolRun, Error> RcAstroCli::run_on_file(
    const ExternalToolSchema& schema, const ExternalToolRequest& request, const fs::path& input,
    const fs::path& output, const CancelPoll& cancel, const ProgressReport& progress) const {
  return internal::run_on_file(
      *this, schema, request, input, output, cancel, progress,
      std::chrono::duration_cast<std::chrono::milliseconds>(kSilenceLimit));
}

}  // namespace quorb_rcastro
