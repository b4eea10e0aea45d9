/*
 * Tests the plug-in contract's value types: the display texts of ProviderError, the provider-id
 * pattern, and JSON for Context, context lists and AuthTokens. Writing is checked byte for byte
 * against fixed texts. Reading is checked to round-trip, to accept the array form, other key
 * orders and unknown keys, and to refuse bad input with a RecordError whose full message is
 * compared. record_error turns each refusal into its message, so every case is one comparison.
 */
#include "plugin/mod.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace vantor::plugin {
namespace {

TEST(ProviderError, DisplayTexts) {
  struct Case {
    ProviderError error;
    std::string text;
  };
  // Each kind puts a fixed label before its argument, except other, which shows its text
  // unchanged.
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
  // The last good id has 32 characters, the longest accepted; the last bad one has 33.
  for (const char* good : {"aws", "gcp", "a", "a-b_c9", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(is_valid_provider_id(good)) << good;
  }
  // The bad ids are an empty id, an upper-case or digit or hyphen start, a dot, path separators
  // and a trailing space.
  for (const char* bad : {"", "Aws", "9aws", "-aws", "a.b", "../x", "a/b", "aws ",
                          "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(is_valid_provider_id(bad)) << bad;
  }
}

using namespace std::chrono_literals;

Context sample_context() {
  return Context{"aws",
                 "123456789012/Admin",
                 "prod-account / Admin",
                 {"prod"},
                 {"dangerous", "production"},
                 {{"account_id", "123456789012"}, {"role_name", "Admin"}},
                 "eu-west-1"};
}

// The exact compact text the writer must produce for sample_context, with keys in field order and
// no spaces.
constexpr std::string_view sample_context_json =
    R"({"provider_id":"aws","id":"123456789012/Admin","display_name":"prod-account / Admin",)"
    R"("searchable_fields":["prod"],"tags":["dangerous","production"],)"
    R"("metadata":{"account_id":"123456789012","role_name":"Admin"},"region":"eu-west-1"})";

// Returns the RecordError message, or "(read)" if the call returns normally. Any other exception
// type propagates and fails the test.
std::string record_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const RecordError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(ContextJson, WritesFieldsInOrderCompact) {
  EXPECT_EQ(to_json_string(sample_context()), sample_context_json);
  EXPECT_EQ(context_from_json(sample_context_json), sample_context());
}

TEST(ContextJson, EmptyListsAndMetadata) {
  const Context context{"gcp", "my-project", "My Project", {}, {}, {}, ""};
  const std::string text = to_json_string(context);
  EXPECT_EQ(text, R"({"provider_id":"gcp","id":"my-project","display_name":"My Project",)"
                  R"("searchable_fields":[],"tags":[],"metadata":{},"region":""})");
  EXPECT_EQ(context_from_json(text), context);
}

TEST(ContextJson, NonAsciiAndInvalidUtf8) {
  Context context = sample_context();
  context.display_name = "Büro \"prod\"\n";
  EXPECT_EQ(context_from_json(to_json_string(context)), context);
  context.display_name = "bad \xff byte";
  // Invalid UTF-8 is not refused on writing. The bad byte is replaced by the three bytes the test
  // looks for, so this text does not round-trip.
  EXPECT_NE(to_json_string(context).find("bad \xef\xbf\xbd byte"), std::string::npos);
}

TEST(ContextJson, UnknownKeysAreSkipped) {
  const std::string text =
      R"({"extra":{"nested":[1,2]},)" + std::string(sample_context_json.substr(1));
  EXPECT_EQ(context_from_json(text), sample_context());
}

TEST(ContextJson, ArrayFormInFieldOrder) {
  EXPECT_EQ(context_from_json(R"(["aws","123456789012/Admin","prod-account / Admin",["prod"],)"
                              R"(["dangerous","production"],)"
                              R"({"account_id":"123456789012","role_name":"Admin"},"eu-west-1"])"),
            sample_context());
}

TEST(ContextJson, MissingFieldNamesIt) {
  for (const char* key :
       {"provider_id", "id", "display_name", "searchable_fields", "tags", "metadata", "region"}) {
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(sample_context_json);
    // ordered_json keeps the remaining keys in their written order. Removing one at a time shows
    // that the error names exactly the absent key.
    value.erase(key);
    EXPECT_EQ(record_error([&] { context_from_json(value.dump()); }),
              std::string("missing field `") + key + "`");
  }
}

TEST(ContextJson, Rejected) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string rest(sample_context_json.substr(1));
  // Putting {"id":"x", before the rest gives id twice, and column 34 falls at the end of the
  // second "id" key. The first bad field ends a read, so the case with list metadata and a null
  // region reports only the metadata.
  const Case cases[] = {
      {R"({"id":"x",)" + rest, "duplicate field `id` at line 1 column 34"},
      {R"({"provider_id":5,"id":"x","display_name":"","searchable_fields":[],"tags":[],)"
       R"("metadata":{},"region":""})",
       "invalid type: integer `5`, expected a string"},
      {R"({"provider_id":"aws","id":"x","display_name":"","searchable_fields":"a","tags":[],)"
       R"("metadata":{},"region":""})",
       R"(invalid type: string "a", expected a sequence)"},
      {R"({"provider_id":"aws","id":"x","display_name":"","searchable_fields":[],"tags":[1],)"
       R"("metadata":{},"region":""})",
       "invalid type: integer `1`, expected a string"},
      {R"({"provider_id":"aws","id":"x","display_name":"","searchable_fields":[],"tags":[],)"
       R"("metadata":{"a":true},"region":""})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"provider_id":"aws","id":"x","display_name":"","searchable_fields":[],"tags":[],)"
       R"("metadata":[],"region":null})",
       "invalid type: sequence, expected a map"},
      {R"({"provider_id":"aws","id":"x","display_name":"","searchable_fields":[],"tags":[],)"
       R"("metadata":{},"region":null})",
       "invalid type: null, expected a string"},
      {R"(["aws","x",""])", "invalid length 3, expected struct Context with 7 elements"},
      {R"(["aws","x","",[],[],{},"",""])",
       "invalid length 8, expected struct Context with 7 elements"},
      {R"("aws")", R"(invalid type: string "aws", expected struct Context)"},
      {std::string(sample_context_json) + " {}", "trailing characters at line 1 column 232"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_error([&] { context_from_json(c.text); }), c.message) << c.text;
  }
}

TEST(ContextJson, ValueTreeHasSortedKeys) {
  // to_json_value gives a tree whose dump sorts keys alphabetically, unlike the field order that
  // to_json_string writes.
  EXPECT_EQ(to_json_value(sample_context()).dump(),
            R"({"display_name":"prod-account / Admin","id":"123456789012/Admin",)"
            R"("metadata":{"account_id":"123456789012","role_name":"Admin"},)"
            R"("provider_id":"aws","region":"eu-west-1","searchable_fields":["prod"],)"
            R"("tags":["dangerous","production"]})");
}

TEST(ContextListJson, RoundTripAndErrors) {
  EXPECT_EQ(to_json_string(std::vector<Context>{}), "[]");
  EXPECT_TRUE(context_list_from_json("[]").empty());

  Context second = sample_context();
  second.id = "210987654321/Dev";
  const std::vector<Context> list{sample_context(), second};
  const std::string text = to_json_string(list);
  // A list is its records written one after another, joined by commas inside brackets, with no
  // spaces.
  EXPECT_EQ(text, "[" + std::string(sample_context_json) + "," + to_json_string(second) + "]");
  EXPECT_EQ(context_list_from_json(text), list);

  EXPECT_EQ(record_error([&] { context_list_from_json(std::string(sample_context_json)); }),
            "invalid type: map, expected a sequence");
  // Record errors pass through a list unchanged. With only id given, the message names
  // provider_id, the first field.
  EXPECT_EQ(record_error([&] { context_list_from_json(R"([{"id":"x"}])"); }),
            "missing field `provider_id`");
}

// `past` shifts only the session expiry, so the timestamp-digit cases differ in that one field.
AuthTokens sample_tokens(std::chrono::nanoseconds past) {
  // 2024-05-01T12:00:00Z and 2024-05-09T12:00:00Z
  return AuthTokens{"aws",
                    {{"access_token", "at"}, {"refresh_token", ""}},
                    Timestamp{1714564800s} + past,
                    Timestamp{1715256000s}};
}

TEST(AuthTokensJson, TimestampDigits) {
  struct Case {
    std::chrono::nanoseconds past;
    const char* session;
  };
  // Fraction digits are written in groups of three, only as far as needed: none for whole seconds,
  // 3 for 500ms, 6 for 1us and 9 for 1ns.
  const Case cases[] = {
      {0ns, "2024-05-01T12:00:00Z"},
      {500ms, "2024-05-01T12:00:00.500Z"},
      {1us, "2024-05-01T12:00:00.000001Z"},
      {1ns, "2024-05-01T12:00:00.000000001Z"},
  };
  for (const auto& c : cases) {
    const AuthTokens tokens = sample_tokens(c.past);
    const std::string text = to_json_string(tokens);
    EXPECT_EQ(text, std::string(R"({"provider_id":"aws","secrets":{"access_token":"at",)") +
                        R"("refresh_token":""},"session_expires_at":")" + c.session +
                        R"(","refresh_expires_at":"2024-05-09T12:00:00Z"})");
    EXPECT_EQ(auth_tokens_from_json(text), tokens);
  }
}

TEST(AuthTokensJson, OffsetsAndArrayForm) {
  // Offsets are converted to UTC. 14:00+02:00 becomes 12:00Z and 07:30:00.25-04:30 becomes
  // 12:00:00.25Z, which is why the expected value adds 250ms. Key order does not matter.
  const AuthTokens read = auth_tokens_from_json(
      R"({"secrets":{},"refresh_expires_at":"2024-05-09T14:00:00+02:00",)"
      R"("provider_id":"gcp","session_expires_at":"2024-05-01T07:30:00.25-04:30"})");
  EXPECT_EQ(read, (AuthTokens{"gcp", {}, Timestamp{1714564800s} + 250ms, Timestamp{1715256000s}}));
  EXPECT_EQ(auth_tokens_from_json(R"(["aws",{"access_token":"at","refresh_token":""},)"
                                  R"("2024-05-01T12:00:00Z","2024-05-09T12:00:00Z"])"),
            sample_tokens(0ns));
}

TEST(AuthTokensJson, Rejected) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A date without a time is an invalid value, while a number is an invalid type. In the duplicate
  // case, column 43 is the end of the second "a" key, and it is reported before the empty expiry
  // strings are reached.
  const Case cases[] = {
      {R"({"provider_id":"aws","secrets":{},"session_expires_at":"2024-05-01",)"
       R"("refresh_expires_at":"2024-05-09T12:00:00Z"})",
       R"(invalid value: string "2024-05-01", expected an RFC 3339 formatted date and time string)"},
      {R"({"provider_id":"aws","secrets":{},"session_expires_at":"2024-05-01T12:00:00Z",)"
       R"("refresh_expires_at":1715256000})",
       "invalid type: integer `1715256000`, expected an RFC 3339 formatted date and time string"},
      {R"({"provider_id":"aws","secrets":{},"session_expires_at":"2024-05-01T12:00:00Z"})",
       "missing field `refresh_expires_at`"},
      {R"({"provider_id":"aws","secrets":{"a":"1","a":"2"},"session_expires_at":"",)"
       R"("refresh_expires_at":""})",
       "duplicate field `a` at line 1 column 43"},
      {R"({"provider_id":"aws","secrets":{"a":1},"session_expires_at":"2024-05-01T12:00:00Z",)"
       R"("refresh_expires_at":"2024-05-09T12:00:00Z"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["aws",{},"2024-05-01T12:00:00Z"])",
       "invalid length 3, expected struct AuthTokens with 4 elements"},
      {"[]", "invalid length 0, expected struct AuthTokens with 4 elements"},
      {"7", "invalid type: integer `7`, expected struct AuthTokens"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_error([&] { auth_tokens_from_json(c.text); }), c.message) << c.text;
  }
}

} // namespace
} // namespace vantor::plugin
