// Fails when a source under the given folders makes a temporary inside a `co_await` expression
// (support/co_await_scan.hpp says why). Run by CTest over src/.
#include "support/co_await_scan.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: co_await_check <folder>...\n";
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    // A folder that is missing or unreadable sets `error` in the constructor, which ends the loop
    // at once; the check below turns it into exit 2 before any file is scanned.
    for (std::filesystem::recursive_directory_iterator it(argv[i], error), end; it != end && !error;
         it.increment(error)) {
      const std::filesystem::path& path = it->path();
      if (it->is_regular_file() && (path.extension() == ".cpp" || path.extension() == ".hpp")) {
        files.push_back(path);
      }
    }
    if (error) {
      std::cerr << argv[i] << ": " << error.message() << "\n";
      return 2;
    }
  }
  // Sorting fixes the report order, which the directory walk does not.
  std::sort(files.begin(), files.end());
  std::size_t count = 0;
  for (const std::filesystem::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    for (const auto& hit : vantor::test::find_co_await_temporaries(text.str())) {
      std::cerr << path.string() << ":" << hit.line << ": temporary " << hit.type
                << "{...} made inside a co_await expression; name it on the line before\n";
      ++count;
    }
  }
  // A folder with no C++ sources fails with 2 instead of passing as clean.
  if (count == 0 && files.empty()) {
    std::cerr << "no C++ sources found\n";
    return 2;
  }
  return count == 0 ? 0 : 1;
}
