// Stands in for a newer release's program in the upgrade tests: it reports the version it was
// built with and, run with anything else, records its arguments and one variable of its
// environment in $FAKE_RELEASE_RECORD, one per line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vorn-vantor %s\n", FAKE_RELEASE_VERSION);
    return 0;
  }
  const char* record = std::getenv("FAKE_RELEASE_RECORD");
  if (record == nullptr) {
    return 3;
  }
  std::FILE* out = std::fopen(record, "w");
  if (out == nullptr) {
    return 4;
  }
  for (int i = 0; i < argc; ++i) {
    std::fprintf(out, "%s\n", argv[i]);
  }
  const char* marker = std::getenv("FAKE_RELEASE_MARKER");
  std::fprintf(out, "marker=%s\n", marker != nullptr ? marker : "(unset)");
  std::fclose(out);
  std::printf("new program ran\n");
  return 0;
}
