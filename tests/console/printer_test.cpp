// The message printer's stream and newline rules, and fnfilter.
#include <gtest/gtest.h>

#include <string.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "console/console.h"
#include "front/run_state.h"

namespace {

// Sends descriptors 1 and 2 into files for the length of a test.
class Captured {
public:
    // Flushing comes first, so that text still buffered from before goes to the real streams and
    // not into the files.
    Captured()
    {
        fflush(stdout);
        fflush(stderr);
        for (int fd = 1; fd <= 2; fd++) {
            saved_[fd] = dup(fd);
            FILE *f = tmpfile();
            files_[fd] = f;
            dup2(fileno(f), fd);
        }
    }
    // Must run before the next test, which would otherwise write into these files.
    ~Captured()
    {
        restore();
    }
    std::string out() { return read(1); }
    std::string err() { return read(2); }

private:
    void restore()
    {
        // Text still buffered belongs to the captured files, so it has to leave before the
        // descriptors are switched back.
        fflush(stdout);
        fflush(stderr);
        for (int fd = 1; fd <= 2; fd++) {
            if (saved_[fd] < 0)
                continue;
            dup2(saved_[fd], fd);
            close(saved_[fd]);
            // Marks the descriptor as restored, so that a second pass skips it.
            saved_[fd] = -1;
        }
    }
    std::string read(int fd)
    {
        fflush(stdout);
        fflush(stderr);
        std::string s;
        FILE *f = files_[fd];
        // The file and the redirected descriptor share one offset. Reading on to the end puts it
        // back where later output has to continue.
        rewind(f);
        // An int keeps the byte 0xFF apart from EOF.
        int c;
        while ((c = fgetc(f)) != EOF)
            s.push_back((char)c);
        return s;
    }
    // Indexed by descriptor number, so slot 0 is unused.
    int saved_[3] = {-1, -1, -1};
    FILE *files_[3] = {};
};

// Takes at most 256 bytes, the size of the buffer. strlen stops at a NUL, so a message holding one
// has to go to DvlMessagePrnt directly.
int print(const char *text, unsigned flags)
{
    static uint8_t buf[256];
    size_t n = strlen(text);
    memcpy(buf, text, n);
    return DvlMessagePrnt(&G, buf, (int)n, flags);
}

TEST(Printer, StreamsByFlagAndMode)
{
    globalsCtor();
    Captured c;
    print("to out\n", 0);
    print("to err\n", OUT_ERROR | OUT_TO_STDERR);
    // With this set, the same flags lead to standard output.
    G.opt_test = 1;
    print("test err\n", OUT_ERROR | OUT_TO_STDERR);
    EXPECT_EQ(c.out(), "to out\ntest err\n");
    EXPECT_EQ(c.err(), "to err\n");
}

TEST(Printer, NewlineBeforeAndAfter)
{
    globalsCtor();
    Captured c;
    print("    testing: a", 0);
    EXPECT_EQ(G.at_line_start, 0);
    print("x\n", OUT_NEWLINE_BEFORE);
    // The line before ended with a newline, so none is added here.
    print("y\n", OUT_NEWLINE_BEFORE);
    print("no end", OUT_NEWLINE_AFTER);
    // Nothing to end at a line start; after "mid" the same call does add a newline.
    print("", OUT_NEWLINE_AFTER);
    print("mid", 0);
    print("", OUT_NEWLINE_AFTER);
    print("", 0);
    EXPECT_EQ(G.at_line_start, 1);
    EXPECT_EQ(c.out(), "    testing: a\nx\ny\nno end\nmid\n");
}

TEST(Printer, NewlineBeforeGoesToTheMessagesStream)
{
    globalsCtor();
    Captured c;
    // Leaves standard output in the middle of a line. The newline this calls for is still written
    // to standard error, where the next message goes.
    print("progress", 0);
    print("error:  x\n", OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR);
    EXPECT_EQ(c.out(), "progress");
    EXPECT_EQ(c.err(), "\nerror:  x\n");
}

TEST(Printer, WritesAnyByte)
{
    globalsCtor();
    Captured c;
    uint8_t data[] = {'a', 0, 0xFF, '\n', 'b'};
    DvlMessagePrnt(&G, data, 5, 0);
    EXPECT_EQ(c.out(), std::string("a\0\xff\nb", 5));
    // Only the last byte counts: it is b, although a newline stands before it.
    EXPECT_EQ(G.at_line_start, 0);
}

TEST(Printer, FnfilterShowsControlBytesAsCarets)
{
    char out[64];
    // The letter is the byte plus 0x40: tab, 9, gives I (0x49). The literal is split after \x1b
    // because the c would be read as another hex digit.
    EXPECT_STREQ(fnfilter("a\tb\x1b" "c\x01\x1f", out), "a^Ib^[c^A^_");
    EXPECT_STREQ(fnfilter("\xe9\x7f" "ok", out), "\xe9^?ok");
    EXPECT_STREQ(fnfilter("", out), "");
}

// C1 controls are escaped where they stand as bytes of their own or as
// U+0080..U+009F in UTF-8; valid UTF-8 and other bytes pass, and the
// output stays within twice the name.
TEST(Printer, FnfilterEscapesC1ControlsOutsideUtf8Text)
{
    // The character after the tilde is the control less 0x40: 0x9b gives [ (0x5b). In UTF-8 the
    // lead byte 0xc2 vanishes with it.
    const struct {
        const char *name, *shown;
    } cases[] = {
        {"\x80\x9b\x9f", "~@~[~_"},
        {"\xc2\x80\xc2\x9b\xc2\x9f", "~@~[~_"},
        {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},              // U+00A0, U+00E9
        {"\xe2\x80\x9c\xf0\x9f\x98\x80", "\xe2\x80\x9c\xf0\x9f\x98\x80"},  // three and four bytes
        {"\xe2\x80", "\xe2~@"},                                  // cut sequence
        {"\xc0\x9b", "\xc0~["},                                  // overlong lead
        {"\xed\xa0\x80", "\xed\xa0~@"},                          // surrogate
        {"\xf4\x90\x80\x80", "\xf4~P~@~@"},                   // past U+10FFFF
        {"\xa0\xe9\xff", "\xa0\xe9\xff"},                          // Latin-1 stays
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_STREQ(fnfilter(c.name, out), c.shown) << c.shown;
        EXPECT_LE(strlen(out), 2 * strlen(c.name));
    }
}

}  // namespace
