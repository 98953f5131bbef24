// Option words: letters, negations, counters, conflicts, help and -x.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/options.h"
#include "front/run_state.h"
#include "support/capture.h"

namespace {

// Runs dv_opts on lists of option words and checks the fields it sets in G, the messages it prints
// and the words it leaves. Each call of parse starts from fresh globals and an empty capture, so a
// test must look at G and kvt::captured before it parses again. Parsed keeps copies of the result
// and of the words left over.
struct Parsed {
    int result;
    int argc;
    std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> words)
{
    globalsCtor();
    G.msg_fn = kvt::capture;
    kvt::captured.clear();
    // Static, so that any pointer into the words that outlives the call stays good until the next
    // parse.
    static std::vector<std::string> storage;
    static std::vector<char *> argv;
    storage = words;
    // The program name goes in before any pointer is taken, since inserting moves the strings and
    // would leave argv pointing at the wrong text.
    storage.insert(storage.begin(), "prog");
    argv.clear();
    for (auto &w : storage)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = (int)storage.size();
    char **av = argv.data();
    Parsed p;
    p.result = dv_opts(&argc, &av);
    p.argc = argc;
    // After help argc is -1, so the loop does not run and rest stays empty.
    for (int i = 0; i < argc && i >= 0; i++)
        p.rest.push_back(av[i]);
    return p;
}

struct OptCase {
    std::vector<std::string> words;
    // A pointer to member lets one table check a different field of G in each row.
    int run_state::*field;
    int expected;
};

// A dash inside a word negates the next letter, and each extra dash takes one more away: after
// "-qqq", "--q" leaves 2 and "---q" leaves 1. A dash at the end of a word carries over, so "-q-"
// followed by "-a" leaves opt_text_conv at 0. Counters have limits too: "-aaa" stops at 2.
TEST(Options, LettersCountersAndNegations)
{
    const OptCase cases[] = {
        {{"-t"}, &run_state::opt_test, 1},
        {{"-q"}, &run_state::opt_quiet, 1},
        {{"-qq"}, &run_state::opt_quiet, 2},
        {{"-q", "-q"}, &run_state::opt_quiet, 2},
        {{"-q-q"}, &run_state::opt_quiet, 0},
        {{"-qqq", "--q"}, &run_state::opt_quiet, 2},
        {{"-qqq", "---q"}, &run_state::opt_quiet, 1},
        {{"-q-", "-a"}, &run_state::opt_quiet, 1},
        {{"-q-", "-a"}, &run_state::opt_text_conv, 0},
        {{"-aaa"}, &run_state::opt_text_conv, 2},
        {{"-a", "-b"}, &run_state::opt_text_conv, 0},
        {{"-a-b"}, &run_state::opt_text_conv, 1},
        {{"-p"}, &run_state::opt_quiet, 999},
        {{"-p"}, &run_state::opt_to_stdout, 1},
        {{"-p-p"}, &run_state::opt_quiet, 0},
        {{"-f"}, &run_state::opt_update, 1},
        {{"-f-f"}, &run_state::opt_freshen, 0},
        {{"-U"}, &run_state::opt_lowercase, 0},
        {{"-L-U"}, &run_state::opt_lowercase, 1},
        {{"-XX"}, &run_state::opt_restore_owner, 2},
        {{"-zz-z"}, &run_state::opt_comment, 1},
        {{"-oo"}, &run_state::opt_overwrite_all, 2},
        {{"-t", "-e-t"}, &run_state::opt_test, 0},
        {{"-xq"}, &run_state::opt_quiet, 1},
        {{"-"}, &run_state::opt_quiet, 0},
        {{"-on"}, &run_state::opt_overwrite_all, 0},
        {{"-on"}, &run_state::opt_never_overwrite, 1},
        {{"-T"}, &run_state::comment_pause_ok, 0},
        {{}, &run_state::comment_pause_ok, 1},
        {{"-j", "-V", "-C"}, &run_state::opt_ignore_case, 1},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.words);
        std::string label;
        for (auto &w : c.words)
            label += w + " ";
        EXPECT_EQ(p.result, 0) << label;
        EXPECT_EQ(G.*c.field, c.expected) << label;
    }
}

// One -q still lets the banner through. -p silences it as well, because it raises opt_quiet by
// 999.
TEST(Options, BannerNeedsQuietBelowTwo)
{
    parse({});
    EXPECT_NE(kvt::captured_text().find("karvex 1.0.0 of "), std::string::npos);
    EXPECT_EQ(kvt::captured_flags().at(0), 0u);
    parse({"-q"});
    EXPECT_FALSE(kvt::captured_text().empty());
    parse({"-qq"});
    EXPECT_EQ(kvt::captured_text(), "");
    parse({"-p"});
    EXPECT_EQ(kvt::captured_text(), "");
}

TEST(Options, ConflictsGiveParamStatusAndUsageOnStderr)
{
    for (const char *w : {"-tc", "-tu", "-cu", "-pt", "-ft", "-fc", "-fn"}) {
        Parsed p = parse({w});
        EXPECT_EQ(p.result, STATUS_PARAM) << w;
        // Searching backwards from position 0 can match only at the start, so this demands that
        // the error line comes first, before the usage text.
        EXPECT_EQ(kvt::captured_text().rfind("error:  -fn or any combination of -c, -l, -p, -t, -u and -v "
                                "options invalid\n",
                                0),
                  0u)
            << w;
        EXPECT_NE(kvt::captured_text().find("Valid options are -tfupcz; modifiers are -abjnoqCLMVX.\n"),
                  std::string::npos);
        EXPECT_EQ(kvt::captured_flags().front(), 0x401u);
        EXPECT_EQ(kvt::captured_flags().back(), 0x001u);
    }
    // -f sets opt_update as well, yet -n is refused only beside -f and not beside -u.
    EXPECT_EQ(parse({"-un"}).result, 0);
}

// The -qq keeps the banner out, so the text can be compared whole; it also shows that the caution
// is printed even at that level.
TEST(Options, CautionForBothNAndO)
{
    Parsed p = parse({"-on", "-qq"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(kvt::captured_text(), "caution:  both -n and -o specified; ignoring -o\n");
}

// A bad letter brings the usage text but not the error line that conflicts print.
TEST(Options, UnknownLetterMarksTheLineBad)
{
    Parsed p = parse({"-tZ"});
    EXPECT_EQ(p.result, STATUS_PARAM);
    EXPECT_EQ(kvt::captured_text().find("error"), std::string::npos);
    EXPECT_NE(kvt::captured_text().find("Valid options are"), std::string::npos);
}

// Help gives result 0 even with an unknown letter before or after it. The -1 in argc tells the
// caller that help was shown, and the usage goes out with flag 0 rather than the 1 it has after a
// conflict.
TEST(Options, HelpWinsWhereverItStands)
{
    for (const char *w : {"-h", "-hZ", "-Zh", "-th"}) {
        Parsed p = parse({w, "pattern"});
        EXPECT_EQ(p.result, 0) << w;
        EXPECT_EQ(p.argc, -1) << w;
        EXPECT_NE(kvt::captured_text().find("Valid options are"), std::string::npos);
        EXPECT_EQ(kvt::captured_flags().back(), 0u);
    }
}

// Options end at the first plain word, so a later "-q" stays among the words. -x is left in place
// only when a plain word follows it; before another option word, or at the end, it is dropped.
TEST(Options, WordsAfterTheOptions)
{
    struct {
        std::vector<std::string> words;
        std::vector<std::string> rest;
    } cases[] = {
        {{"-t", "a", "-q"}, {"a", "-q"}},
        {{"-x", "foo"}, {"-x", "foo"}},
        {{"-x", "-q", "foo"}, {"foo"}},
        {{"-t", "-x"}, {}},
        {{"-x", "-x", "foo"}, {"-x", "foo"}},
    };
    for (auto &c : cases) {
        Parsed p = parse(c.words);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.rest, c.rest);
    }
    // The -q behind the dropped -x must still take effect as an option.
    Parsed p = parse({"-x", "-q", "foo"});
    EXPECT_EQ(G.opt_quiet, 1);
}

}  // namespace
