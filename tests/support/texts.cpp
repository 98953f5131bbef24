/*
 * Formats the output lines tests expect; progress() and skipping() fill their patterns through
 * format(), and tested_ok() and extracted() build on progress().
 */
#include "support/texts.h"

#include <stdio.h>

#include "support/runner.h"

namespace kvt {

const char kReportMsg[] =
    "  (please check that you have transferred or created the zipfile in the\n"
    "  appropriate BINARY mode and that you have compiled Dorvel properly)\n";

std::string usage_text()
{
    return banner() + kOptionsLine;
}

// Takes four strings for four %s; the result is cut at 4095 bytes.
static std::string format(const char *fmt, const std::string &a, const std::string &b,
                          const std::string &c, const std::string &d)
{
    char buf[4096];
    snprintf(buf, sizeof buf, fmt, a.c_str(), b.c_str(), c.c_str(), d.c_str());
    return buf;
}

std::string progress(const std::string &word, const std::string &name, const std::string &mark,
                     const std::string &end)
{
    // The width 8 covers the word without "ing": "test" gets four leading blanks, "extract" one.
    // Names over 22 characters are not cut.
    return format("%8sing: %-22s  %s%s", word, name, mark, end);
}

std::string tested_ok(const std::string &name)
{
    return progress("test", name) + " OK\n";
}

std::string extracted(const std::string &name)
{
    return progress("extract", name) + "\n";
}

std::string skipping(const std::string &name, const std::string &reason)
{
    return format("   skipping: %-22s  %s%s%s\n", name, reason, "", "");
}

}  // namespace kvt
