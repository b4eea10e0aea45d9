#include "targets.hpp"

#include "core/daemon_control.hpp"
#include "plugin/mod.hpp"
#include "providers/aws/auth.hpp"

#include <exception>

namespace vantor::fuzz {

namespace {

// A reader refuses a bad file with an exception, which its callers turn into "absent".
template <class Read> void leniently(Read read) {
  try {
    read();
  } catch (const std::exception&) {
  }
}

} // namespace

void state_files(std::string_view data) {
  leniently([&] {
    const plugin::Context context = plugin::context_from_json(data);
    // What is written back reads as the same context.
    if (plugin::context_from_json(plugin::to_json_string(context)) != context) {
      __builtin_trap();
    }
  });
  leniently([&] { (void)plugin::context_list_from_json(data); });
  leniently([&] {
    const plugin::AuthTokens tokens = plugin::auth_tokens_from_json(data);
    if (plugin::auth_tokens_from_json(plugin::to_json_string(tokens)) != tokens) {
      __builtin_trap();
    }
  });
  const std::vector<providers::aws::ClientRegistration> registrations =
      providers::aws::read_registrations(data);
  // What is cached again is found again.
  if (providers::aws::read_registrations(providers::aws::to_json_string(registrations)) !=
      registrations) {
    __builtin_trap();
  }
  (void)core::parse_pid(data);
}

} // namespace vantor::fuzz
