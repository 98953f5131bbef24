// The run of a setup file. Its long options come first; the words left
// are parsed as any file's. Listing, testing and output to standard
// output run as for any file; an extraction is preceded by the licence
// and the folder, runs in a child that then becomes the command, and is
// followed by the removal of a temporary folder.
#include "front/setup_main.h"
#include "console/console.h"
#include "front/options.h"
#include "front/process.h"
#include "front/run_state.h"
#include "setup/setup.h"

int setup_main(int argc, char **argv)
{
    int r = setup_options(&argc, &argv);
    if (r != STATUS_OK)
        return r;
    if (Setup.help) {
        banner(0);
        setup_help();
        return STATUS_OK;
    }
    if (Setup.check)
        G.opt_test = 1;
    if (Setup.list)
        G.opt_hide_comment = 1;
    r = dv_opts(&argc, &argv);
    if (argc < 0 || r != STATUS_OK)
        return r;
    split_patterns(argc, argv);

    if (Setup.list)
        return process_zipfiles_with(setup_list);
    if (G.opt_test || G.opt_to_stdout || G.opt_comment) {
        r = process_zipfiles();
        if (Setup.check && G.opt_quiet < 2)
            Info(0, "No errors detected in the setup record of %s.\n", G.archive_path);
        return r;
    }
    r = setup_licence();
    if (r == STATUS_OK)
        r = setup_folder();
    if (r == STATUS_OK)
        r = setup_supervise(process_zipfiles);
    setup_leave_folder();
    return r;
}
