// The context picker (`tvk use aws` without a pattern) at 600, 5,000 and 20,000 contexts, next
// to fzf over the same names in the same pseudo-terminal, in one run:
//   the first frame after the start; each key typed (one at a time, each waited for); a query
//   pasted in one write; a query typed a key every 50 ms (the lag after its last key);
//   and the picker's model alone, without a terminal or a process start.
// A response's time is that of its last byte: a program's output counts as complete once
// nothing more arrives for --quiet-ms. The world is private (signed_in_world.hpp), with a
// running daemon and the contexts in the AWS cache. Prints the figures and ratios; they never
// make it fail.

#include "pty_session.hpp"
#include "signed_in_world.hpp"

#include "tui/picker.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace std::chrono_literals;
using bench::median;
using bench::World;
using bench::Clock;
using bench::kColumns;
using bench::kRows;
using bench::ms_between;
using bench::PtySession;
// The bottom right corner of the picker's frame: a frame ends there.
constexpr std::string_view kFrameEnd = "╯\x1b[0m";

// Set from the command line in main. Each entry of `sizes` gets its own cache and rows of figures,
// and every query in `queries` is used three ways by measure: typed, pasted and typed at a pace.
struct Options {
  fs::path tvk;
  fs::path fzf = "/usr/bin/fzf";
  std::vector<std::size_t> sizes = {600, 5000, 20000};
  unsigned starts = 5;
  unsigned quiet_ms = 150;
  std::vector<std::string> queries = {"team-4", "200",  "adm",    "team-19", "read",
                                      "m-7/r",  "1999", "eam-12", "only",    "team-"};
};

// An organisation of `count` contexts, two roles in each account, shaped as the AWS listing
// makes them.
std::vector<plugin::Context> organisation(std::size_t count) {
  std::vector<plugin::Context> contexts;
  for (std::size_t i = 0; i < count; ++i) {
    // The index is halved so that each account holds two contexts, Admin for even and ReadOnly for
    // odd i. For example, i = 5 gives account 100000000002, name team-2, role ReadOnly and id
    // "100000000002/ReadOnly".
    const std::string account_id = fmt::format("{}", 100000000000 + i / 2);
    const std::string account_name = fmt::format("team-{}", i / 2);
    const std::string role = i % 2 == 0 ? "Admin" : "ReadOnly";
    plugin::Context context;
    context.provider_id = "aws";
    context.id = account_id + "/" + role;
    context.display_name = account_name + " / " + role;
    context.searchable_fields = {context.id, context.display_name, account_id, account_name, role};
    context.metadata = {
        {"account_id", account_id}, {"account_name", account_name}, {"role_name", role}};
    context.region = "eu-west-1";
    // Tags every 97th context, starting at i = 5 (then 102, 199, …), so a few marked contexts are
    // spread through the list.
    if (i % 97 == 5) {
      context.tags = {"dangerous"};
    }
    contexts.push_back(std::move(context));
  }
  return contexts;
}

// One run's raw samples in milliseconds. key_ms gets two entries per query character (the typing
// and the erasing). paste_frames is summed over all `pastes` so it can be averaged afterwards.
struct Figures {
  std::vector<double> first_ms;
  std::vector<double> key_ms;
  std::vector<double> paste_ms;
  std::vector<double> paced_lag_ms;
  std::size_t paste_frames = 0;
  std::size_t pastes = 0;
};

// Counts matches that do not overlap, because the search resumes after each match: "aaaa" holds
// "aa" twice.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Each of the `starts` first draws uses a fresh process, timed from its fork to the last byte.
// Then one long-lived session runs the typed, pasted and paced phases in turn. Each step is
// settled before the next so its output is not charged to a later one.
Figures measure(const Options& options, const std::vector<std::string>& argv,
                const std::vector<std::string>& env, const std::optional<fs::path>& input) {
  const auto quiet = std::chrono::milliseconds(options.quiet_ms);
  Figures figures;
  for (unsigned i = 0; i < options.starts; ++i) {
    PtySession session(argv, env, input);
    figures.first_ms.push_back(
        ms_between(session.started(), session.settle(session.started(), quiet)));
  }
  PtySession session(argv, env, input);
  // Waits out the first draw so the first key's time leaves it out.
  session.settle(session.started(), quiet);
  const auto one_key = [&](std::string_view key) {
    const auto sent = Clock::now();
    session.send(key);
    figures.key_ms.push_back(ms_between(sent, session.settle(sent, quiet)));
  };
  for (const auto& query : options.queries) {
    for (const char c : query) {
      one_key(std::string_view(&c, 1));
    }
    // Erasing with one backspace per character brings the query back to empty, so every query
    // starts from the full list.
    for (std::size_t i = 0; i < query.size(); ++i) {
      one_key("\x7f");
    }
  }
  for (const auto& query : options.queries) {
    auto sent = Clock::now();
    session.send(query);
    figures.paste_ms.push_back(ms_between(sent, session.settle(sent, quiet)));
    // The picker may draw more than one frame for a single pasted write. Each frame ends at the
    // bottom right corner, so counting kFrameEnd in that response counts frames.
    figures.paste_frames += count_of(session.last_output(), kFrameEnd);
    ++figures.pastes;
    sent = Clock::now();
    // The erase goes out in one write. It is settled so the next paste starts from quiet, but it
    // is not timed.
    session.send(std::string(query.size(), '\x7f'));
    session.settle(sent, quiet);
  }
  // A key every 50 ms: what is left to draw after the last one.
  for (const auto& query : options.queries) {
    Clock::time_point last_key;
    for (const char c : query) {
      last_key = Clock::now();
      session.send(std::string_view(&c, 1));
      std::this_thread::sleep_until(last_key + 50ms);
    }
    // Bytes that arrive during the final 50 ms sleep wait in the pseudo-terminal and are read
    // here, so the last byte is seen no earlier than 50 ms after the key. The 50 is taken off: a
    // last byte 62 ms after the key is a 12 ms lag. When nothing arrives, settle returns last_key,
    // giving -50, which is clamped to 0.
    figures.paced_lag_ms.push_back(
        std::max(0.0, ms_between(last_key, session.settle(last_key, quiet)) - 50.0));
    const auto sent = Clock::now();
    session.send(std::string(query.size(), '\x7f'));
    session.settle(sent, quiet);
  }
  return figures;
}

// The model alone: its first frame, then each key handled and the frame made.
Figures measure_model(const Options& options, const std::vector<plugin::Context>& contexts) {
  // The same keys as measure, without the terminal. Each time covers handling the key plus
  // rendering the whole frame at the terminal's size.
  Figures figures;
  const tui::Size size{kColumns, kRows};
  for (unsigned i = 0; i < options.starts; ++i) {
    const auto start = Clock::now();
    // The first-frame time here includes building the model from all the contexts.
    tui::PickerModel model(contexts, std::nullopt);
    const std::string frame = tui::render_frame(model.screen(size), size);
    figures.first_ms.push_back(ms_between(start, Clock::now()));
  }
  tui::PickerModel model(contexts, std::nullopt);
  const auto one_key = [&](const tui::Key& key) {
    const auto start = Clock::now();
    model.handle(key);
    const std::string frame = tui::render_frame(model.screen(size), size);
    figures.key_ms.push_back(ms_between(start, Clock::now()));
  };
  for (const auto& query : options.queries) {
    for (const char c : query) {
      one_key(tui::Key{tui::KeyCode::Char, std::string(1, c)});
    }
    for (std::size_t i = 0; i < query.size(); ++i) {
      one_key(tui::Key{tui::KeyCode::Backspace, {}});
    }
  }
  return figures;
}

// 0 for no figures, like median.
double worst(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Counts only values strictly above the limit, so exactly 50 ms is not over.
std::size_t over(const std::vector<double>& values, double limit) {
  return static_cast<std::size_t>(
      std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; }));
}

// The reference and ratio columns stay blank when `theirs` is absent. The ratio is also blank when
// `theirs` is 0, which avoids a division by zero. Ours 8 ms against 4 ms prints "2.00x". A `met`
// of nullopt leaves the verdict blank.
void row(std::string_view what, double ours, std::optional<double> theirs, std::string_view goal,
         std::optional<bool> met) {
  const std::string reference = theirs ? fmt::format("{:>9.1f} ms", *theirs) : "";
  const std::string ratio = theirs && *theirs > 0 ? fmt::format("{:>6.2f}x", ours / *theirs) : "";
  fmt::print("  {:<36} {:>9.1f} ms {:>12} {:>8}   {:<16} {}\n", what, ours, reference, ratio, goal,
             met ? (*met ? "met" : "missed") : "");
}

// One world and daemon serve every size. Each size rewrites the AWS cache and the names file
// before either program is started.
int run_bench(const Options& options) {
  const bool have_fzf = fs::exists(options.fzf);
  World world;
  world.start_daemon(options.tvk);
  std::vector<std::string> env = world.env;
  env.push_back("TERM=xterm-256color");
  fmt::print("The context picker in a {}x{} pseudo-terminal; a response ends after {} ms of "
             "silence; first draws: median of {} starts\n",
             kColumns, kRows, options.quiet_ms, options.starts);
  fmt::print("{} keys typed per size ({} queries typed and erased); {} processors\n",
             [&] {
               std::size_t keys = 0;
               for (const auto& q : options.queries) {
                 // Each character is typed once and erased once. The default queries hold 47
                 // characters, so this is 94 keys.
                 keys += 2 * q.size();
               }
               return keys;
             }(),
             options.queries.size(), std::thread::hardware_concurrency());
  if (!have_fzf) {
    fmt::print("Note: no {} (Debian package fzf; `make bench` installs it): no reference\n",
               options.fzf.string());
  }
  for (const std::size_t count : options.sizes) {
    const auto contexts = organisation(count);
    // Written before tvk starts so the picker lists exactly these contexts.
    core::write_context_cache(world.config_dir, "aws", contexts);
    const fs::path names = world.temp.path / "names.txt";
    {
      // The same display names, one per line, become fzf's standard input, so both programs filter
      // the same list.
      std::ofstream out(names);
      for (const auto& context : contexts) {
        out << context.display_name << '\n';
      }
    }
    const Figures ours = measure(options, {options.tvk.string(), "use", "aws"}, env, std::nullopt);
    std::optional<Figures> theirs;
    if (have_fzf) {
      theirs = measure(options, {options.fzf.string()}, env, names);
    }
    const Figures model = measure_model(options, contexts);
    // Picks a figure from fzf's run, or nothing when there was no fzf, which blanks that row's
    // reference columns.
    const auto of = [&](auto pick) -> std::optional<double> {
      if (!theirs) {
        return std::nullopt;
      }
      return pick(*theirs);
    };
    fmt::print("\n{} contexts            {:>21} {:>12} {:>8}   {:<16}\n", count, "tvk use aws",
               have_fzf ? "fzf" : "", have_fzf ? "ratio" : "", "goal");
    const double first = median(ours.first_ms);
    // The goal verdicts are judged on tvk's figures only; fzf's are shown for comparison.
    row("first draw", first, of([](const Figures& f) { return median(f.first_ms); }), "<= 100 ms",
        first <= 100);
    const double key = median(ours.key_ms);
    row("per key, median", key, of([](const Figures& f) { return median(f.key_ms); }), "<= 16 ms",
        key <= 16);
    const double key_worst = worst(ours.key_ms);
    row("per key, worst", key_worst, of([](const Figures& f) { return worst(f.key_ms); }),
        "<= 50 ms", key_worst <= 50);
    fmt::print("  {:<36} {:>12} {:>12}\n", "keys over 50 ms",
               fmt::format("{} of {}", over(ours.key_ms, 50), ours.key_ms.size()),
               theirs ? fmt::format("{} of {}", over(theirs->key_ms, 50), theirs->key_ms.size())
                      : "");
    row("pasted query to its last byte, median", median(ours.paste_ms),
        of([](const Figures& f) { return median(f.paste_ms); }), "", std::nullopt);
    fmt::print("  {:<36} {:>12}\n", "frames drawn per pasted query",
               fmt::format("{:.1f}", static_cast<double>(ours.paste_frames) /
                                         static_cast<double>(std::max<std::size_t>(1, ours.pastes))));
    row("lag after a key every 50 ms, median", median(ours.paced_lag_ms),
        of([](const Figures& f) { return median(f.paced_lag_ms); }), "", std::nullopt);
    row("lag after a key every 50 ms, worst", worst(ours.paced_lag_ms),
        of([](const Figures& f) { return worst(f.paced_lag_ms); }), "", std::nullopt);
    row("model alone: first frame, median", median(model.first_ms), std::nullopt, "",
        std::nullopt);
    row("model alone: per key, median", median(model.key_ms), std::nullopt, "", std::nullopt);
    row("model alone: per key, worst", worst(model.key_ms), std::nullopt, "", std::nullopt);
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"The context picker's first draw and keys, next to fzf in the same terminal."};
  // PtySession passes argv[0] straight to execve with no PATH search, so the program must be given
  // as a path.
  app.add_option("--tvk", options.tvk, "The program to measure")->required();
  app.add_option("--fzf", options.fzf, "The fuzzy finder to compare with");
  app.add_option("--sizes", options.sizes, "Numbers of contexts");
  app.add_option("--starts", options.starts, "Starts timed per size")->check(CLI::PositiveNumber);
  app.add_option("--quiet-ms", options.quiet_ms, "Silence that ends a response")
      ->check(CLI::PositiveNumber);
  app.add_option("--queries", options.queries, "Queries typed, pasted and typed at a pace");
  // Returns from main on a parse error or --help before anything runs.
  CLI11_PARSE(app, argc, argv);
  return bench::report_errors([&] {
    // Made absolute inside report_errors, so a path that does not exist is reported through it
    // rather than escaping main. This also keeps execve from depending on the working directory.
    options.tvk = fs::canonical(options.tvk);
    return run_bench(options);
  });
}
