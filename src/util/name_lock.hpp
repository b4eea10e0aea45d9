// A lock held for as long as the process lives: a name in the abstract socket namespace, which
// the kernel frees with the process, so a holder that is killed leaves nothing behind.
#pragma once

#include <string_view>

namespace vantor::util {

// Binds `name` in the abstract namespace. Returns the descriptor that holds it (close-on-exec;
// closing it frees the name), or -1 with errno set: EADDRINUSE when another process holds it.
int hold_abstract_name(std::string_view name);

} // namespace vantor::util
