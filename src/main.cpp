/*
 * Builds the Runtime on the calling thread and hands it to the CLI, whose return value becomes the
 * exit status; a Runtime that fails to build is reported and exits with 1.
 */
#include "cli/app.hpp"
#include "util/runtime.hpp"

#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv) {
  std::unique_ptr<vantor::util::Runtime> runtime;
  try {
    runtime = std::make_unique<vantor::util::Runtime>(vantor::util::Runtime::CallingThread{});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return vantor::cli::run(*runtime, argc, argv);
}
