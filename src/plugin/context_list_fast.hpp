// The quick reader of a context list, for the context cache of a large organisation: one pass
// of Boost.JSON's event parser that builds the contexts as it goes, instead of a value tree
// that is then copied into them.
#pragma once

#include "plugin/mod.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace vantor::plugin {

// The contexts of `text` when it is a JSON array of Context objects with their seven fields in
// the written order and nothing else (the form to_json_string writes, white space allowed); none
// for any other text, valid or not, which the strict reader then judges. Whatever it accepts the
// strict reader reads alike: the text is valid JSON and UTF-8 and holds no key twice.
std::optional<std::vector<Context>> read_written_context_list(std::string_view text);

} // namespace vantor::plugin
