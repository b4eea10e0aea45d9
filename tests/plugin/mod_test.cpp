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

TEST(ProviderId, Pattern) {
    for (const char* good : {"aws", "gcp", "a", "a-b_c9", "abcdefghijklmnopqrstuvwxyz012345"}) {
        EXPECT_TRUE(is_valid_provider_id(good)) << good;
    }
    for (const char* bad : {"", "Aws", "9aws", "-aws", "a.b", "../x", "a/b", "aws ",
                            "abcdefghijklmnopqrstuvwxyz0123456"}) {
        EXPECT_FALSE(is_valid_provider_id(bad)) << bad;
    }
}

} // namespace
} // namespace vantor::plugin
