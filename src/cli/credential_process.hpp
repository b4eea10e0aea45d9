// The `credential-process` command: one AWS context's credentials in the form that AWS SDKs
// and the AWS CLI read from a `credential_process` command.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "plugin/registry.hpp"
#include "providers/aws/credentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <iosfwd>
#include <string>

namespace vantor::cli {

// {"AccessKeyId","Expiration","SecretAccessKey","SessionToken","Version":1}, compact, without
// the line feed.
std::string credential_process_document(const providers::aws::CredentialPayload& payload);

// Writes the document and a line feed to `out` (standard output when not given) and nothing
// else; returns 0. Throws on failure.
boost::asio::awaitable<int> run_credential_process(const CredentialProcessArgs& args,
                                                   CommandContext& context);
boost::asio::awaitable<int> run_credential_process(const CredentialProcessArgs& args,
                                                   CommandContext& context, std::ostream& out);

} // namespace vantor::cli
