// The compiled part of the TOML parser, built into the program instead of loaded from its
// shared library.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
