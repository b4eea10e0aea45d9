/*
 * Feeds one fuzz input to every AWS reply reader: as a parsed JSON object to the six service reply
 * readers, as the body of failed replies to the error reader, and as raw text to the credential
 * payload parser. Results are discarded, so only crashes and sanitizer reports count.
 */
#include "targets.hpp"

#include "providers/aws/credentials.hpp"
#include "providers/aws/oidc_client.hpp"
#include "providers/aws/portal_client.hpp"
#include "providers/aws/service_client.hpp"

#include <nlohmann/json.hpp>

namespace vantor::fuzz {

void aws_replies(std::string_view data) {
  using namespace providers::aws;
  // As the service caller reads a successful reply: only an object goes on to the readers.
  const auto body = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    (void)read_register_client_reply(body);
    (void)read_start_device_authorization_reply(body);
    (void)read_create_token_reply(body);
    (void)read_list_accounts_reply(body);
    (void)read_list_account_roles_reply(body);
    (void)read_get_role_credentials_reply(body);
  }
  // The same body under a client error, an unauthorized and a server error status.
  for (const unsigned status : {400U, 401U, 500U}) {
    util::HttpResponse failed;
    failed.status = status;
    failed.body = std::string(data);
    (void)error_from_reply(failed).description();
  }
  (void)parse_credential_payload(data);
}

} // namespace vantor::fuzz
