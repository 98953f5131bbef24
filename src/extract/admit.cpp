// Whether a selected member can be extracted at all.

#include "archive/zip_format.h"
#include "console/console.h"
#include "extract/extract.h"
#include "extract/methods.h"
#include "extract/parallel.h"
#include "unix/unix.h"

// Highest versions needed to extract that the program can do: 4.2 for VMS
// members, 4.5 for ZIP64 members, 2.0 for the others.
enum { VMS_MAX_VERSION = 42, MAX_VERSION = 20, ZIP64_MAX_VERSION = ZIP64_VERSION };

static const char VersionMsg[] = "   skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)\n";

static bool refuse_version(const char *scheme, unsigned can_do)
{
    unsigned v = G.cur_central.needed_version;
    if (!G.opt_quiet)
        Info(OUT_ERROR | OUT_TO_STDERR, VersionMsg, FnFilter(G.filename), scheme, v / 10, v % 10,
             can_do / 10, can_do % 10);
    return false;
}

bool admit_member()
{
    member_info *m = G.cur_member;
    m->encrypted = (G.cur_central.flags & FLAG_ENCRYPTED) != 0;
    m->text_file = (G.cur_central.internal_attr & IATTR_TEXT) != 0;
    m->crc = G.cur_central.crc;
    m->compressed_size = G.cur_central.compressed_size;
    m->uncompressed_size = G.cur_central.uncompressed_size;
    m->convert_text = G.opt_text_conv == 0 ? 0 : G.opt_text_conv == 1 ? m->text_file : 1;
    // Streamed members of some writers show ZIP64 only by their version:
    // the block stands in the local header alone.
    m->zip64 = G.zip64_end || G.cur_central.zip64_block ||
               ((G.cur_central.flags & FLAG_DATA_DESCRIPTOR) &&
                G.cur_central.needed_version == ZIP64_VERSION);
    unsigned max_version = m->zip64 ? ZIP64_MAX_VERSION : MAX_VERSION;
    // A method newer than these is taken up to the version it came with;
    // a refusal still tells what the program does for any member.
    const method_row *method = find_method(G.cur_central.method);
    bool method_version = method && G.cur_central.needed_version <= method->version;

    if (G.cur_central.needed_host == HOST_VMS) {
        if (G.cur_central.needed_version > VMS_MAX_VERSION)
            return refuse_version("VMS", VMS_MAX_VERSION);
        if (!G.opt_test && !G.opt_overwrite_all) {
            parallel_drain();
            Info(OUT_ERROR | OUT_PROMPT | OUT_TO_STDERR,
                 "\n%s:  stored in VMS format.  Extract anyway? (y/n) ", FnFilter(G.filename));
            read_answer();
            if (G.answer_buf[0] != 'y' && G.answer_buf[0] != 'Y')
                return false;
        }
    } else if (G.cur_central.needed_version > max_version && !method_version) {
        return refuse_version("PK", max_version);
    }

    if (!method) {
        if (!G.opt_quiet)
            Info(OUT_ERROR | OUT_TO_STDERR,
                 "   skipping: %-22s  unsupported compression method %d\n", FnFilter(G.filename),
                 G.cur_central.method);
        return false;
    }
    if (m->encrypted) {
        if (!G.opt_quiet)
            Info(OUT_ERROR | OUT_TO_STDERR, "   skipping: %-22s  encrypted (not supported)\n",
                 FnFilter(G.filename));
        return false;
    }
    mapattr();
    m->local_offset = local_offset_of(G.cur_central.local_offset);
    return true;
}
