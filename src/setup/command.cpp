// The setup command: a child process extracts and, when that went well,
// becomes the command (its words from the record, then the user's words,
// never through a shell). This process only waits, passes the signals sent
// to it alone on to the child, and is left to tidy up afterwards.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/console.h"
#include "setup/setup.h"

static const int Forwarded[] = {SIGINT, SIGTERM, SIGHUP};

static volatile sig_atomic_t child_pid;

// A signal the terminal sent went to the child's process group as well;
// one sent to this process alone is passed on.
static void forward(int sig, siginfo_t *info, void *)
{
    if (info->si_code <= 0 && child_pid > 0)
        kill((pid_t)child_pid, sig);
}

// The child: the start-up's own signal handling, extraction, then the
// command in the extraction folder, which is the current one.
[[noreturn]] static void child(int (*extract)(), const struct sigaction *old, const sigset_t *mask)
{
    for (unsigned i = 0; i < sizeof Forwarded / sizeof Forwarded[0]; i++)
        sigaction(Forwarded[i], &old[i], nullptr);
    sigprocmask(SIG_SETMASK, mask, nullptr);
    int status = extract();
    if (status != STATUS_OK || Setup.noexec || !Setup.run)
        exit(status);

    int words = 0;
    for (const char *w = Setup.run; w < Setup.run + Setup.run_size; w += strlen(w) + 1)
        words++;
    char **argv = (char **)malloc((words + Setup.user_count + 1) * sizeof *argv);
    if (!argv)
        exit(STATUS_MEM);
    int n = 0;
    for (const char *w = Setup.run; n < words; w += strlen(w) + 1)
        argv[n++] = (char *)w;
    for (int i = 0; i <= Setup.user_count; i++)
        argv[n + i] = Setup.user_words[i];
    setenv("KARVEX_FILE", Setup.file, 1);
    setenv("KARVEX_DIR", Setup.dir_path, 1);
    fflush(nullptr);
    execvp(argv[0], argv);
    int err = errno;
    Info(OUT_ERROR | OUT_TO_STDERR, "error:  cannot run %s: %s\n", FnFilter(argv[0]),
         strerror(err));
    free(argv);
    // As a shell says it: not found, or found and not runnable.
    exit(err == ENOENT ? 127 : 126);
}

int setup_supervise(int (*extract)())
{
    enum { FORWARDED = sizeof Forwarded / sizeof Forwarded[0] };
    struct sigaction old[FORWARDED], act = {};
    act.sa_sigaction = forward;
    act.sa_flags = SA_SIGINFO;
    sigset_t block, mask;
    sigfillset(&block);
    // Nothing is passed on until the child's pid is known.
    sigprocmask(SIG_BLOCK, &block, &mask);
    for (unsigned i = 0; i < FORWARDED; i++)
        sigaction(Forwarded[i], &act, &old[i]);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        child(extract, old, &mask);
    int err = errno;
    child_pid = pid;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) {
        Info(OUT_ERROR | OUT_TO_STDERR, "error:  cannot start the setup: %s\n", strerror(err));
        return STATUS_MEM;
    }

    // Waited for without reaping, so that its pid cannot name another
    // process while a signal may still be passed on to it.
    siginfo_t info;
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
        ;
    sigprocmask(SIG_BLOCK, &block, nullptr);
    child_pid = 0;
    int st;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR)
        ;
    // The handlers stay: a signal from now on finds no child and is let
    // go, so the folder is still tidied up after it.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (r != pid)
        return STATUS_ERR;
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}
