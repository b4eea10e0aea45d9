// The shell code that switches a shell to a context: `export` lines on standard output, which
// the shell wrapper applies in the calling shell, and the prompt-segment list
// VORN_VANTOR_SEGMENTS that the prompt functions render.
#pragma once

#include "plugin/mod.hpp"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::core {

struct Config;

// Whether the shell's context differs from the provider's stored default.
enum class Override { No, Yes };

// One word of VORN_VANTOR_SEGMENTS: "provider:label:color:flag".
struct SegmentToken {
  std::string provider;
  std::string label;
  std::string color;
  Override override_flag = Override::No;

  bool operator==(const SegmentToken&) const = default;
};

// "red" for a context tagged "dangerous", else "blue" for Google Cloud, else "green".
std::string segment_color(const plugin::Context& context);
// The display name with every character outside [A-Za-z0-9./_-] replaced by one "-".
std::string segment_label(std::string_view display_name);
SegmentToken segment_token(const plugin::Context& context, Override override_flag);
std::string format_segment_token(const SegmentToken& token);

// VORN_VANTOR_SEGMENTS, or "" when it is unset or not valid UTF-8.
std::string read_segments_env();
// (key, token text) pairs; the key is the text before the first ":".
std::vector<std::pair<std::string, std::string>> parse_segments(std::string_view list);
// The list with the token of `token.provider` replaced, or the token appended.
std::string replace_segment(std::string_view list, const SegmentToken& token);
// The list without the tokens of one provider.
std::string remove_segment(std::string_view list, std::string_view provider_id);

// Escapes a text for use between double quotes in bash or zsh: a backslash before each
// backslash, double quote, dollar sign and backquote. "!" is left alone: inside double quotes
// bash would keep the backslash, and history expansion does not apply to evaluated text.
std::string shell_escape(std::string_view text);
// Escapes a text for use between double quotes in fish: a backslash before each backslash,
// double quote and dollar sign, the only characters fish reads there.
std::string fish_escape(std::string_view text);
// "export NAME=\"escaped value\"\n".
std::string export_line(std::string_view name, std::string_view value);

// What the export lines of one switch need besides the context.
struct ExportInputs {
  std::string segments;       // the shell's current VORN_VANTOR_SEGMENTS
  std::uint16_t aws_port = 0; // the AWS credential endpoint's port
  std::string session_token;  // the bearer token of the credential endpoint
};

// The export lines that switch a shell to `context`, in order: the segment list, then the
// provider's variables.
std::string use_export_lines(const plugin::Context& context, const ExportInputs& inputs,
                             Override override_flag);

// Writes the export lines of a switch to `context` (standard output by default): the segment
// list from VORN_VANTOR_SEGMENTS, the AWS port from the configuration (9911 when unset), the
// session token from `config_dir`.
void print_use_exports(const std::filesystem::path& config_dir, const plugin::Context& context,
                       const Config& config, Override override_flag);
void print_use_exports(const std::filesystem::path& config_dir, const plugin::Context& context,
                       const Config& config, Override override_flag, std::ostream& out);
// Writes the segment-list export line without the tokens of one provider.
void clear_provider_segment(std::string_view provider_id);
void clear_provider_segment(std::string_view provider_id, std::ostream& out);

// The lines of the fish wrapper that apply the output of `use`/`login` held in $tmpfile. Fish
// does not evaluate the output: it reads each export line and undoes shell_escape, so a value
// arrives byte for byte whatever it holds ("=", quotes, line feeds).
const std::vector<std::string>& fish_apply_exports_lines();

} // namespace vantor::core
