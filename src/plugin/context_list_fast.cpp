#include "plugin/context_list_fast.hpp"

// Boost.JSON compiled into this unit alone (no library to link); only its event parser is used.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vantor::plugin {

namespace {

using boost::json::error_code;

// The fields of a Context in the order the writer puts them.
enum Field : std::uint8_t {
  ProviderId,
  Id,
  DisplayName,
  SearchableFields,
  Tags,
  Metadata,
  Region,
  FieldCount,
};
constexpr std::array<std::string_view, FieldCount> kFieldNames = {
    "provider_id", "id", "display_name", "searchable_fields", "tags", "metadata", "region"};

constexpr std::string_view kShortestRecord =
    R"({"provider_id":"","id":"","display_name":"","searchable_fields":[],"tags":[],)"
    R"("metadata":{},"region":""})";

// Builds the contexts from the parser's events; any event outside the written form stops the
// parse (the strict reader then decides).
class Builder {
public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  std::vector<Context> contexts;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code& ec) { return where_ == Where::Done || refuse(ec); }

  bool on_array_begin(error_code& ec) {
    if (where_ == Where::Top) {
      where_ = Where::List;
      return true;
    }
    if (where_ == Where::Record && (field_ == SearchableFields || field_ == Tags) && keyed_) {
      where_ = Where::Strings;
      return true;
    }
    return refuse(ec);
  }
  bool on_array_end(std::size_t, error_code&) {
    // The parser pairs the brackets: only these two arrays can be open.
    if (where_ == Where::Strings) {
      where_ = Where::Record;
      next_field();
    } else {
      where_ = Where::Done;
    }
    return true;
  }

  bool on_object_begin(error_code& ec) {
    if (where_ == Where::List) {
      where_ = Where::Record;
      contexts.emplace_back();
      field_ = ProviderId;
      keyed_ = false;
      return true;
    }
    if (where_ == Where::Record && field_ == Metadata && keyed_) {
      where_ = Where::Map;
      return true;
    }
    return refuse(ec);
  }
  bool on_object_end(std::size_t, error_code& ec) {
    if (where_ == Where::Map) {
      where_ = Where::Record;
      next_field();
      return true;
    }
    if (field_ != FieldCount) {
      return refuse(ec);
    }
    where_ = Where::List;
    return true;
  }

  bool on_key_part(boost::json::string_view part, std::size_t, error_code&) {
    piece_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view last, std::size_t, error_code& ec) {
    const std::string_view key = whole(last);
    if (where_ == Where::Record) {
      if (field_ == FieldCount || key != kFieldNames[field_]) {
        return refuse(ec);
      }
      keyed_ = true;
    } else {
      key_.assign(key);
    }
    piece_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, error_code&) {
    piece_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view last, std::size_t, error_code& ec) {
    if (where_ == Where::Top || where_ == Where::List) {
      return refuse(ec);
    }
    const std::string_view value = whole(last);
    Context& context = contexts.back();
    bool taken = true;
    if (where_ == Where::Strings) {
      (field_ == Tags ? context.tags : context.searchable_fields).emplace_back(value);
    } else if (where_ == Where::Map) {
      // The strict reader refuses a key given twice.
      taken = context.metadata.emplace(std::move(key_), value).second;
    } else if (field_ == ProviderId || field_ == Id || field_ == DisplayName || field_ == Region) {
      text_field(context).assign(value);
      next_field();
    } else {
      taken = false;
    }
    piece_.clear();
    return taken || refuse(ec);
  }

  bool on_number_part(boost::json::string_view, error_code& ec) { return refuse(ec); }
  bool on_int64(std::int64_t, boost::json::string_view, error_code& ec) { return refuse(ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view, error_code& ec) { return refuse(ec); }
  bool on_double(double, boost::json::string_view, error_code& ec) { return refuse(ec); }
  bool on_bool(bool, error_code& ec) { return refuse(ec); }
  bool on_null(error_code& ec) { return refuse(ec); }
  bool on_comment_part(boost::json::string_view, error_code& ec) { return refuse(ec); }
  bool on_comment(boost::json::string_view, error_code& ec) { return refuse(ec); }

private:
  enum class Where : std::uint8_t { Top, List, Record, Strings, Map, Done };

  static bool refuse(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }
  // A text given in parts (long, or with escapes) is gathered in piece_.
  std::string_view whole(boost::json::string_view last) {
    if (piece_.empty()) {
      return {last.data(), last.size()};
    }
    piece_.append(last.data(), last.size());
    return piece_;
  }
  std::string& text_field(Context& context) const {
    switch (field_) {
    case ProviderId:
      return context.provider_id;
    case Id:
      return context.id;
    case DisplayName:
      return context.display_name;
    default:
      return context.region;
    }
  }
  void next_field() {
    field_ = static_cast<Field>(field_ + 1);
    keyed_ = false;
  }

  Where where_ = Where::Top;
  Field field_ = ProviderId;
  bool keyed_ = false; // the current field's key has been read
  std::string piece_;
  std::string key_;
};

} // namespace

std::optional<std::vector<Context>> read_written_context_list(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 3; // list, record, field
  boost::json::basic_parser<Builder> parser(options);
  // Room for as many records as the text could hold (each takes at least its field names):
  // growing the list instead would move every context again and again. Room not filled is
  // never touched.
  parser.handler().contexts.reserve(text.size() / kShortestRecord.size() + 1);
  error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || used != text.size()) {
    return std::nullopt;
  }
  return std::move(parser.handler().contexts);
}

} // namespace vantor::plugin
