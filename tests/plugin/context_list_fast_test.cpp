/*
 * Tests read_written_context_list, a quick reader for the exact text the writer produces, against
 * the strict JSON reader. strictly gives the strict answer for any text, while plain and record
 * build known values and near-miss texts. Each case checks two things. When the quick reader
 * answers, its answer must equal the strict one. context_list_from_json must then match the strict
 * reader, either reading the same list or throwing RecordError.
 */
#include "plugin/context_list_fast.hpp"

#include "util/json_strict.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantor::plugin {
namespace {

// The strict reader's answer alone: none where it refuses the text.
std::optional<std::vector<Context>> strictly(const std::string& text) {
  // Any exception, whether from the parse or from context_from_json, counts as refusal, so the
  // cases compare only presence and value.
  try {
    const util::Json value = util::parse_json_strict(text);
    // A document that parses but is not an array is refused as well, since a context list is an
    // array.
    if (!value.is_array()) {
      return std::nullopt;
    }
    std::vector<Context> contexts;
    for (const auto& item : value) {
      // Each element is dumped again and read alone, so the per-record rules of context_from_json
      // apply to it.
      contexts.push_back(context_from_json(item.dump()));
    }
    return contexts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Context plain(std::string id) {
  return Context{"aws", std::move(id), "team / Admin", {"team"}, {}, {{"role_name", "Admin"}},
                 "eu-west-1"};
}

std::string written(const std::vector<Context>& contexts) { return to_json_string(contexts); }

// The record of `written({plain("1/A")})` with its middle replaced, for texts close to it.
std::string record(const std::string& metadata, const std::string& region = R"("eu-west-1")") {
  // The fields come in the writer's order with no spaces. So record(R"({"role_name":"Admin"})") is
  // the same text as written({plain("1/A")}).
  return R"([{"provider_id":"aws","id":"1/A","display_name":"team / Admin",)"
         R"("searchable_fields":["team"],"tags":[],"metadata":)" +
         metadata + R"(,"region":)" + region + "}]";
}

TEST(WrittenContextList, ReadsWhatTheWriterWrites) {
  Context odd = plain("2/B");
  // Quotes, backslashes, control characters and an embedded NUL exercise escaping. The NUL needs
  // std::string(1, '\0') because a literal would end at it.
  odd.display_name = "quote \" backslash \\ slash / tab \t line \n nul " + std::string(1, '\0');
  odd.searchable_fields = {"Büro", "日本", "\xF0\x9F\x98\x80", "\x01\x1f"};
  odd.tags = {"dangerous", "production"};
  odd.metadata = {{"", ""}, {"a", "1"}, {"é", "\x7f"}};
  odd.region = "";
  Context bare{"gcp", "p", "", {}, {}, {}, ""};
  Context large = plain("3/C");
  // The name is 200000 + 1 + 70000 = 270001 bytes with a quote in the middle, which tests a long
  // string with an escape far from its start.
  large.display_name = std::string(200000, 'x') + "\"" + std::string(70000, 'y');
  const std::vector<std::vector<Context>> lists = {
      {}, {plain("1/A")}, {odd, bare, plain("1/A")}, {large, odd}};
  for (const auto& list : lists) {
    const std::string text = written(list);
    const auto read = read_written_context_list(text);
    // Only 200 characters are shown, because the large text would flood the log.
    ASSERT_TRUE(read.has_value()) << text.substr(0, 200);
    EXPECT_EQ(*read, list);
    EXPECT_EQ(context_list_from_json(text), list);
  }
}

// Texts outside the written form: the quick reader leaves each to the strict one, so that the
// cache reads exactly as it did (refused, or read by the strict rules).
TEST(WrittenContextList, LeavesEveryOtherTextToTheStrictReader) {
  const std::string one = written({plain("1/A")});
  const std::string reordered =
      R"([{"id":"1/A","provider_id":"aws","display_name":"team / Admin",)"
      R"("searchable_fields":["team"],"tags":[],"metadata":{"role_name":"Admin"},)"
      R"("region":"eu-west-1"}])";
  struct Case {
    std::string what;
    std::string text;
    bool strict_reads;
  };
  // For "escapes in keys", one.substr(15) drops the 15 characters of [{"provider_id" so the
  // escaped key can be put in its place. strict_reads says only what the strict reader must do.
  const std::vector<Case> cases = {
      {"fields in another order", reordered, true},
      {"an unknown field", one.substr(0, one.size() - 2) + R"(,"extra":[1,{"a":null}]}])", true},
      {"a record as an array",
       R"([["aws","1/A","team / Admin",["team"],[],{"role_name":"Admin"},"eu-west-1"]])", true},
      {"white space around", " \n" + one + " \t\r\n", true},
      {"escapes in keys", R"([{"provider\u005fid")" + one.substr(15), true},
      {"a key given twice in the metadata", record(R"({"a":"1","a":"2"})"), false},
      {"a field given twice", one.substr(0, one.size() - 2) + R"(,"id":"2/B"}])", false},
      {"a missing field", R"([{"provider_id":"aws"}])", false},
      {"a number for a text", record("{}", "5"), false},
      {"null for a text", record("{}", "null"), false},
      {"a number in the metadata", record(R"({"a":1})"), false},
      {"a list in the metadata", record(R"({"a":["x"]})"), false},
      {"a lone high surrogate", record(R"({"a":"\ud800"})"), false},
      {"a lone low surrogate", record(R"({"a":"\udc00x"})"), false},
      {"a high surrogate before a letter", record(R"({"a":"\ud800\u0041"})"), false},
      {"a surrogate pair", record(R"({"a":"\ud83d\ude00"})"), true},
      {"a raw control character", record("{\"a\":\"\x01\"}"), false},
      {"an unknown escape", record(R"({"a":"\q"})"), false},
      {"an ill-formed UTF-8 byte", record("{\"a\":\"\xff\"}"), false},
      {"an overlong UTF-8 form", record("{\"a\":\"\xc0\xaf\"}"), false},
      {"a surrogate in UTF-8", record("{\"a\":\"\xed\xa0\x80\"}"), false},
      {"a truncated UTF-8 sequence", record("{\"a\":\"\xe6\x97\"}"), false},
      {"a code point past U+10FFFF", record("{\"a\":\"\xf4\x90\x80\x80\"}"), false},
      {"trailing characters", one + "x", false},
      {"a second document", one + "[]", false},
      {"a trailing comma", one.substr(0, one.size() - 1) + ",]", false},
      {"a comment", "/**/" + one, false},
      {"unclosed", one.substr(0, one.size() - 1), false},
      {"an object", "{}", false},
      {"a text", R"("x")", false},
      {"a number in the list", "[1]", false},
      {"a text in the list", R"(["x"])", false},
      {"a list in the list", "[[]]", false},
      {"empty", "", false},
      {"a byte-order mark", "\xef\xbb\xbf" + one, true},
  };
  for (const auto& c : cases) {
    const auto strict = strictly(c.text);
    EXPECT_EQ(strict.has_value(), c.strict_reads) << c.what;
    const auto quick = read_written_context_list(c.text);
    // A refusal by the quick reader proves nothing, since it may leave any text to the strict one.
    // An answer, though, must equal the strict answer.
    if (quick) {
      EXPECT_EQ(quick, strict) << c.what;
    }
    if (strict) {
      // The public reader must follow the strict outcome exactly, whichever path it takes inside.
      EXPECT_EQ(context_list_from_json(c.text), *strict) << c.what;
    } else {
      EXPECT_THROW(context_list_from_json(c.text), RecordError) << c.what;
    }
  }
}

} // namespace
} // namespace vantor::plugin
