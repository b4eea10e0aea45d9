// The one strict JSON reader: nlohmann/json keeps the last of two equal keys, this reader refuses
// the text instead. Every reader of our own documents (records, vault documents, RPC lines) goes
// through it, and walks the parsed tree with the helpers below so that all of them word their
// errors alike ("missing field `region`", "invalid type: integer `5`, expected a string"). The
// one exception is the context cache of a large organisation: its quick reader
// (plugin/context_list_fast) takes only the form the program writes and leaves the rest to this.
#pragma once

#include "util/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::util {

// Objects keep the order of the text.
using Json = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Containers nested deeper than this are refused, so that nothing recursive over the tree
// (writing it back, comparing) can run out of stack.
inline constexpr std::size_t json_max_depth = 128;

// Parses exactly one JSON text (white space around it allowed). Throws JsonError for syntax
// errors, "trailing characters", nesting beyond json_max_depth and any object key that occurs
// twice ("duplicate field `id`"), each followed by " at line L column C".
Json parse_json_strict(std::string_view text);

// Why a text holds no JSON object.
struct NotJsonObject {
  // The text is JSON, of another value.
  bool other_value = false;
  // parse_json_strict's error, or "invalid type: {value}, expected {expected}".
  std::string message;
};
// Throws JsonError with the message (for Expected::value_or_throw).
[[noreturn]] void throw_error(const NotJsonObject& error);

// The object that `text` holds, read as parse_json_strict reads it; `expected` names what was
// wanted in the error for any other value.
Expected<Json, NotJsonObject> parse_json_object(std::string_view text,
                                                std::string_view expected = "a map");

// How a value shows up in type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);
// "invalid type: {value}, expected {expected}"
[[noreturn]] void throw_invalid_type(const Json& value, std::string_view expected);
// "invalid value: {value}, expected {expected}" (right type, unusable content).
[[noreturn]] void throw_invalid_value(const Json& value, std::string_view expected);

std::string json_string(const Json& value);
bool json_bool(const Json& value);
std::int64_t json_i64(const Json& value);
std::uint64_t json_u64(const Json& value);
// An array of strings.
std::vector<std::string> json_string_list(const Json& value);
// An object whose values are strings.
std::map<std::string, std::string> json_string_map(const Json& value);

// Reads a record: an object whose named fields are looked up by key (other keys are skipped), or
// an array holding exactly the fields in order. Anything else fails with
// "invalid type: ..., expected struct {name}" or
// "invalid length N, expected struct {name} with M elements".
class JsonStruct {
public:
  // `value` and the field names must outlive this reader (string literals, typically).
  JsonStruct(const Json& value, std::string_view name,
             std::initializer_list<std::string_view> fields);

  // The field's value; "missing field `{field}`" when absent. `field` must be one of the names
  // given to the constructor.
  const Json& required(std::string_view field) const;
  // Null pointer when the field is absent.
  const Json* optional(std::string_view field) const;

private:
  const Json& value_;
  std::vector<std::string_view> fields_;
};

} // namespace vantor::util
