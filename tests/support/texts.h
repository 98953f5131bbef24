// Texts of the stub that many end-to-end tests expect, and the progress-line
// forms built from them, so that each test states only what it is about.
#ifndef KARVEX_TESTS_TEXTS_H
#define KARVEX_TESTS_TEXTS_H

#include <string>

namespace kvt {

// The advice text behind several archive errors.
extern const char kReportMsg[];

// Banner and options line, as -h and every usage print them.
std::string usage_text();

// "%8sing: %-22s  %s%s": word ("test", "extract", "inflat", "link"), name,
// text mark and line end.
std::string progress(const std::string &word, const std::string &name,
                     const std::string &mark = "", const std::string &end = "");
// The line of a member tested intact with -t.
std::string tested_ok(const std::string &name);
// The line of a stored member extracted intact.
std::string extracted(const std::string &name);
// "   skipping: %-22s  " followed by the reason and a newline.
std::string skipping(const std::string &name, const std::string &reason);

}  // namespace kvt

#endif
