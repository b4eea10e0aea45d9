/*
 * Implements strict JSON parsing over nlohmann's SAX interface, plus typed accessors that word
 * their errors alike. parse_json_strict feeds the text through CountingIterator, which records how
 * far the lexer has read, into StrictBuilder, which builds the tree itself, refusing a key
 * repeated within one object and nesting beyond json_max_depth, and strips echoed document text
 * from syntax messages. The error is then placed as a line and column. The accessors check a
 * value's type and throw JsonError, and JsonStruct reads a record given either as an object or as
 * a positional array.
 */
#include "util/json_strict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_set>

namespace vantor::util {

namespace {

// "line L column C" of the byte at offset - 1 (the last byte the parser had read).
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i + 1 < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, offset - line_start);
}

// Iterates over the text and remembers how far the parser has read, which nlohmann's SAX events
// do not tell; the lexer reads no further than the closing quote before announcing a key.
class CountingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* begin, const char* at, std::size_t* read)
      : begin_(begin), at_(at), read_(read) {}
  // Every dereference raises the shared count to one past the byte read; max keeps it from
  // shrinking when a copy of the iterator reads an earlier byte again.
  reference operator*() const {
    *read_ = std::max<std::size_t>(*read_, std::size_t(at_ - begin_) + 1);
    return *at_;
  }
  CountingIterator& operator++() {
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++at_;
    return old;
  }
  // Only the position is compared, which is all sax_parse needs to stop at `last`.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
  const char* begin_;
  const char* at_;
  std::size_t* read_;
};

// nlohmann's parse messages end with "; last read: '...'", which echoes document text (perhaps
// a secret) into errors and logs; this keeps the description and the expected token only.
std::string syntax_description(const std::string& what) {
  static constexpr std::array<std::string_view, 16> token_names = {"<uninitialized>",
                                                                   "true literal",
                                                                   "false literal",
                                                                   "null literal",
                                                                   "string literal",
                                                                   "number literal",
                                                                   "'['",
                                                                   "'{'",
                                                                   "']'",
                                                                   "'}'",
                                                                   "':'",
                                                                   "','",
                                                                   "<parse error>",
                                                                   "end of input",
                                                                   "'[', '{', or a literal",
                                                                   "unknown token"};
  std::string_view text = what;
  // Anything before "syntax error" is dropped from the message.
  const auto start = text.find("syntax error");
  if (start != std::string_view::npos) {
    text.remove_prefix(start);
  }
  const auto last_read = text.find("; last read: '");
  if (last_read == std::string_view::npos) {
    return std::string(text);
  }
  std::string out(text.substr(0, last_read));
  // Only a known "expected" ending is kept: "...; last read: 'abc'; expected ':'" becomes "...;
  // expected ':'". substr(1) drops the quote that closed the echoed text; with no known ending,
  // only the part before "; last read" remains.
  for (auto name : token_names) {
    const std::string expected = fmt::format("'; expected {}", name);
    if (text.size() >= expected.size() && text.substr(text.size() - expected.size()) == expected) {
      out += expected.substr(1);
      break;
    }
  }
  return out;
}

class StrictBuilder {
public:
  explicit StrictBuilder(const std::size_t* read) : read_(read) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Json::number_integer_t value) { return add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return add(value); }
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(Json::binary_t& value) { return add(std::move(value)); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    // Keys arrive only inside an object, so keys_ is not empty here and its back holds the
    // innermost object's keys; a failed insert means a repeat.
    if (!keys_.back().insert(name).second) {
      error_ = fmt::format("duplicate field `{}`", name);
      return false;
    }
    // operator[] adds the key with a null value, and place writes the next value into that slot.
    slot_ = &(*stack_.back())[name];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    error_ = syntax_description(ex.what());
    // nlohmann reports text after a complete value as expecting end of input.
    if (error_.ends_with("; expected end of input")) {
      error_ = "trailing characters";
    }
    error_offset_ = position;
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }
  // Where the error was found; for errors of this builder, as far as the parser had read.
  std::size_t error_offset() const { return error_offset_ ? *error_offset_ : *read_; }

private:
  // A value becomes the root when no container is open, is appended when the innermost one is an
  // array, and otherwise fills the slot that the last key made; the pointer returned lets open
  // push the new container.
  template <class V> Json* place(V&& value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.emplace_back(std::forward<V>(value));
      return &top.back();
    }
    *slot_ = Json(std::forward<V>(value));
    return slot_;
  }
  template <class V> bool add(V&& value) {
    place(std::forward<V>(value));
    return true;
  }
  bool open(Json empty) {
    // stack_ holds the open containers, so 128 levels of nesting pass and the 129th is refused.
    if (stack_.size() >= json_max_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    const bool object = empty.is_object();
    stack_.push_back(place(std::move(empty)));
    if (object) {
      keys_.emplace_back();
    }
    return true;
  }
  // Objects also drop their key set, keeping keys_ paired with the open objects.
  bool close() {
    if (stack_.back()->is_object()) {
      keys_.pop_back();
    }
    stack_.pop_back();
    return true;
  }

  const std::size_t* read_;
  Json root_;
  // The open containers; pointers stay valid because a container is not changed while a
  // child of it is open.
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  Json* slot_ = nullptr;
  std::string error_;
  std::optional<std::size_t> error_offset_;
};

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

} // namespace

Json parse_json_strict(std::string_view text) {
  std::size_t read = 0;
  StrictBuilder builder(&read);
  const CountingIterator first(text.data(), text.data(), &read);
  const CountingIterator last(text.data(), text.data() + text.size(), &read);
  // sax_parse returns false both on a syntax error and when a builder callback refuses, and the
  // builder has stored a message in either case.
  if (!Json::sax_parse(first, last, &builder)) {
    throw JsonError(
        fmt::format("{} at {}", builder.error(), position_text(text, builder.error_offset())));
  }
  return std::move(builder.root());
}

void throw_error(const NotJsonObject& error) { throw JsonError(error.message); }

Expected<Json, NotJsonObject> parse_json_object(std::string_view text, std::string_view expected) {
  Json value;
  try {
    value = parse_json_strict(text);
  } catch (const JsonError& e) {
    // other_value false: the text is not JSON at all.
    return NotJsonObject{false, e.what()};
  }
  if (!value.is_object()) {
    // The text is JSON but not an object, so "[1]" gives "invalid type: sequence, expected a map".
    return NotJsonObject{true, invalid_type_text(value, expected)};
  }
  return value;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case Json::value_t::number_integer:
  case Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.dump());
  case Json::value_t::number_float:
    return fmt::format("floating point `{}`", value.dump());
  case Json::value_t::string:
    // dump quotes and escapes the string, and replace substitutes invalid UTF-8 instead of
    // throwing.
    return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::object:
    return "map";
  case Json::value_t::binary:
    return "byte array";
  case Json::value_t::discarded:
    break;
  }
  return "unit value";
}

void throw_invalid_type(const Json& value, std::string_view expected) {
  throw JsonError(invalid_type_text(value, expected));
}

void throw_invalid_value(const Json& value, std::string_view expected) {
  throw JsonError(
      fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
}

std::string json_string(const Json& value) {
  if (!value.is_string()) {
    throw_invalid_type(value, "a string");
  }
  return value.get<std::string>();
}

bool json_bool(const Json& value) {
  if (!value.is_boolean()) {
    throw_invalid_type(value, "a boolean");
  }
  return value.get<bool>();
}

std::int64_t json_i64(const Json& value) {
  // An unsigned value above the int64 maximum is the right type with an unusable value, e.g.
  // 9223372036854775808 gives "invalid value: integer `9223372036854775808`, expected i64"; a
  // float such as 1.5 fails the type check below.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    throw_invalid_value(value, "i64");
  }
  if (!value.is_number_integer()) {
    throw_invalid_type(value, "i64");
  }
  return value.get<std::int64_t>();
}

std::uint64_t json_u64(const Json& value) {
  // nlohmann's parser stores non-negative integers as unsigned, so a signed integer from parsed
  // text is negative: -1 gives "invalid value: integer `-1`, expected u64".
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    throw_invalid_value(value, "u64");
  }
  if (!value.is_number_unsigned()) {
    throw_invalid_type(value, "u64");
  }
  return value.get<std::uint64_t>();
}

std::vector<std::string> json_string_list(const Json& value) {
  if (!value.is_array()) {
    throw_invalid_type(value, "a sequence");
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // The first item that is not a string throws, and the message does not say which index failed.
    out.push_back(json_string(item));
  }
  return out;
}

std::map<std::string, std::string> json_string_map(const Json& value) {
  if (!value.is_object()) {
    throw_invalid_type(value, "a map");
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, item] : value.items()) {
    // The map orders its entries by key, not by their order in the text.
    out.emplace(name, json_string(item));
  }
  return out;
}

JsonStruct::JsonStruct(const Json& value, std::string_view name,
                       std::initializer_list<std::string_view> fields)
    : value_(value), fields_(fields) {
  if (value.is_array()) {
    // The array form must hold exactly one element per field, with no defaults for missing
    // trailing ones.
    if (value.size() != fields_.size()) {
      throw JsonError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                  value.size(), name, fields_.size()));
    }
  } else if (!value.is_object()) {
    throw_invalid_type(value, fmt::format("struct {}", name));
  }
}

const Json* JsonStruct::optional(std::string_view field) const {
  if (value_.is_array()) {
    // In an array a field's position in the constructor's list is its index; a name not in that
    // list yields null.
    const auto it = std::find(fields_.begin(), fields_.end(), field);
    return it == fields_.end() ? nullptr : &value_[std::size_t(it - fields_.begin())];
  }
  // In an object fields are looked up by key, so extra keys are ignored and absent ones give null.
  const auto it = value_.find(field);
  return it == value_.end() ? nullptr : &*it;
}

const Json& JsonStruct::required(std::string_view field) const {
  const Json* found = optional(field);
  if (found == nullptr) {
    throw JsonError(fmt::format("missing field `{}`", field));
  }
  return *found;
}

} // namespace vantor::util
