// The report printed when a command fails: "Error: " with the message, then the nested causes
// (std::throw_with_nested) under "Caused by:".
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace vantor::util {

// The messages of an exception and of every exception nested in it, outermost first.
std::vector<std::string> error_messages(std::exception_ptr error);

// The messages on one line: "message: cause: cause" (for logs and one-line reports).
std::string error_text(std::exception_ptr error);
// The outermost message alone; "unknown error" for an exception that is no std::exception.
std::string outer_message(std::exception_ptr error);

// The whole report, ending in a line feed.
std::string format_error_report(const std::vector<std::string>& messages);
std::string format_error_report(std::exception_ptr error);

} // namespace vantor::util
