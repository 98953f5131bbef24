// The split of the words after the options into pattern lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/options.h"
#include "front/run_state.h"

namespace {

// Checks how split_patterns divides words into include and exclude lists, with their counts and
// the all_members mark. list_of copies each list up to its null pointer, so both lists must end in
// one, even when empty.
std::vector<std::string> list_of(char **p)
{
    std::vector<std::string> v;
    for (; *p; p++)
        v.push_back(*p);
    return v;
}

// With nothing to include the list is "*" but its count stays 0, and all_members is set only if
// nothing is excluded either. Only an exact "-x" splits, and a second one is an ordinary exclude
// pattern.
TEST(Startup, SplitAtTheFirstDashX)
{
    struct {
        std::vector<std::string> words;
        std::vector<std::string> include;
        int include_count;
        std::vector<std::string> exclude;
        int exclude_count;
        int all_members;
    } cases[] = {
        {{}, {"*"}, 0, {}, 0, 1},
        {{"a", "b", "-x", "c", "d"}, {"a", "b"}, 2, {"c", "d"}, 2, 0},
        {{"-x", "c"}, {"*"}, 0, {"c"}, 1, 0},
        {{"a", "-x"}, {"a"}, 1, {}, 0, 0},
        {{"a", "-x", "b", "-x", "c"}, {"a"}, 1, {"b", "-x", "c"}, 3, 0},
        {{"a", "-xy", "-X"}, {"a", "-xy", "-X"}, 3, {}, 0, 0},
    };
    for (auto &c : cases) {
        globalsCtor();
        std::vector<std::string> storage = c.words;
        std::vector<char *> argv;
        for (auto &w : storage)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // The count leaves out the closing null, and no program name comes first.
        split_patterns((int)c.words.size(), argv.data());
        EXPECT_EQ(list_of(G.include_patterns), c.include);
        EXPECT_EQ(G.include_count, c.include_count);
        EXPECT_EQ(list_of(G.exclude_patterns), c.exclude);
        EXPECT_EQ(G.exclude_count, c.exclude_count);
        EXPECT_EQ(G.all_members, c.all_members);
    }
}

}  // namespace
