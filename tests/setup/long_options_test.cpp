// The long options of a setup file taken out of the command line: what is
// left for the options of any file, what goes to the command, and the
// words refused.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "front/run_state.h"
#include "setup/fresh_state.h"
#include "setup/setup.h"
#include "support/capture.h"

using namespace kvt;

namespace {

// Feeds made-up command lines to setup_options() and checks the words left in argv, the words kept
// for the command, and the settings in ::Setup and G. parse() resets those globals first, so what
// a test reads after it belongs to the latest command line alone. Refused lines are judged by
// their result and the captured message.
struct Parsed {
    int result;
    std::vector<std::string> left;  // the program's path included
    std::vector<std::string> user;
};

Parsed parse(std::vector<std::string> words)
{
    fresh_setup_state();
    // Static, because the tests read ::Setup.run_target after parse() returns and it may point
    // into these words. The next call replaces them.
    static std::vector<std::string> storage;
    storage = words;
    static std::vector<char *> argv;
    argv.clear();
    for (std::string &w : storage)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = int(words.size());
    char **av = argv.data();
    Parsed p;
    p.result = setup_options(&argc, &av);
    if (p.result != STATUS_OK)
        return p;
    for (int i = 0; i < argc; i++)
        p.left.push_back(av[i]);
    // The shortened argv must still end in a null pointer, as the one passed in did.
    EXPECT_EQ(av[argc], nullptr);
    for (int i = 0; i < ::Setup.user_count; i++)
        p.user.push_back(::Setup.user_words[i]);
    EXPECT_EQ(::Setup.user_words[::Setup.user_count], nullptr);
    return p;
}

using Words = std::vector<std::string>;

TEST(SetupOptions, LongOptionsComeOutAnywhereBeforeTheDashes)
{
    Parsed p = parse({"f", "-q", "--keep", "a*", "--noexec", "-x", "b", "--accept", "--list",
                      "--check", "--help"});
    ASSERT_EQ(p.result, STATUS_OK);
    EXPECT_EQ(p.left, (Words{"f", "-q", "a*", "-x", "b"}));
    EXPECT_EQ(p.user, Words{});
    // Six flags for the six long options given: the sum stands for each being 1.
    EXPECT_EQ(::Setup.keep + ::Setup.noexec + ::Setup.accept + ::Setup.list + ::Setup.check +
                  ::Setup.help,
              6);
    EXPECT_EQ(G.opt_quiet, 0);  // -q is for dv_opts

    // Only the first "--" ends the options. The second is a plain word for the command, and so is
    // the --keep after the first, which leaves ::Setup.keep at 0.
    p = parse({"f", "--quiet", "--target", "dir", "--", "--keep", "-t", "--", "x"});
    ASSERT_EQ(p.result, STATUS_OK);
    EXPECT_EQ(p.left, Words{"f"});
    EXPECT_EQ(p.user, (Words{"--keep", "-t", "--", "x"}));
    EXPECT_EQ(G.opt_quiet, 2);
    EXPECT_STREQ(::Setup.run_target, "dir");
    EXPECT_EQ(::Setup.keep, 0);

    // The value starts after the first '=', so a later one belongs to the folder's name.
    p = parse({"f", "--target=a=b", "--"});
    ASSERT_EQ(p.result, STATUS_OK);
    EXPECT_STREQ(::Setup.run_target, "a=b");
    EXPECT_EQ(p.user, Words{});

    // A lone dash and words with one dash are not long options.
    p = parse({"f", "-", "-target"});
    ASSERT_EQ(p.result, STATUS_OK);
    EXPECT_EQ(p.left, (Words{"f", "-", "-target"}));
    EXPECT_EQ(::Setup.run_target, nullptr);
}

TEST(SetupOptions, UnknownOrIncompleteIsABadCommandLine)
{
    struct Case {
        Words words;
        std::string message;
    } cases[] = {
        {{"f", "--frob"}, "error:  unknown option --frob (--help lists them)\n"},
        {{"f", "--targets", "x"}, "error:  unknown option --targets (--help lists them)\n"},
        {{"f", "--kee"}, "error:  unknown option --kee (--help lists them)\n"},
        {{"f", "--\x1b[m"}, "error:  unknown option --^[[m (--help lists them)\n"},
        {{"f", "--target"}, "error:  --target needs a folder\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[1]);
        EXPECT_EQ(parse(c.words).result, STATUS_PARAM);
        // Comparing the whole list also proves that there is just one message.
        EXPECT_EQ(captured, (std::vector<Message>{{OUT_ERROR | OUT_TO_STDERR, c.message}}));
    }
}

}  // namespace
