// Where the members' data lie. Before the first member is processed the
// central directory is read once more for the local-header offset of every
// entry; sorted, they tell in O(log n) per member whether its local header
// and data hold the start of another entry, so the whole check costs
// O(n log n). Members that tile the archive never do; entries that share
// their bytes would let a small archive give output without end. Without
// memory for the list the archive is refused: unchecked, it could do that.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "extract/overlap.h"

static int compare_offsets(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a;
    int64_t y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

static int64_t input_position()
{
    return G.in_block_offset + (G.in_ptr - G.in_buf);
}

static int append(entry_starts *s, size_t *room, int64_t at)
{
    if (s->count == *room) {
        size_t more = *room ? 2 * *room : 256;
        int64_t *grown = (int64_t *)realloc(s->at, more * sizeof *grown);
        if (!grown)
            return 0;
        s->at = grown;
        *room = more;
    }
    s->at[s->count++] = at;
    return 1;
}

// Skips the entry's name, extra field and comment, and takes a saturated
// local offset from its ZIP64 block the way the driver will; false when the
// fields cannot be read.
static bool entry_offset(central_entry *c)
{
    if (c->local_offset != ZIP64_SATURATED32 || c->extra_length == 0)
        return do_string((unsigned)c->name_length + c->extra_length + c->comment_length,
                         FIELD_SKIP) == STATUS_OK;
    uint8_t *extra = (uint8_t *)malloc(c->extra_length);
    bool ok = extra != nullptr && do_string(c->name_length, FIELD_SKIP) == STATUS_OK &&
              readbuf(extra, c->extra_length) == c->extra_length &&
              do_string(c->comment_length, FIELD_SKIP) == STATUS_OK;
    if (ok) {
        // Only the offset is wanted; the sizes stay unsaturated so the
        // block's order still finds it.
        uint64_t usize = c->uncompressed_size, csize = c->compressed_size;
        ef_scan_for_zip64(extra, c->extra_length, &usize, &csize, &c->local_offset);
    }
    free(extra);
    return ok;
}

bool collect_entry_starts(entry_starts *s)
{
    memset(s, 0, sizeof *s);
    int64_t home = input_position();
    s->cd_start = s->cd_end = home;
    s->extra_bytes = G.extra_bytes;
    size_t room = 0;
    bool complete = true;
    // The entries the driver will read: up to the count, or the first that
    // cannot be read, where the driver stops too.
    for (uint64_t i = 0; i < G.end_record.entries_total; i++) {
        if (read_signature(G.central_sig) != SIG_MATCH || get_cdir_ent() != STATUS_OK)
            break;
        central_entry *c = &G.cur_central;
        if (!entry_offset(c))
            break;
        s->cd_end = input_position();
        count_member_memory(&s->memory, c->method, c->uncompressed_size);
        if (!append(s, &room, local_offset_of(c->local_offset))) {
            release_entry_starts(s);
            complete = false;
            break;
        }
    }
    if (s->count > 1)
        qsort(s->at, s->count, sizeof *s->at, compare_offsets);
    seek_archive(home);
    return complete;
}

void release_entry_starts(entry_starts *s)
{
    free(s->at);
    s->at = nullptr;
    s->count = 0;
}

// The index of the first offset not below v.
static size_t lower_bound(const entry_starts *s, int64_t v)
{
    size_t lo = 0, hi = s->count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (s->at[mid] < v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// A local header signature at the file offset, read aside from the block
// buffer, which stays as the driver has it.
static bool local_signature_at(int64_t offset)
{
    uint8_t sig[SIG_SIZE];
    return offset >= 0 && pread(G.in_fd, sig, sizeof sig, offset) == (ssize_t)sizeof sig &&
           memcmp(sig, G.local_sig, SIG_SIZE) == 0;
}

// An entry start names a member only where the driver can find its local
// header: at the offset with the compensation in force, or with the other
// one that its re-compensation may switch to.
static bool real_start(const entry_starts *s, int64_t at)
{
    return local_signature_at(at + G.extra_bytes) ||
           (s->extra_bytes != G.extra_bytes && local_signature_at(at + s->extra_bytes)) ||
           (G.extra_bytes != 0 && local_signature_at(at));
}

int span_conflict(const entry_starts *s, int64_t start, int64_t end)
{
    // The central directory in the same terms as the stored offsets.
    int64_t cd_start = s->cd_start - G.extra_bytes;
    int64_t cd_end = s->cd_end - G.extra_bytes;
    if (start < cd_end && end > cd_start)
        return SPAN_OVERLAPS_DIRECTORY;
    if (s->count == 0)
        return SPAN_CLEAR;
    size_t first = lower_bound(s, start);
    size_t after = first;
    while (after < s->count && s->at[after] == start && after - first < 2)
        after++;
    // Another entry naming this very header shares all of it.
    if (after - first > 1)
        return SPAN_OVERLAPS_MEMBER;
    // Starts inside the span are looked at only here, where one suspects a
    // conflict: one that names no header is no member.
    for (; after < s->count && s->at[after] < end; after++)
        if (real_start(s, s->at[after]))
            return SPAN_OVERLAPS_MEMBER;
    return SPAN_CLEAR;
}
