/*
 * Builds the shell export lines that select a context. The segments list in VORN_VANTOR_SEGMENTS
 * holds one token per provider, shaped provider:label:color:flag, and is parsed by splitting on
 * Unicode whitespace, with each token keyed by the text before its first colon. replace_segment
 * and remove_segment rebuild that list while keeping the other tokens in order. For aws the output
 * adds the region, the local credential URI and a bearer token; for gcp it adds the project.
 * Values go inside double quotes with backslash escapes, and the fish lines read such export lines
 * back.
 */
#include "core/exports.hpp"

#include "core/config.hpp"
#include "core/state_files.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <iostream>

namespace vantor::core {

namespace {

// Only these ASCII characters survive in a label, so colons and whitespace never reach a token and
// parse_segments still splits and keys it correctly.
bool is_label_char(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

// A backslash before each character of `specials`.
std::string backslash_before(std::string_view text, std::string_view specials) {
  // Works byte by byte; every special is ASCII, so the bytes of a multi-byte UTF-8 character pass
  // through unchanged.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

} // namespace

std::string segment_color(const plugin::Context& context) {
  // The dangerous tag takes precedence over the provider's color.
  if (context.has_tag("dangerous")) {
    return "red";
  }
  if (context.provider_id == "gcp") {
    return "blue";
  }
  return "green";
}

std::string segment_label(std::string_view display_name) {
  std::string out;
  util::for_each_utf8_char(display_name, [&](const util::Utf8Char& c) {
    // Each code point, not each byte, becomes one character: "Prod é" gives "Prod--".
    out += is_label_char(c.code_point) ? static_cast<char>(c.code_point) : '-';
  });
  return out;
}

SegmentToken segment_token(const plugin::Context& context, Override override_flag) {
  return {context.provider_id, segment_label(context.display_name), segment_color(context),
          override_flag};
}

std::string format_segment_token(const SegmentToken& token) {
  // For example "aws:Prod--:green:1".
  return fmt::format("{}:{}:{}:{}", token.provider, token.label, token.color,
                     token.override_flag == Override::Yes ? "1" : "0");
}

std::string read_segments_env() { return util::env_text("VORN_VANTOR_SEGMENTS").value_or(""); }

std::vector<std::pair<std::string, std::string>> parse_segments(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t token_start = 0;
  // Empty spans are skipped, so leading, trailing or repeated whitespace yields no empty tokens; a
  // token without a colon is keyed by its whole text.
  auto flush = [&](std::size_t end) {
    if (end > token_start) {
      std::string token(list.substr(token_start, end - token_start));
      std::string key = token.substr(0, token.find(':'));
      out.emplace_back(std::move(key), std::move(token));
    }
  };
  util::for_each_utf8_char(list, [&](const util::Utf8Char& c) {
    if (c.code_point >= 0 && u_isUWhiteSpace(c.code_point)) {
      // A whitespace character ends the current token, and the next one starts after all its
      // bytes, so a multi-byte space is skipped whole.
      flush(c.offset);
      token_start = c.offset + c.bytes.size();
    }
  });
  // The last token has no whitespace after it to end it.
  flush(list.size());
  return out;
}

std::string replace_segment(std::string_view list, const SegmentToken& token) {
  const std::string text = format_segment_token(token);
  std::vector<std::string> tokens;
  bool replaced = false;
  // Every token with the provider's key is replaced where it stands; when none matches, the new
  // token is appended. For example, replacing aws in "aws:a:green:0 gcp:b:blue:0" keeps gcp
  // second.
  for (auto& [key, value] : parse_segments(list)) {
    if (key == token.provider) {
      tokens.push_back(text);
      replaced = true;
    } else {
      tokens.push_back(std::move(value));
    }
  }
  if (!replaced) {
    tokens.push_back(text);
  }
  // Rejoined with single spaces, so the original spacing is not kept.
  return util::join(tokens, " ");
}

std::string remove_segment(std::string_view list, std::string_view provider_id) {
  std::vector<std::string> tokens;
  for (auto& [key, value] : parse_segments(list)) {
    if (key != provider_id) {
      tokens.push_back(std::move(value));
    }
  }
  return util::join(tokens, " ");
}

// Inside POSIX double quotes these four characters keep a special meaning; fish_escape leaves
// backticks out of its list.
std::string shell_escape(std::string_view text) { return backslash_before(text, "\\\"$`"); }

std::string fish_escape(std::string_view text) { return backslash_before(text, "\\\"$"); }

std::string export_line(std::string_view name, std::string_view value) {
  return fmt::format("export {}=\"{}\"\n", name, shell_escape(value));
}

std::string use_export_lines(const plugin::Context& context, const ExportInputs& inputs,
                             Override override_flag) {
  // The segments line always comes first, whatever the provider.
  std::string out =
      export_line("VORN_VANTOR_SEGMENTS",
                  replace_segment(inputs.segments, segment_token(context, override_flag)));
  if (context.provider_id == "aws") {
    if (!context.region.empty()) {
      out += export_line("AWS_REGION", context.region);
      out += export_line("AWS_DEFAULT_REGION", context.region);
    }
    out +=
        export_line("AWS_CONTAINER_CREDENTIALS_FULL_URI",
                    fmt::format("http://localhost:{}/credentials/{}", inputs.aws_port, context.id));
    out += export_line("AWS_CONTAINER_AUTHORIZATION_TOKEN",
                       fmt::format("Bearer {}", inputs.session_token));
  } else if (context.provider_id == "gcp") {
    const auto it = context.metadata.find("project_id");
    // Falls back to the context id when the metadata has no project_id.
    const std::string& project = it != context.metadata.end() ? it->second : context.id;
    out += export_line("GOOGLE_CLOUD_PROJECT", project);
    out += export_line("CLOUDSDK_CORE_PROJECT", project);
  }
  return out;
}

void print_use_exports(const std::filesystem::path& config_dir, const plugin::Context& context,
                       const Config& config, Override override_flag) {
  print_use_exports(config_dir, context, config, override_flag, std::cout);
}

void print_use_exports(const std::filesystem::path& config_dir, const plugin::Context& context,
                       const Config& config, Override override_flag, std::ostream& out) {
  ExportInputs inputs{
      read_segments_env(), config.provider("aws").port.value_or(kDefaultCredentialPort), {}};
  if (context.provider_id == "aws") {
    inputs.session_token = load_or_create_session_token(config_dir);
  }
  out << use_export_lines(context, inputs, override_flag) << std::flush;
}

void clear_provider_segment(std::string_view provider_id) {
  clear_provider_segment(provider_id, std::cout);
}

void clear_provider_segment(std::string_view provider_id, std::ostream& out) {
  out << export_line("VORN_VANTOR_SEGMENTS", remove_segment(read_segments_env(), provider_id))
      << std::flush;
}

// The lines expect $rc and $tmpfile from the surrounding fish code; the pattern accepts only lines
// shaped as export_line writes them, and the replace undoes backslash_before.
const std::vector<std::string>& fish_apply_exports_lines() {
  // string match sets the named groups as lists, one element per line matched; `string
  // collect -N` and the split keep a value's own line feeds, which a command substitution
  // would otherwise cut apart.
  static const std::vector<std::string> lines{
      R"fish(        if test $rc -eq 0)fish",
      R"fish(            set -l out (string collect -N < $tmpfile))fish",
      R"fish(            string match -rqa -- '(?m)^export (?<_vorn_name>[A-Za-z_][A-Za-z0-9_]*)="(?<_vorn_value>(?:[^"\\\\]|\\\\.)*)"$' "$out")fish",
      R"fish(            for i in (seq (count $_vorn_name)))fish",
      R"fish(                set -l v (string replace -ra -- '\\\\(.)' '$1' $_vorn_value[$i] | string collect -N))fish",
      R"fish(                set -gx $_vorn_name[$i] (string split -r -m1 \n -- $v)[1])fish",
      R"fish(            end)fish",
      R"fish(        end)fish",
  };
  return lines;
}

} // namespace vantor::core
