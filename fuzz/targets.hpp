// Fuzz targets: each takes any bytes and must neither crash, hang nor leak. The libFuzzer binaries
// of `make fuzz` and the corpus replay test of `make test` call the same functions.
#pragma once

#include <span>
#include <string_view>

namespace vantor::fuzz {

using Target = void (*)(std::string_view data);

struct NamedTarget {
  // Also the folder of its seed corpus: fuzz/<name>/corpus.
  std::string_view name;
  Target run;
};

// config.toml and the team file: parsing, then merging the text as a team file into itself.
void config_file(std::string_view data);
// The optional files of the configuration directory: a default context, a context cache, the
// vault's token and client-registration documents, daemon.pid.
void state_files(std::string_view data);
// Bodies of AWS replies: every operation's reader, the error reader, the credential document.
void aws_replies(std::string_view data);
// One request line on daemon.sock, against a daemon state with a fake plug-in.
void rpc_line(std::string_view data);
// One request on the credential endpoint: the target up to the first line feed, the
// authentication header's value after it (none without a line feed).
void endpoint_request(std::string_view data);

std::span<const NamedTarget> all_targets();

} // namespace vantor::fuzz
