// The shared ring of members out, and the records that members out and
// the driver fill meanwhile, shown later in member order.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "console/console.h"
#include "extract/parallel.h"
#include "extract/ring.h"
#include "unix/unix.h"

// Keeps what passes between the driver and its workers: slots in shared memory, and growing
// private records of entries. put_job fills a slot before it goes out and place_record finds room
// for the messages that come back. Messages held meanwhile are stored by record_msg and replayed
// by show; directories made ahead use the same entry format, with the member's sequence in flags.
static void put(bytes *b, const void *src, size_t n)
{
    // Callers get no result to test: the append succeeds or the process ends. With 250 bytes held
    // and 600 more, cap doubles from 256 to 1024.
    if (b->n + n > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->n + n)
            cap *= 2;
        uint8_t *p = (uint8_t *)realloc(b->p, cap);
        if (!p) {
            parallel_abandon(0);
            exit(STATUS_MEM);
        }
        b->p = p;
        b->cap = cap;
    }
    memcpy(b->p + b->n, src, n);
    b->n += n;
}

void put_entry(bytes *b, uint32_t flags, const void *p, uint32_t len)
{
    // len counts the closing NUL: 5 bytes of text give len 6, and show takes the one off again.
    entry e = {flags, len + 1};
    put(b, &e, sizeof e);
    put(b, p, len);
    put(b, "", 1);
}

void show(const uint8_t *p, size_t n)
{
    for (const uint8_t *end = p + n; p < end;) {
        entry e;
        // Copied out because an entry may stand at any address behind text of odd length.
        memcpy(&e, p, sizeof e);
        p += sizeof e;
        DvlMessagePrnt(&G, (uint8_t *)p, (int)e.len - 1, e.flags);
        p += e.len;
    }
}

bytes *record_to;

int record_msg(run_state *, uint8_t *text, int len, unsigned flags)
{
    put_entry(record_to, flags, text, (uint32_t)len);
    return MSG_OK;
}

void put_job(shared_slot *j, const member_job *job)
{
    // The copied struct still points at the caller's extra field, so the bytes move into shared
    // memory and the pointer is set anew below.
    j->job = *job;
    // The area has the same address in every process.
    uint8_t *extra = job->extra_len <= sizeof j->data ? j->data : j->spill->extra;
    if (job->extra_len)
        memcpy(extra, job->extra, job->extra_len);
    j->job.extra = job->extra_len ? extra : nullptr;
    j->record_spilled = 0;
    j->has_fd = job->out_fd >= 0;
    // A worker, or the driver running it again out of turn, has no block
    // buffer to spare.
    j->job.share_block = false;
    j->clean = 0;  // until a worker finishes it
}

uint8_t *place_record(shared_slot *j, size_t n)
{
    j->record_spilled = n > sizeof j->data - record_start(j);
    if (j->record_spilled && n > RECORD_MAX)
        return nullptr;
    return slot_record(j);
}

static size_t shared_size(unsigned n)
{
    return n * (sizeof(shared_slot) + sizeof(slot_spill));
}

bool make_ring(unsigned n, slot **ring, shared_slot **area)
{
    *ring = (slot *)calloc(n, sizeof(slot));
    // Must be mapped before the workers start, so that they inherit it at this address.
    void *shared =
        mmap(nullptr, shared_size(n), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (!*ring || shared == MAP_FAILED) {
        free(*ring);
        *ring = nullptr;
        return false;
    }
    *area = (shared_slot *)shared;
    slot_spill *spill = (slot_spill *)(*area + n);
#ifdef MADV_POPULATE_WRITE
    // The slots in one go rather than a fault each, where the kernel can.
    madvise(shared, n * sizeof(shared_slot), MADV_POPULATE_WRITE);
#endif
    // calloc's zeros suit the other fields, but 0 is a valid descriptor.
    for (unsigned i = 0; i < n; i++) {
        (*ring)[i].fd = -1;
        (*area)[i].spill = spill + i;
    }
    return true;
}

// The after buffer is kept for the slot's next member.
void release_slot(slot *s)
{
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    s->state = PENDING;
}

// n must be the count given to make_ring, as it sets the length unmapped.
void free_ring(slot *ring, shared_slot *area, unsigned n)
{
    for (unsigned i = 0; ring && i < n; i++) {
        release_slot(&ring[i]);
        free(ring[i].after.p);
    }
    free(ring);
    if (area)
        munmap(area, shared_size(n));
}

void forget_dirs_before(bytes *dirs, unsigned seq)
{
    size_t n = 0;
    while (n < dirs->n) {
        entry e;
        memcpy(&e, dirs->p + n, sizeof e);
        // The signed difference survives wrapping: sequence 2 counts as later than 0xFFFFFFFE.
        if ((int)(e.flags - seq) >= 0)
            break;
        n += sizeof e + e.len;
    }
    if (n) {
        memmove(dirs->p, dirs->p + n, dirs->n - n);
        dirs->n -= n;
    }
}

static void remove_dirs(const uint8_t *p, const uint8_t *end, unsigned last)
{
    if (p >= end)
        return;
    entry e;
    memcpy(&e, p, sizeof e);
    // Entries can only be walked forwards, so the recursion goes to the end first and removes on
    // the way back, newest first.
    remove_dirs(p + sizeof e + e.len, end, last);
    if ((int)(e.flags - last) > 0)
        walk_remove((const char *)p + sizeof e, AT_REMOVEDIR);
}

void remove_dirs_after(bytes *dirs, unsigned last)
{
    remove_dirs(dirs->p, dirs->p + dirs->n, last);
    dirs->n = 0;
}
