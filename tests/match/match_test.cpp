#include <gtest/gtest.h>

#include <string>

#include "match/match.h"

namespace {

struct MatchCase {
    const char *pattern;
    const char *name;
    int ignore_case;
    int want;
};

const MatchCase kMatchCases[] = {
    // Stars cover the whole name, '/' included.
    {"*", "", 0, 1},
    {"*", "any/thing", 0, 1},
    {"a*", "a", 0, 1},
    {"a**", "a", 0, 0},
    {"a**", "ab", 0, 1},
    {"**", "", 0, 0},
    {"*.c", "dir/x.c", 0, 1},
    {"*.c", "dir/x.h", 0, 0},
    {"abc", "abc", 0, 1},
    {"abc", "abcd", 0, 0},
    {"abc", "xabc", 0, 0},
    // Empty and odd sets.
    {"[]", "a", 0, 0},
    {"[]", "]", 0, 0},
    {"[!]", "x", 0, 1},
    {"[!]", "", 0, 0},
    {"[!]", "xy", 0, 0},
    {"[]a]", "a]", 0, 0},
    {"[]a]", "]a]", 0, 0},
    {"[]a]", "]", 0, 0},
    {"[\\]]", "]", 0, 1},
    {"[\\]]", "\\", 0, 0},
    {"[-a]", "-", 0, 1},
    {"[-a]", "a", 0, 1},
    {"[-a]", "b", 0, 0},
    {"[a\\-z]", "a", 0, 1},
    {"[a\\-z]", "-", 0, 1},
    {"[a\\-z]", "z", 0, 1},
    {"[a\\-z]", "m", 0, 0},
    {"[a-]", "a", 0, 0},
    {"[a-]", "-", 0, 0},
    {"[a-z-9]", "a", 0, 0},
    {"[a-z-9]", "m", 0, 0},
    {"[a-z-9]", "z", 0, 0},
    {"[a-z-9]", "-", 0, 0},
    {"[a-z-9]", "9", 0, 0},
    {"[z-a]", "m", 0, 0},
    {"[z-a]", "a", 0, 0},
    {"[!z-a]", "m", 0, 1},
    {"[a-c]", "b", 0, 1},
    {"[a-c]", "d", 0, 0},
    {"[^a-c]", "d", 0, 1},
    {"[^a-c]", "b", 0, 0},
    {"[!a]", "a", 0, 0},
    // Ranges are raw bytes.
    {"[\x80-\xff]", "\xe9", 0, 1},
    {"[\x80-\xff]", "a", 0, 0},
    {"[!\x80-\xff]", "\xe9", 0, 0},
    // Unterminated sets never match, not even literally.
    {"[abc", "a", 0, 0},
    {"[abc", "[abc", 0, 0},
    {"x[a\\]", "xa", 0, 0},
    {"x[a\\", "xa", 0, 0},
    // Escapes.
    {"a\\", "a", 0, 0},
    {"a\\", "a\\", 0, 0},
    {"\\*", "*", 0, 1},
    {"\\*", "a", 0, 0},
    {"\\a", "a", 0, 1},
    {"\\?", "x", 0, 0},
    // Exhausted names.
    {"a?", "a", 0, 0},
    {"a[b]", "a", 0, 0},
    {"?", "\xff", 0, 1},
    {"??", "\xff", 0, 0},
    // Case folding with -C.
    {"README", "readme", 0, 0},
    {"README", "readme", 1, 1},
    {"readme", "README", 1, 1},
    {"[a-c]x", "BX", 1, 1},
    {"[a-c]x", "BX", 0, 0},
    {"[A-Z]", "q", 1, 1},
    {"[A-Z]", "q", 0, 0},
    {"[a-Z]", "q", 1, 0},
    {"[a-Z]", "Q", 1, 0},
    {"?", "\xe9", 1, 1},
    {"\xc9", "\xe9", 1, 0},
    {"*.TXT", "notes.txt", 1, 1},
};

TEST(MatchTest, EdgeCases)
{
    for (const MatchCase &c : kMatchCases)
        EXPECT_EQ(match(c.name, c.pattern, c.ignore_case), c.want)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\" ic " << c.ignore_case;
}

struct FromCase {
    const char *pattern;
    const char *name;
    int want;
};

TEST(MatchTest, WorkerReportsAbortWhenTheNameRunsOut)
{
    const FromCase cases[] = {
        {"a*b", "a", 2},    // star with the name already exhausted
        {"*x", "abc", 2},   // every position tried
        {"*b*c", "ab", 2},  // inner abort passes through the outer star
        {"a?c", "abd", 0},
        {"*c", "abc", 1},
    };
    for (const FromCase &c : cases)
        EXPECT_EQ(match_from(c.pattern, c.name, 0), c.want) << c.pattern << " / " << c.name;
    // match turns both failures into 0.
    EXPECT_EQ(match("a", "a*b", 0), 0);
    EXPECT_EQ(match("ac", "a?c", 0), 0);
}

TEST(MatchTest, ManyStarsAgainstALongNameFinishAtOnce)
{
    // Without the abort this search tries every split of the name among the
    // stars and would not finish.
    std::string pattern;
    for (int i = 0; i < 40; i++)
        pattern += "*a";
    pattern += "*b";
    std::string name(20000, 'a');
    EXPECT_EQ(match_from(pattern.c_str(), name.c_str(), 0), 2);
    EXPECT_EQ(match(name.c_str(), pattern.c_str(), 1), 0);
    name += 'b';
    EXPECT_EQ(match(name.c_str(), pattern.c_str(), 0), 1);
}

}  // namespace
