// Linked into the stub of a sanitizer build only. A report ends the run
// with a status of its own, which no test accepts: the runner starts the
// stub with a fixed environment, so ASAN_OPTIONS cannot say it, and the
// default status 1 would pass for a warning.
extern "C" const char *__asan_default_options() { return "exitcode=86"; }
extern "C" const char *__ubsan_default_options() { return "exitcode=86"; }
