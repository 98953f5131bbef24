// The block buffer's seeks, and the bounded reader of one member's
// compressed bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "archive/archive.h"

namespace {

// A file of n bytes whose byte i is i mod 251, opened as the archive.
class ArchiveFile : public testing::Test {
protected:
    void open_file(size_t n)
    {
        globalsCtor();
        FILE *f = tmpfile();
        for (size_t i = 0; i < n; i++)
            fputc((int)(i % 251), f);
        fflush(f);
        file_ = f;
        G.in_fd = dup(fileno(f));
        buf_.assign(INBUFSIZ + 4, 0);
        G.in_buf = buf_.data();
        G.in_hold = G.in_buf + INBUFSIZ;
        G.in_block_offset = -INBUFSIZ;  // readbuf's first refill makes it 0
    }
    void TearDown() override
    {
        if (file_) {
            close(G.in_fd);
            fclose(file_);
        }
    }
    // Every byte a reader of the member at pos, csize bytes long, gives;
    // asked again after its end, it gives nothing more.
    std::string read_member(int64_t pos, int64_t csize, bool share_block = false)
    {
        member_reader r;
        decode_input in;
        open_member_reader(&r, &in, pos, csize, share_block);
        std::string got;
        for (int b; (b = decode_byte(&in)) >= 0;)
            got += (char)b;
        EXPECT_EQ(decode_byte(&in), -1);
        EXPECT_EQ(in.fill(&in), 0u);
        close_member_reader(&r);
        return got;
    }
    static std::string file_bytes(int64_t pos, int64_t n)
    {
        std::string s;
        for (int64_t i = pos; i < pos + n; i++)
            s += (char)(i % 251);
        return s;
    }
    FILE *file_ = nullptr;
    std::vector<uint8_t> buf_;
};

// A skip past the end of a short last block, then a read that finds the
// end, then a seek back inside the block: only the bytes the file holds may
// be read there, not the skipped distance again.
TEST_F(ArchiveFile, SeekBackAfterSkippingPastTheEndReadsOnlyTheFile)
{
    open_file(200);
    uint8_t b[32];
    ASSERT_EQ(seek_archive(100), 0);
    ASSERT_EQ(readbuf(b, 4), 4u);
    ASSERT_EQ(seek_archive(250), 0);  // inside the block, past the data
    EXPECT_EQ(readbuf(b, 4), 0u);
    ASSERT_EQ(seek_archive(190), 0);
    EXPECT_EQ(G.in_count, 10);
    EXPECT_EQ(readbuf(b, 20), 10u);
    EXPECT_EQ(b[9], 199);
}

TEST_F(ArchiveFile, MemberReaderGivesExactlyTheMembersBytes)
{
    open_file(8 * INBUFSIZ + 300);
    struct {
        int64_t pos, csize;
    } cases[] = {
        {100, 0},           {INBUFSIZ - 10, 10}, {100, 20000}, {0, INBUFSIZ}, {7, 3 * INBUFSIZ / 2},
        {5 * INBUFSIZ, -5},  // a size past what a file may be is no size
    };
    for (const auto &c : cases) {
        for (bool buffered : {false, true})
            for (bool share : {false, true}) {
                SCOPED_TRACE("member at " + std::to_string(c.pos) + ", " + std::to_string(c.csize) +
                             " bytes" + (buffered ? ", its block loaded" : "") +
                             (share ? ", read through the block buffer" : ""));
                G.in_count = 0;
                if (buffered) {
                    ASSERT_EQ(seek_archive(c.pos), 0);
                }
                std::string got = read_member(c.pos, c.csize, share);
                EXPECT_TRUE(got == file_bytes(c.pos, c.csize > 0 ? c.csize : 0));
            }
    }
}

TEST_F(ArchiveFile, MemberReaderLeavesTheBlockBufferAlone)
{
    open_file(4 * INBUFSIZ);
    ASSERT_EQ(seek_archive(100), 0);
    uint8_t *ptr = G.in_ptr;
    int count = G.in_count;
    off_t at = lseek(G.in_fd, 0, SEEK_CUR);
    EXPECT_EQ(read_member(100, 20000).size(), 20000u);
    EXPECT_EQ(G.in_ptr, ptr);
    EXPECT_EQ(G.in_count, count);
    EXPECT_EQ(lseek(G.in_fd, 0, SEEK_CUR), at) << "members are read at their own offset";
    uint8_t b;
    ASSERT_EQ(readbuf(&b, 1), 1u);
    EXPECT_EQ(b, 100 % 251);
}

// Read through the block buffer, a member leaves its last block there:
// what follows the member is read from it without another read, and the
// descriptor's offset is never the reader's business.
TEST_F(ArchiveFile, MemberReadThroughTheBlockBufferLeavesItsLastBlock)
{
    open_file(6 * INBUFSIZ);
    ASSERT_EQ(seek_archive(100), 0);
    off_t at = lseek(G.in_fd, 0, SEEK_CUR);
    EXPECT_TRUE(read_member(100, 20000, true) == file_bytes(100, 20000));
    EXPECT_EQ(G.in_block_offset, (20100 / INBUFSIZ) * INBUFSIZ);
    EXPECT_EQ(lseek(G.in_fd, 0, SEEK_CUR), at);
    ASSERT_EQ(seek_archive(20100), 0);
    EXPECT_EQ(lseek(G.in_fd, 0, SEEK_CUR), at) << "the block was read again";
    // Past the block's end the next one is read, wherever the offset is.
    uint8_t b[INBUFSIZ];
    ASSERT_EQ(readbuf(b, sizeof b), sizeof b);
    EXPECT_TRUE(std::string((char *)b, sizeof b) == file_bytes(20100, INBUFSIZ));
}

TEST_F(ArchiveFile, EndOfFileInsideTheMember)
{
    open_file(300);
    EXPECT_TRUE(read_member(200, 1000) == file_bytes(200, 100));
    EXPECT_TRUE(read_member(200, 1000, true) == file_bytes(200, 100));
}

TEST_F(ArchiveFile, SeekReusesTheLoadedBlock)
{
    open_file(3 * INBUFSIZ);
    ASSERT_EQ(seek_archive(INBUFSIZ + 5), 0);
    off_t at = lseek(G.in_fd, 0, SEEK_CUR);
    ASSERT_EQ(seek_archive(INBUFSIZ + 4000), 0);
    EXPECT_EQ(lseek(G.in_fd, 0, SEEK_CUR), at);
    uint8_t b[3];
    ASSERT_EQ(readbuf(b, 3), 3u);
    EXPECT_EQ(b[0], (INBUFSIZ + 4000) % 251);
    EXPECT_EQ(seek_archive(10 * INBUFSIZ), STATUS_EOF);
}

TEST(Records, LittleEndianWords)
{
    const uint8_t w[] = {0x34, 0x12};
    const uint8_t l[] = {1, 2, 3, 4};
    EXPECT_EQ(makeword(w), 0x1234);
    EXPECT_EQ(makelong(l), 0x04030201u);
    const uint8_t high[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(makelong(high), 0xFFFFFFFFu);
}

}  // namespace
