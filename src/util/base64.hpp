// Standard Base64 ("+" and "/", "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace vantor::util {

std::string base64_encode(std::string_view bytes);

} // namespace vantor::util
