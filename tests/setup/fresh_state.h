// The state a setup test starts from: fresh globals whose messages are
// captured, and no setup record read yet.
#ifndef KARVEX_TESTS_SETUP_FRESH_STATE_H
#define KARVEX_TESTS_SETUP_FRESH_STATE_H

#include <stdlib.h>

#include "front/run_state.h"
#include "setup/setup.h"
#include "support/capture.h"

inline void fresh_setup_state()
{
    globalsCtor();
    G.msg_fn = kvt::capture;
    kvt::captured.clear();
    free(::Setup.body);
    free(::Setup.temp_path);
    ::Setup = {};
}

#endif
