// The output sink: CRC on the bytes as handed in, text conversion across
// chunk splits, and the write-error question.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extract/extract.h"
#include "inflate/crc32.h"
#include "support/capture.h"

namespace {

// Feeds hand-made chunks to flush and checks the captured text, the running CRC and the returned
// status. SetUp resets the globals and turns on output to stdout, so that what flush writes lands
// in kvt::captured; begin then opens a member and chunk hands flush its bytes. The write-error
// test leaves that route and gives flush a real stream that cannot be written.
class Sink : public testing::Test {
protected:
    void SetUp() override
    {
        globalsCtor();
        G.msg_fn = kvt::capture;
        G.crc_table = get_crc_table();
        out_.assign(WSIZE + 1, 0);
        G.out_buf = out_.data();
        G.cur_member = &member_;
        member_ = member_info{};
        G.opt_to_stdout = 1;
        kvt::captured.clear();
    }
    void begin(bool convert)
    {
        member_.convert_text = convert;
        G.crc_value = 0;
        // This alone marks a new member: begin leaves cr_pending as it was, so a held CR is
        // forgotten only if flush acts on first_chunk.
        G.first_chunk = 1;
        G.disk_full = 0;
    }
    void chunk(const std::string &s) { flush((const uint8_t *)s.data(), s.size()); }
    std::vector<uint8_t> out_;
    member_info member_{};
};

// A CR at the end of a chunk gives its newline at once, and an LF opening the next chunk is then
// dropped: "a\r" and "\nb" give "a\nb".
TEST_F(Sink, ConversionAcrossEverySplit)
{
    struct {
        std::vector<std::string> chunks;
        std::string expected;
    } cases[] = {
        {{"a\r", "\nb"}, "a\nb"},
        {{"a\r\n", "b"}, "a\nb"},
        {{"\r\r\n"}, "\n\n"},
        {{"x\x1a", "\x1a", "y"}, "xy"},
        {{"a\n", "\nb"}, "a\n\nb"},
        {{"a\r", "\r", "\n"}, "a\n\n"},
    };
    for (auto &c : cases) {
        kvt::captured.clear();
        begin(true);
        std::string whole;
        for (auto &s : c.chunks) {
            chunk(s);
            whole += s;
        }
        EXPECT_EQ(kvt::captured_text(), c.expected);
        // The CRC is that of the bytes before conversion.
        EXPECT_EQ(G.crc_value, crc32(0, (const uint8_t *)whole.data(), whole.size()));
    }
}

TEST_F(Sink, PendingCrDoesNotCrossMembers)
{
    begin(true);
    chunk("end\r");
    EXPECT_EQ(G.cr_pending, 1);
    begin(true);
    chunk("\nnext");
    EXPECT_EQ(kvt::captured_text(), "end\n\nnext");
}

TEST_F(Sink, UnconvertedBytesPassUnchanged)
{
    begin(false);
    // The explicit length keeps the bytes after the NUL; without it the string would end at four
    // bytes.
    std::string data("a\r\n\x1a\0z", 6);
    chunk(data);
    EXPECT_EQ(kvt::captured_text(), data);
}

TEST_F(Sink, TestModeOnlyCounts)
{
    G.opt_test = 1;
    begin(true);
    chunk("abc\r\n");
    EXPECT_EQ(kvt::captured_text(), "");
    EXPECT_EQ(G.crc_value, crc32(0, (const uint8_t *)"abc\r\n", 5));
}

// A write that fails asks the question; y goes on, anything else stops.
TEST_F(Sink, WriteErrorQuestion)
{
    for (const char *answer : {"y\n", "Y\n", "n\n", ""}) {
        G.opt_to_stdout = 0;
        begin(false);
        strcpy(G.filename, "dir/f\tile");
        // Cleared for each case, so that the empty input cannot be answered by the "n" left from
        // the case before.
        memset(G.answer_buf, 0, sizeof G.answer_buf);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        // Writing to a pipe with no reader would otherwise kill the process by signal instead of
        // returning an error.
        signal(SIGPIPE, SIG_IGN);
        G.out_file = fdopen(fds[1], "wb");
        FILE *in = tmpfile();
        fputs(answer, in);
        rewind(in);
        int saved = dup(0);
        dup2(fileno(in), 0);
        // The case with no input can leave end-of-file set on stdin, which would spoil later
        // reads.
        clearerr(stdin);
        kvt::captured.clear();
        EXPECT_EQ(flush((const uint8_t *)"data", 4), STATUS_DISK);
        dup2(saved, 0);
        close(saved);
        clearerr(stdin);
        fclose(in);
        EXPECT_EQ(kvt::captured_text(), "dir/f^Iile:  write error (disk full?).  Continue? (y/n/^C) ");
        // Only a small y counts: "Y" and end of input both give 2.
        EXPECT_EQ(G.disk_full, answer[0] == 'y' ? 1 : 2) << answer;
        EXPECT_EQ(flush((const uint8_t *)"more", 4), STATUS_DISK);
        fclose(G.out_file);
    }
}

}  // namespace
