// The headers that most of the program's files include and that take the longest to parse,
// compiled once per build directory (VANTOR_PCH) and read by every file of the library, the
// tests, the fuzz targets and the benchmarks before its own first line. Only what a good part of
// the files includes belongs here: a file that needs none of it still pays for all of it. Not
// nlohmann/json: its literal operators make every file instantiate the parser again, which costs
// the files that do not use it more than the parse saves those that do.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>
