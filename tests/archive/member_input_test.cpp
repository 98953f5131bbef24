// The bound on one member's compressed bytes inside the block buffer.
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
    // Positions the input at pos with csize bytes of member data there.
    void member_at(int64_t pos, int64_t csize)
    {
        ASSERT_EQ(seek_archive(pos), 0);
        G.csize_left = csize;
        defer_leftover_input();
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

TEST_F(ArchiveFile, EmptyMemberWithBytesBehindIt)
{
    open_file(200);
    member_at(100, 0);
    EXPECT_EQ(G.in_count, 0);
    EXPECT_EQ(G.leftover_count, 100);
    EXPECT_EQ(next_byte(), -1);
    EXPECT_EQ(G.csize_left, -1);
    uint8_t *start = G.leftover_ptr;
    undefer_input();
    EXPECT_EQ(G.in_ptr, start + 1);
    EXPECT_EQ(G.in_count, 99);
}

TEST_F(ArchiveFile, MemberEndingAtTheBlockEndReadsNothingMore)
{
    open_file(3 * INBUFSIZ);
    member_at(INBUFSIZ - 10, 10);
    EXPECT_EQ(G.leftover_count, 0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(next_byte(), (int)((INBUFSIZ - 10 + i) % 251));
    off_t before = lseek(G.in_fd, 0, SEEK_CUR);
    EXPECT_EQ(next_byte(), -1);
    EXPECT_EQ(lseek(G.in_fd, 0, SEEK_CUR), before);
    EXPECT_EQ(G.csize_left, -1);
}

TEST_F(ArchiveFile, LongMemberAcrossRefillsIsTrimmedAtItsEnd)
{
    open_file(4 * INBUFSIZ);
    member_at(100, 20000);
    EXPECT_EQ(G.in_count, INBUFSIZ - 100);
    int64_t got = 0;
    for (int b; (b = next_byte()) != -1; got++)
        ASSERT_EQ(b, (int)((100 + got) % 251)) << got;
    EXPECT_EQ(got, 20000);
    // The third block held 3716 bytes of the member; the rest was set aside.
    EXPECT_EQ(G.leftover_count, INBUFSIZ - 3716);
    EXPECT_EQ(G.csize_left, -1);
    undefer_input();
    EXPECT_EQ(*G.in_ptr, (uint8_t)((100 + 20000 + 1) % 251));
    EXPECT_EQ(G.in_ptr + G.in_count, G.in_buf + INBUFSIZ);
}

TEST_F(ArchiveFile, UnreadMemberBytesAreGivenBack)
{
    open_file(INBUFSIZ);
    member_at(10, 50);
    next_byte();
    next_byte();
    undefer_input();
    EXPECT_EQ(*G.in_ptr, 12);
    EXPECT_EQ(G.in_ptr + G.in_count, G.in_buf + INBUFSIZ);
}

TEST_F(ArchiveFile, EndOfFileInsideTheMember)
{
    open_file(300);
    member_at(200, 1000);
    int got = 0;
    while (next_byte() != -1)
        got++;
    EXPECT_EQ(got, 100);
    EXPECT_GT(G.csize_left, 0);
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
