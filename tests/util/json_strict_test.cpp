/*
 * Tests the strict JSON reader. parse_json_strict refuses duplicate keys within one object,
 * trailing text and nesting deeper than json_max_depth, and its errors give a line and column
 * without echoing the document. parse_json_object accepts only objects, and tells text that failed
 * to parse apart from text that parsed to another kind of value. The json_* readers and JsonStruct
 * pull typed values out of a parsed Json and throw JsonError, with messages that name the kind
 * found and the one expected. parse_error and walk_error turn a thrown JsonError into its message,
 * so each case is a plain string comparison.
 */
#include "util/json_strict.hpp"

#include <gtest/gtest.h>

namespace vantor::util {
namespace {

// Returns "(parsed)" when nothing is thrown, so a case that should have failed shows that in place
// of a message.
std::string parse_error(std::string_view text) {
  try {
    parse_json_strict(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(ParseJsonStrict, KeepsValuesAndKeyOrder) {
  // The dump must keep keys in document order, not sorted, and the largest u64 must survive
  // without losing precision.
  const Json value = parse_json_strict(
      R"( {"b":1,"a":[true,null,-2,1.5,"x",{"k":"v"}],"c":{},"d":[],"e":18446744073709551615} )");
  EXPECT_EQ(
      value.dump(),
      R"({"b":1,"a":[true,null,-2,1.5,"x",{"k":"v"}],"c":{},"d":[],"e":18446744073709551615})");
}

TEST(ParseJsonStrict, SameKeyInDifferentObjectsIsFine) {
  // Duplicates count only among the keys of one object.
  EXPECT_NO_THROW(parse_json_strict(R"({"a":{"id":1},"b":{"id":2},"id":[{"id":3},{"id":4}]})"));
}

TEST(ParseJsonStrict, Errors) {
  struct Case {
    std::string_view text;
    const char* message;
  };
  // Columns count from 1 at the offending point: in the first case the second "id" key's closing
  // quote is character 14; in {"a":1} x the x is character 9. Empty input reports column 0.
  const Case cases[] = {
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"{\"a\":{\"x\":1,\n  \"x\":2}}", "duplicate field `x` at line 2 column 5"},
      {R"([{"a":1,"b":2,"a":3}])", "duplicate field `a` at line 1 column 17"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {R"({"a":1}{})", "trailing characters at line 1 column 8"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal at line 1 column 0"},
      {R"({"a":1,})", "syntax error while parsing object key - unexpected '}'; expected string "
                      "literal at line 1 column 8"},
      {"[1,\n tru]", "syntax error while parsing value - invalid literal at line 2 column 5"},
      {R"({"secret":"abc)", "syntax error while parsing value - invalid string: missing closing "
                            "quote at line 1 column 14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  }
}

TEST(ParseJsonStrict, ErrorsDoNotEchoTheDocument) {
  // The \x01 control character makes the string invalid, and the message must not repeat the text
  // around it.
  EXPECT_EQ(parse_error("{\"token\":\"hunter2\x01\"}").find("hunter2"), std::string::npos);
}

TEST(ParseJsonStrict, NestingLimit) {
  // Exactly json_max_depth nested arrays parse.
  const std::string deep_ok(json_max_depth, '[');
  EXPECT_NO_THROW(parse_json_strict(deep_ok + std::string(json_max_depth, ']')));
  const std::string too_deep(json_max_depth + 1, '[');
  // Column 129 is the bracket one past the limit, the first that would open a level too many.
  EXPECT_EQ(parse_error(too_deep + std::string(json_max_depth + 1, ']')),
            "recursion limit exceeded at line 1 column 129");
}

// An object comes back as read; a text that is no JSON and a value of another kind are told apart.
TEST(ParseJsonObject, ObjectsOnly) {
  struct Case {
    std::string_view text;
    const char* object; // as written back; null when refused
    bool other_value;
    const char* message;
  };
  // other_value is true only when the text parsed but was not an object; duplicate keys, trailing
  // text and empty input are parse failures.
  const Case cases[] = {
      {R"( {"b":1,"a":{}} )", R"({"b":1,"a":{}})", false, ""},
      {"{}", "{}", false, ""},
      {"[{}]", nullptr, true, "invalid type: sequence, expected struct Thing"},
      {R"("{}")", nullptr, true, R"(invalid type: string "{}", expected struct Thing)"},
      {"null", nullptr, true, "invalid type: null, expected struct Thing"},
      {R"({"id":1,"id":2})", nullptr, false, "duplicate field `id` at line 1 column 12"},
      {"{} {}", nullptr, false, "trailing characters at line 1 column 4"},
      {"", nullptr, false,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_json_object(c.text, "struct Thing");
    if (c.object != nullptr) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed.value().dump(), c.object);
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().other_value, c.other_value);
    EXPECT_EQ(parsed.error().message, c.message);
  }
  // Without a type name, the message expects "a map".
  EXPECT_EQ(parse_json_object("[]").error().message, "invalid type: sequence, expected a map");
  try {
    // value_or_throw turns the refusal into a JsonError that carries the same message.
    parse_json_object("1", "struct Thing").value_or_throw();
    FAIL() << "no error";
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected struct Thing");
  }
}

// Returns "(read)" when nothing is thrown, the same pattern as parse_error.
std::string walk_error(const std::function<void()>& walk) {
  try {
    walk();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(JsonValues, TypeErrors) {
  struct Case {
    const char* text;
    std::function<void(const Json&)> read;
    const char* message;
  };
  // Messages name the kind found and quote scalars: strings in double quotes with escapes kept,
  // numbers and booleans in backquotes; null, arrays and objects appear without a value.
  const Case cases[] = {
      {"5", json_string, "invalid type: integer `5`, expected a string"},
      {"-5", json_string, "invalid type: integer `-5`, expected a string"},
      {"1.5", json_string, "invalid type: floating point `1.5`, expected a string"},
      {"true", json_string, "invalid type: boolean `true`, expected a string"},
      {"null", json_string, "invalid type: null, expected a string"},
      {"[]", json_string, "invalid type: sequence, expected a string"},
      {"{}", json_string, "invalid type: map, expected a string"},
      {R"("a\"b")", json_bool, R"(invalid type: string "a\"b", expected a boolean)"},
      {R"({"a":"x"})", json_string_list, "invalid type: map, expected a sequence"},
      {R"(["x",1])", json_string_list, "invalid type: integer `1`, expected a string"},
      {R"(["x"])", json_string_map, "invalid type: sequence, expected a map"},
      {R"({"a":"x","b":null})", json_string_map, "invalid type: null, expected a string"},
      {"-1", json_u64, "invalid value: integer `-1`, expected u64"},
      {"9223372036854775808", json_i64,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("7")", json_i64, R"(invalid type: string "7", expected i64)"},
  };
  for (const auto& c : cases) {
    const Json value = parse_json_strict(c.text);
    EXPECT_EQ(walk_error([&] { c.read(value); }), c.message) << c.text;
  }
}

TEST(JsonValues, Reads) {
  EXPECT_EQ(json_string(parse_json_strict(R"("x")")), "x");
  EXPECT_EQ(json_i64(parse_json_strict("-3")), -3);
  EXPECT_EQ(json_u64(parse_json_strict("18446744073709551615")), 18446744073709551615u);
  EXPECT_EQ(json_string_list(parse_json_strict(R"(["b","a"])")),
            (std::vector<std::string>{"b", "a"}));
  // json_string_map returns a std::map, so entries come back ordered by key rather than in
  // document order.
  EXPECT_EQ(json_string_map(parse_json_strict(R"({"b":"1","a":"2"})")),
            (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}}));
}

TEST(JsonStruct, ObjectAndArrayForms) {
  const Json object = parse_json_strict(R"({"extra":0,"b":"2","a":"1"})");
  // The object form looks fields up by name and ignores extras such as "extra"; the array form
  // maps positions to the listed names in order.
  const JsonStruct from_object(object, "Pair", {"a", "b"});
  EXPECT_EQ(json_string(from_object.required("a")), "1");
  EXPECT_EQ(json_string(from_object.required("b")), "2");

  const Json array = parse_json_strict(R"(["1","2"])");
  const JsonStruct from_array(array, "Pair", {"a", "b"});
  EXPECT_EQ(json_string(from_array.required("a")), "1");
  EXPECT_EQ(json_string(from_array.required("b")), "2");
}

TEST(JsonStruct, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The array form needs exactly as many elements as names; a missing object field is reported by
  // name.
  const Case cases[] = {
      {R"({"a":"1"})", "missing field `b`"},
      {R"(["1"])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"(["1","2","3"])", "invalid length 3, expected struct Pair with 2 elements"},
      {R"("ab")", R"(invalid type: string "ab", expected struct Pair)"},
      {"null", "invalid type: null, expected struct Pair"},
  };
  for (const auto& c : cases) {
    const Json value = parse_json_strict(c.text);
    EXPECT_EQ(walk_error([&] {
                const JsonStruct reader(value, "Pair", {"a", "b"});
                reader.required("a");
                reader.required("b");
              }),
              c.message)
        << c.text;
  }
}

TEST(JsonStruct, OptionalField) {
  const Json value = parse_json_strict(R"({"a":"1"})");
  const JsonStruct reader(value, "Pair", {"a", "b"});
  // optional returns null for an absent field instead of throwing, as required would.
  EXPECT_EQ(reader.optional("b"), nullptr);
  ASSERT_NE(reader.optional("a"), nullptr);
}

} // namespace
} // namespace vantor::util
