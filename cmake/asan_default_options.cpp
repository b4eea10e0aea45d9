// The sanitized program's default AddressSanitizer settings (ASAN_OPTIONS still overrides them).
// The tests start it thousands of times. Most of each start went into registering its globals
// for the overflow check: nearly all of them are the undefined-behaviour checker's records of
// its check sites, which the address checker pads and registers too, about a hundred megabytes.
// The program starts without that registration; the test binaries, which run the same code in
// their own processes, keep it. Every other check, the leak check at exit included, stays on.
extern "C" const char* __asan_default_options() { return "report_globals=0"; }
