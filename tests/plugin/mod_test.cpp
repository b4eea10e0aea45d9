#include "plugin/mod.hpp"

#include <gtest/gtest.h>

namespace vantor::plugin {
namespace {

TEST(ProviderError, DisplayTexts) {
    struct Case {
        ProviderError error;
        std::string text;
    };
    const Case cases[] = {
        {ProviderError::login_failed("denied"), "login failed: denied"},
        {ProviderError::refresh_token_expired(),
         "refresh token expired — re-authentication required"},
        {ProviderError::access_token_expired(), "access token expired"},
        {ProviderError::context_not_found("prod"), "context not found: prod"},
        {ProviderError::no_contexts_available(), "no contexts available"},
        {ProviderError::network("timeout"), "network error: timeout"},
        {ProviderError::other("plain"), "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
    }
}

} // namespace
} // namespace vantor::plugin
