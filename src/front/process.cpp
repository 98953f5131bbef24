// One run over the program's own archive: the buffers and signatures, the
// archive from open to close, and the release of everything the run
// allocated.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "console/console.h"
#include "extract/extract.h"
#include "extract/methods.h"
#include "front/process.h"
#include "inflate/crc32.h"
#include "unix/unix.h"

// Everything after the open ends at the one close.
static int process_archive(int (*walk)())
{
    // These checks come before the open, so their returns have no descriptor to close.
    if (stat(G.archive_path, &G.stat_buf) != 0)
        return STATUS_NOARCHIVE;
    if (S_ISDIR(G.stat_buf.st_mode))
        return STATUS_IS_DIR;
    G.archive_size = G.stat_buf.st_size;
    if (open_input_file() != OPEN_OK)
        return STATUS_NOARCHIVE;
    G.in_block_offset = 0;
    G.in_ptr = G.in_buf;

    int status = STATUS_OK;
    if (!G.crc_table)
        G.crc_table = get_crc_table();
    // Without a table the archive is not searched, but the close below is still reached. The
    // walk's result can only worsen a status left by the search: a warning of 1 stays 1 when the
    // walk returns 0.
    if (!G.crc_table)
        status = STATUS_MEM;
    else if (find_central_directory(&status))
        raise_status(&status, walk());
    close(G.in_fd);
    return status;
}

// The pointers freed here are set to null, so a second call does not free them twice, and a later
// run fetches the CRC table again.
void free_G_buffers()
{
    release_methods();
    checkdir(nullptr, PATH_FINISH);
    if (G.crc_table) {
        free_crc_table();
        G.crc_table = nullptr;
    }
    free(G.out_buf);
    free(G.in_buf);
    G.out_buf = nullptr;
    G.in_buf = nullptr;
    free(G.extra_field);
    G.extra_field = nullptr;
}

int process_zipfiles()
{
    return process_zipfiles_with(extract_or_test_files);
}

int process_zipfiles_with(int (*walk)())
{
    G.in_buf = (uint8_t *)malloc(INBUFSIZ + 4);
    G.out_buf = (uint8_t *)malloc(WSIZE + 1);
    if (!G.in_buf || !G.out_buf) {
        Info(OUT_ERROR | OUT_TO_STDERR, "error:  can't allocate dorvel buffers\n");
        return STATUS_MEM;
    }
    // Points at the 4 spare bytes behind the block, offsets 8192 to 8195 of in_buf, so it has no
    // allocation of its own to free.
    G.in_hold = G.in_buf + INBUFSIZ;
    make_signatures();

    int r = process_archive(walk);
    int status = r;
    // Callers see STATUS_NOARCHIVE for a directory too, but without the message below.
    if (r == STATUS_IS_DIR) {
        status = STATUS_NOARCHIVE;
    } else if (r == STATUS_NOARCHIVE) {
        Info(OUT_TO_STDERR, "karvex:  can't find myself! [%s]\n", G.archive_path);
    }
    free_G_buffers();
    return status;
}
