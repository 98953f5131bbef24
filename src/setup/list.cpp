// --list: the members of a setup file, one line each, from the central
// directory alone: size, the stored date and time, name.
#include "archive/archive.h"
#include "console/console.h"
#include "setup/setup.h"

// Walks the central directory from where the input stands, printing a row for each entry as it is
// read and the totals at the end. A damaged entry stops the listing with STATUS_BADERR, with the
// rows before it already out.
static const char ListLine[] = "%12llu  %04u-%02u-%02u  %02u:%02u  %s\n";

int setup_list()
{
    Info(0, "        Size  Date        Time   Name\n");
    unsigned long long total = 0;
    uint64_t n = 0;
    for (; n < G.end_record.entries_total; n++) {
        central_entry *c = &G.cur_central;
        // Name, extra field and comment follow the header in this order, so even the unused
        // comment must be passed to reach the next signature.
        if (read_signature(G.central_sig) != SIG_MATCH || process_cdir_file_hdr() != STATUS_OK ||
            do_string(c->name_length, FIELD_NAME) > STATUS_WARN ||
            do_string(c->extra_length, FIELD_EXTRA) > STATUS_WARN ||
            do_string(c->comment_length, FIELD_SKIP) > STATUS_WARN || central_zip64()) {
            Info(OUT_ERROR | OUT_TO_STDERR, "error [%s]:  central directory damaged\n",
                 G.archive_path);
            return STATUS_BADERR;
        }
        // 0x5A21 gives 45, 1 and 1: 2025-01-01.
        unsigned d = c->mod_date, t = c->mod_time;
        Info(0, ListLine, (unsigned long long)c->uncompressed_size, 1980 + (d >> 9), (d >> 5) & 15,
             d & 31, t >> 11, (t >> 5) & 63, FnFilter(G.filename));
        total += c->uncompressed_size;
    }
    Info(0, "%12llu  %llu member%s\n", total, (unsigned long long)n, n == 1 ? "" : "s");
    return STATUS_OK;
}
