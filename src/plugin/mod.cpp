#include "plugin/mod.hpp"

#include <algorithm>

namespace vantor::plugin {

Timestamp now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
}

bool is_valid_provider_id(std::string_view id) {
    if (id.empty() || id.size() > 32 || id[0] < 'a' || id[0] > 'z') {
        return false;
    }
    return std::all_of(id.begin() + 1, id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool Context::has_tag(std::string_view tag) const {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

std::string AuthTokens::secret(const std::string& name) const {
    auto it = secrets.find(name);
    return it == secrets.end() ? std::string() : it->second;
}

ProviderError ProviderError::login_failed(std::string message) {
    return {Kind::LoginFailed, std::move(message)};
}
ProviderError ProviderError::refresh_token_expired() { return {Kind::RefreshTokenExpired, {}}; }
ProviderError ProviderError::access_token_expired() { return {Kind::AccessTokenExpired, {}}; }
ProviderError ProviderError::context_not_found(std::string message) {
    return {Kind::ContextNotFound, std::move(message)};
}
ProviderError ProviderError::no_contexts_available() { return {Kind::NoContextsAvailable, {}}; }
ProviderError ProviderError::network(std::string message) {
    return {Kind::NetworkError, std::move(message)};
}
ProviderError ProviderError::other(std::string message) {
    return {Kind::Other, std::move(message)};
}

std::string ProviderError::display() const {
    switch (kind_) {
    case Kind::LoginFailed:
        return "login failed: " + message_;
    case Kind::RefreshTokenExpired:
        return "refresh token expired — re-authentication required";
    case Kind::AccessTokenExpired:
        return "access token expired";
    case Kind::ContextNotFound:
        return "context not found: " + message_;
    case Kind::NoContextsAvailable:
        return "no contexts available";
    case Kind::NetworkError:
        return "network error: " + message_;
    case Kind::Other:
        return message_;
    }
    return message_;
}

ProviderException::ProviderException(ProviderError error)
    : std::runtime_error(error.display()), error_(std::move(error)) {}

Async<AuthTokens> ProviderPlugin::out_of_band_reauth(const core::ProviderConfig& config) const {
    co_return co_await login(config);
}

} // namespace vantor::plugin
