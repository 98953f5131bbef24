// The method table: which methods it holds, what admission makes of a
// method it lacks, the stored copy, and the decoders' state kept from
// member to member and released at the end.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "extract/extract.h"
#include "extract/methods.h"
#include "extract/ring.h"
#include "inflate/counting_alloc.h"
#include "inflate/huft.h"
#include "support/capture.h"
#include "support/zip_writer.h"

namespace {

TEST(Methods, TheTableHoldsStoredDeflateLzmaAndZstandard)
{
    std::vector<unsigned> found;
    for (unsigned n = 0; n <= 0xFFFF; n++)
        if (const method_row *m = find_method(n)) {
            EXPECT_EQ(m->number, n);
            found.push_back(n);
        }
    EXPECT_EQ(found, (std::vector<unsigned>{0, 8, 14, 93}));
}

class Admission : public testing::Test {
protected:
    void SetUp() override
    {
        globalsCtor();
        G.msg_fn = kvt::capture;
        kvt::captured.clear();
        G.cur_member = &member_;
        strcpy(G.filename, "payload.bin");
        G.cur_central = central_entry{};
        G.cur_central.made_by_host = 3;
        G.cur_central.needed_version = 20;
    }
    member_info member_{};
};

TEST_F(Admission, AMethodMissingFromTheTableIsUnsupported)
{
    for (unsigned method : {1u, 9u, 12u, 95u, 98u, 99u}) {
        for (int quiet : {0, 1}) {
            SCOPED_TRACE("method " + std::to_string(method) + (quiet ? " quiet" : ""));
            kvt::captured.clear();
            G.opt_quiet = quiet;
            G.cur_central.method = (uint16_t)method;
            EXPECT_FALSE(admit_member());
            EXPECT_EQ(kvt::captured_messages(),
                      quiet ? ""
                            : "   skipping: payload.bin             unsupported compression "
                              "method " +
                                  std::to_string(method) + "\n");
        }
    }
    for (unsigned method : {0u, 8u, 14u, 93u}) {
        kvt::captured.clear();
        G.cur_central.method = (uint16_t)method;
        EXPECT_TRUE(admit_member()) << method;
        EXPECT_EQ(kvt::captured_messages(), "");
    }
}

// Version 6.3 is taken with LZMA and Zstandard alone; every other refusal
// reads as before, naming what the program does for any member.
TEST_F(Admission, VersionSixThreeIsTakenWithTheNewMethodsOnly)
{
    struct Case {
        unsigned method, version;
        bool zip64;
        const char *refusal;
    } cases[] = {
        {14, 63, false, nullptr},
        {93, 63, false, nullptr},
        {93, 46, false, nullptr},
        {14, 63, true, nullptr},
        {14, 64, false, "need PK compat. v6.4 (can do v2.0)"},
        {93, 64, true, "need PK compat. v6.4 (can do v4.5)"},
        {8, 63, false, "need PK compat. v6.3 (can do v2.0)"},
        {0, 63, true, "need PK compat. v6.3 (can do v4.5)"},
        {8, 21, false, "need PK compat. v2.1 (can do v2.0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method) + " version " +
                     std::to_string(c.version) + (c.zip64 ? " ZIP64" : ""));
        kvt::captured.clear();
        G.cur_central.method = (uint16_t)c.method;
        G.cur_central.needed_version = (uint8_t)c.version;
        G.cur_central.zip64_block = c.zip64;
        EXPECT_EQ(admit_member(), c.refusal == nullptr);
        EXPECT_EQ(kvt::captured_messages(),
                  c.refusal
                      ? std::string("   skipping: payload.bin             ") + c.refusal + "\n"
                      : "");
    }
}

// Each process may hold, per method, the most any member of it takes; the
// worker count falls so that the driver and its workers stay in budget.
TEST(Methods, MemoryIsTheSumOfEachMethodsLargestMember)
{
    method_memory mem = {};
    EXPECT_EQ(memory_per_process(&mem), 0u);
    count_member_memory(&mem, METHOD_DEFLATED, 10);
    count_member_memory(&mem, METHOD_DEFLATED, 1 << 30);
    EXPECT_EQ(memory_per_process(&mem), 32u << 10);
    count_member_memory(&mem, 12, 1 << 30);  // not in the table: takes nothing
    EXPECT_EQ(memory_per_process(&mem), 32u << 10);
    count_member_memory(&mem, METHOD_LZMA, 1 << 20);
    uint64_t small = memory_per_process(&mem) - (32u << 10);
    EXPECT_GT(small, 1u << 20);
    EXPECT_LT(small, 16u << 20);
    count_member_memory(&mem, METHOD_LZMA, 100);  // smaller: the largest stays
    EXPECT_EQ(memory_per_process(&mem), (32u << 10) + small);
    // No size takes more than the cap, whatever the member asks for.
    count_member_memory(&mem, METHOD_LZMA, UINT64_MAX);
    uint64_t lzma = memory_per_process(&mem) - (32u << 10);
    EXPECT_GE(lzma, find_method(METHOD_LZMA)->window_max);
    EXPECT_LT(lzma, find_method(METHOD_LZMA)->window_max + (16u << 20));
    count_member_memory(&mem, METHOD_ZSTD, uint64_t(5) << 30);
    uint64_t zstd = memory_per_process(&mem) - (32u << 10) - lzma;
    EXPECT_GE(zstd, find_method(METHOD_ZSTD)->window_max);
    EXPECT_LT(zstd, find_method(METHOD_ZSTD)->window_max + (16u << 20));
}

TEST(Methods, WorkersFallWhenWindowsAreLarge)
{
    const uint64_t MiB = 1 << 20;
    EXPECT_EQ(workers_for_memory(8, 0, 1024 * MiB), 8);
    EXPECT_EQ(workers_for_memory(8, 64 * MiB, 1024 * MiB), 8);   // 9 processes: 576 MiB
    EXPECT_EQ(workers_for_memory(8, 128 * MiB, 1024 * MiB), 7);  // 8 processes: 1 GiB
    EXPECT_EQ(workers_for_memory(8, 200 * MiB, 1024 * MiB), 4);
    EXPECT_EQ(workers_for_memory(8, 400 * MiB, 1024 * MiB), 0);  // one worker gains nothing
    EXPECT_EQ(workers_for_memory(8, 2048 * MiB, 1024 * MiB), 0);
    EXPECT_EQ(workers_for_memory(1, 1, 1024 * MiB), 0);
    EXPECT_EQ(workers_for_memory(0, 1, 1024 * MiB), 0);
    uint64_t budget = decoder_memory_budget();
    EXPECT_GT(budget, 0u);
    EXPECT_LE(budget, (uint64_t)DECODER_BUDGET_MAX);
}

// A sink that keeps at most room bytes, then stops the decoder.
struct Kept {
    std::string bytes;
    size_t room;
    std::vector<size_t> puts{};
};

int keep(decode_sink *sink, const uint8_t *p, size_t n)
{
    Kept *k = (Kept *)sink->target;
    k->puts.push_back(n);
    if (n > k->room - k->bytes.size()) {
        k->bytes.append((const char *)p, k->room - k->bytes.size());
        return 1;
    }
    k->bytes.append((const char *)p, n);
    return 0;
}

// The member in pieces of at most `piece` bytes.
struct Pieces {
    std::string data;
    size_t at;
    size_t piece;
};

size_t next_piece(decode_input *in)
{
    Pieces *p = (Pieces *)in->source;
    size_t n = std::min<size_t>(p->piece, p->data.size() - p->at);
    in->next = (const uint8_t *)p->data.data() + p->at;
    in->end = in->next + n;
    p->at += n;
    return n;
}

int decode(unsigned method, const std::string &member, Kept *out, size_t piece = 1000)
{
    Pieces src{member, 0, piece};
    decode_context ctx = {};
    ctx.in.fill = next_piece;
    ctx.in.source = &src;
    ctx.out.put = keep;
    ctx.out.target = out;
    return decode_with(find_method(method), &ctx);
}

TEST(Methods, StoredCopiesTheMemberAndStopsWhereTheSinkDoes)
{
    globalsCtor();
    std::string data = kvt::raw_deflate(std::string(5000, 'a'), 0) + std::string(3333, '\x7f');
    Kept all{"", SIZE_MAX};
    EXPECT_EQ(decode(METHOD_STORED, data, &all), DECODE_OK);
    EXPECT_TRUE(all.bytes == data);
    Kept some{"", 2500};
    EXPECT_EQ(decode(METHOD_STORED, data, &some), DECODE_SINK_FULL);
    EXPECT_TRUE(some.bytes == data.substr(0, 2500));
    Kept none{"", 0};
    EXPECT_EQ(decode(METHOD_STORED, "", &none), DECODE_OK);
    EXPECT_TRUE(none.puts.empty());
    // Whatever the reader's pieces, the sink gets chunks of WSIZE counted
    // from the member's start: what a write error leaves of the CRC
    // depends on the member alone.
    std::string big = kvt::raw_deflate(std::string(100000, 'b'), 0);
    big += big + big;
    for (size_t piece : {1000, 32768, 40000, 100000}) {
        Kept chunks{"", SIZE_MAX};
        EXPECT_EQ(decode(METHOD_STORED, big, &chunks, piece), DECODE_OK);
        EXPECT_TRUE(chunks.bytes == big);
        std::vector<size_t> want(big.size() / WSIZE, WSIZE);
        want.push_back(big.size() % WSIZE);
        EXPECT_EQ(chunks.puts, want) << "pieces of " << piece;
    }
    // After a write error the copy ends: nothing more is read or written.
    G.disk_full = DISK_FULL_GO_ON;
    Kept after{"", SIZE_MAX};
    EXPECT_EQ(decode(METHOD_STORED, data, &after), DECODE_OK);
    EXPECT_EQ(after.bytes, "");
    G.disk_full = DISK_OK;
}

TEST(Methods, DecoderStateStaysFromMemberToMemberUntilReleased)
{
    allocs = Allocs{};
    huft_set_allocator(counting_alloc, counting_free);
    // A fixed block: its tables are built at the first member only.
    std::string data = "member text member text member text";
    std::string member = kvt::raw_deflate(data, 6, 4);
    Kept first{"", SIZE_MAX}, second{"", SIZE_MAX};
    EXPECT_EQ(decode(METHOD_DEFLATED, member, &first), DECODE_OK);
    int calls = allocs.calls;
    EXPECT_GT(calls, 0);
    EXPECT_EQ(decode(METHOD_DEFLATED, member, &second), DECODE_OK);
    EXPECT_EQ(allocs.calls, calls);
    EXPECT_EQ(first.bytes, data);
    EXPECT_EQ(second.bytes, data);
    release_methods();
    EXPECT_TRUE(allocs.live.empty());
    release_methods();
    huft_set_allocator(nullptr, nullptr);
}

}  // namespace
