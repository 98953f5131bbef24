// While members are out, the signals that end a run wait for the moments
// when the driver's records are whole: a wait for a worker, a message
// shown, a member run here. The handler can then show what is finished.
#include <signal.h>

#include "extract/collection.h"

static sigset_t open_mask, closed_mask;
static int closed;

void prepare_signal_gate()
{
    sigprocmask(SIG_BLOCK, nullptr, &open_mask);
    closed_mask = open_mask;
    sigaddset(&closed_mask, SIGINT);
    sigaddset(&closed_mask, SIGTERM);
    sigaddset(&closed_mask, SIGHUP);
    sigaddset(&closed_mask, SIGQUIT);
}

void close_signals(int on)
{
    if (on != closed) {
        closed = on;
        sigprocmask(SIG_SETMASK, on ? &closed_mask : &open_mask, nullptr);
    }
}

int signals_closed()
{
    return closed;
}

const sigset_t *open_signals()
{
    return &open_mask;
}
