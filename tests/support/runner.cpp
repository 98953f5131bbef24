/*
 * Starts the stub or another program as a child process, feeds it input, collects what it prints
 * and turns its end into a RunResult. Child::start() forks with pipes or a terminal; output is
 * then read inside pump(), which the waiting methods and finish() call over and over until
 * finish() reaps the child. A descriptor member is -1 once closed, and the loops use that to see
 * the end of a stream. Sandbox gives runs a temporary directory, and list_tree() with
 * format_tree() turns what a run left there into comparable text.
 */
#include "support/runner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "support/zip_writer.h"

namespace kvt {

const char kOptionsLine[] = "Valid options are -tfupcz; modifiers are -abjnoqCLMVX.\n";

static int64_t now_ms()
{
    // The monotonic clock keeps deadlines right when the system time is changed.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

// KARVEX_TEST_STUB in the environment names another stub to test (a
// sanitizer or cross build); otherwise the one built beside the tests.
const char *stub_path()
{
    // Read once, at the first call; later changes to the environment have no effect. An empty
    // variable counts as unset.
    static const char *path = [] {
        const char *env = getenv("KARVEX_TEST_STUB");
        return env && *env ? env : KARVEX_STUB;
    }();
    return path;
}

// KARVEX_TEST_EMULATOR names a program, with words of its own, that runs
// the stub and self-extracting files for it (qemu-aarch64-static, or
// "qemu-x86_64-static -cpu Nehalem"); it is given -0 ARGV0 before the
// program, as qemu-user takes the first word.
const std::vector<std::string> &emulator_words()
{
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        const char *env = getenv("KARVEX_TEST_EMULATOR");
        std::string all = env ? env : "";
        size_t at = 0;
        // Splits at runs of blanks and tabs; quotes have no special meaning, so a word cannot
        // contain a blank. An unset or blank variable gives an empty list, which start() takes as
        // no emulator.
        while ((at = all.find_first_not_of(" \t", at)) != std::string::npos) {
            size_t end = all.find_first_of(" \t", at);
            w.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
        return w;
    }();
    return words;
}

const std::string &stub_bytes()
{
    static const std::string bytes = read_file(stub_path());
    return bytes;
}

// Returns an empty string when nothing is wrong, otherwise one phrase for each finding. The status
// is judged only when the program ended by itself, because reap() sets it to -1 after a signal.
std::string run_trouble(const RunResult &r)
{
    static const int documented[] = {0, 1, 2, 3, 4, 6, 11, 50, 51, 81};
    std::string trouble;
    if (r.timed_out)
        trouble += "did not end within its time; ";
    if (r.signal)
        trouble += "ended by signal " + std::to_string(r.signal) + "; ";
    if (!r.timed_out && !r.signal &&
        std::find(std::begin(documented), std::end(documented), r.status) == std::end(documented))
        trouble += "undocumented status; ";
    // These marks can be printed by a run whose exit status looks ordinary, so both outputs are
    // searched for them.
    for (const char *mark : {"probably corrupt", "Sanitizer", "runtime error:"})
        if (r.out.find(mark) != std::string::npos || r.err.find(mark) != std::string::npos)
            trouble += std::string("printed \"") + mark + "\"; ";
    return trouble;
}

// Runs the stub on a damaged archive, either testing it or extracting it, and gathers whatever
// should not happen with any damage. For an extraction the box must hold nothing else, since
// anything found outside the work directory is reported.
SweepRun run_damaged(Sandbox &box, const std::string &archive, bool extract)
{
    box.write_sfx("self", archive);
    Command cmd = box.stub_command("self", {"-t"});
    if (extract) {
        box.mkdir("work");
        // The run is made one level down, so the archive is named through the parent directory;
        // stub_command() had set the sandbox itself as the working directory.
        cmd = box.stub_command("../self");
        cmd.cwd = box.path("work");
    }
    cmd.timeout_ms = 10000;
    SweepRun s;
    s.result = run(cmd);
    s.trouble = run_trouble(s.result);
    if (extract) {
        std::vector<TreeEntry> outside;
        // Comparing with the slash included keeps a neighbour such as "workshop" on the outside
        // list.
        for (const TreeEntry &e : list_tree(box.dir()))
            if (e.path != "work" && e.path.compare(0, 5, "work/") != 0)
                outside.push_back(e);
        // Exactly one entry may remain, the self-extracting file, and its checksum must show that
        // the run did not change it.
        if (outside.size() != 1 || outside[0].path != "self" || outside[0].type != 'f' ||
            outside[0].hash != crc_of(stub_bytes() + archive))
            s.trouble += "outside the extraction directory:\n" + format_tree(outside) + "; ";
        // The next extraction in the same box makes this directory again, and mkdir throws if it
        // exists.
        remove_tree(box.path("work"));
    }
    return s;
}

std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + path);
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            fail("read " + path);
        }
        if (n == 0)
            break;
        s.append(buf, size_t(n));
    }
    close(fd);
    return s;
}

void write_file(const std::string &path, const std::string &bytes, unsigned mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        fail("create " + path);
    size_t done = 0;
    // write() may take only part of the bytes, so it goes on from where the last call stopped.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            fail("write " + path);
        }
        done += size_t(n);
    }
    close(fd);
    // The mode given to open() is cut by the umask and ignored for a file that already exists.
    chmod(path.c_str(), mode);
}

// Makes a file of the given size that begins with the stub, holds the pieces at their offsets and
// is otherwise holes. Returns whether it takes less than 64 MiB on disk; false means the file
// system has filled the holes, or the pieces are that large themselves.
bool write_sparse(const std::string &path, int64_t size,
                  const std::vector<std::pair<int64_t, std::string>> &pieces)
{
    write_file(path, stub_bytes(), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + path);
    if (ftruncate(fd, size) != 0)
        fail("truncate " + path);
    for (const auto &[at, bytes] : pieces)
        if (pwrite(fd, bytes.data(), bytes.size(), at) != ssize_t(bytes.size()))
            fail("write " + path);
    close(fd);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size != size)
        fail("size of " + path);
    // st_blocks counts units of 512 bytes, so the limit is 131072 blocks.
    return int64_t(st.st_blocks) * 512 < (int64_t(64) << 20);
}

static const passwd *nobody()
{
    // Null where the system has no such user; the two functions below then fall back to 65534.
    static const passwd *pw = getpwnam("nobody");
    return pw;
}

uid_t unprivileged_uid()
{
    return nobody() ? nobody()->pw_uid : 65534;
}

gid_t unprivileged_gid()
{
    return nobody() ? nobody()->pw_gid : 65534;
}

std::string describe(const RunResult &r)
{
    std::string s = "status " + std::to_string(r.status);
    if (r.signal)
        s += ", signal " + std::to_string(r.signal);
    if (r.timed_out)
        s += ", TIMED OUT";
    s += "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
    if (!r.tty.empty())
        s += "\n--- terminal ---\n" + r.tty;
    return s;
}

Child::Child(const Command &cmd)
{
    start(cmd, nullptr);
}

Child::Child(const Command &cmd, const PtyOptions &pty)
{
    start(cmd, &pty);
}

Child::~Child()
{
    // A child that is still running is killed and waited for, so that a test that ends early
    // leaves neither a process nor a zombie behind.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    for (int fd : {in_fd_, out_fd_, err_fd_, tty_fd_})
        if (fd >= 0)
            close(fd);
}

static void make_pipe(int fds[2])
{
    // Close-on-exec leaves the new program only the ends copied by dup2(), as the copies do not
    // carry the flag. Otherwise the child would hold the writing end of its own input and never
    // see end of file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe2");
}

// Whether the file begins with the stub: the stub itself, or a
// self-extracting file made of it.
static bool starts_with_stub(const std::string &path)
{
    const std::string &stub = stub_bytes();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string head(stub.size(), '\0');
    ssize_t n = pread(fd, head.data(), head.size(), 0);
    close(fd);
    return n == ssize_t(stub.size()) && head == stub;
}

// A name without '/' is looked up in the PATH that the child gets, as a
// shell would; the child still sees the bare name as its first word.
static std::string resolve(const std::string &exe, const std::vector<std::string> &env)
{
    if (exe.find('/') != std::string::npos)
        return exe;
    // If env has several PATH entries, the last one counts; with none, path stays empty and the
    // loop below tries the current directory once.
    std::string path;
    for (const std::string &e : env)
        if (e.rfind("PATH=", 0) == 0)
            path = e.substr(5);
    size_t start = 0;
    // The test is <= so that an empty last entry is looked at too. An empty entry means the
    // current directory: "/bin:" tries /bin and then ".".
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string cand = (dir.empty() ? "." : dir) + "/" + exe;
        if (access(cand.c_str(), X_OK) == 0)
            return cand;
        start = end + 1;
    }
    return exe;
}

// Works out the program, words, environment and user before the fork, so that the child's branch
// allocates no memory: a lock held by another thread at the fork would stay locked in the child
// for good.
void Child::start(const Command &run, const PtyOptions *pty)
{
    // A child that exits without reading its input must not take the test
    // process down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Started without standard input (as CI may be), a pipe made here could
    // get descriptor 0, 1 or 2 and be overwritten in the child: fill them.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1)
            open("/dev/null", O_RDWR);

    const std::string exe = resolve(run.exe.empty() ? std::string(stub_path()) : run.exe, run.env);
    // The first word is argv0 if given, else exe as the caller wrote it, else the stub's path.
    // With exe "sh" the program may be /bin/sh while the child still sees "sh".
    const std::string arg0 = run.argv0.empty() ? run.exe.empty() ? exe : run.exe : run.argv0;
    std::vector<std::string> words;
    std::string program = exe;
    const std::vector<std::string> &emulator = emulator_words();
    // Other programs, such as a shell, run without the emulator. A relative path is checked from
    // run.cwd, because the child changes to that directory before it starts the program.
    if (!emulator.empty() &&
        (run.exe.empty() ||
         starts_with_stub(exe[0] == '/' || run.cwd.empty() ? exe : run.cwd + "/" + exe))) {
        program = resolve(emulator[0], run.env);
        words = emulator;
        words.insert(words.end(), {"-0", arg0, exe});
    } else {
        words.push_back(arg0);
    }
    words.insert(words.end(), run.args.begin(), run.args.end());
    // These pointers lead into the strings of words, so words must not change from here on.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = run.env;
    std::vector<char *> envp;
    for (std::string &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Only root can change users; otherwise the child runs as the current user.
    const bool drop = run.unprivileged && geteuid() == 0;
    const uid_t uid = unprivileged_uid();
    const gid_t gid = unprivileged_gid();
    keep_input_open_ = run.keep_input_open;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // With a terminal, standard input is the terminal, and each output goes there or to a pipe of
    // its own, as the options say.
    const bool out_pipe = !pty || !pty->stdout_on_tty;
    const bool err_pipe = !pty || !pty->stderr_on_tty;
    if (!pty)
        make_pipe(in);
    if (out_pipe)
        make_pipe(out);
    if (err_pipe)
        make_pipe(err);

    // forkpty() makes the terminal the child's descriptors 0, 1 and 2; the dup2() calls below then
    // replace those that have a pipe.
    if (pty) {
        winsize ws{};
        ws.ws_row = pty->rows;
        ws.ws_col = pty->cols;
        pid_ = forkpty(&tty_fd_, nullptr, nullptr, &ws);
    } else {
        pid_ = fork();
    }
    if (pid_ < 0)
        fail("fork");

    if (pid_ == 0) {
        // Done in the child before the program starts, so that its first line is already covered.
        // ONLCR would turn each "\n" into "\r\n".
        if (pty && !pty->translate_newlines) {
            termios t;
            if (tcgetattr(0, &t) == 0) {
                t.c_oflag &= ~tcflag_t(ONLCR);
                tcsetattr(0, TCSANOW, &t);
            }
        }
        if (in[0] >= 0)
            dup2(in[0], 0);
        if (out[1] >= 0)
            dup2(out[1], 1);
        if (err[1] >= 0)
            dup2(err[1], 2);
        // Ignored signals and the signal mask survive execve(), so SIGPIPE, ignored above, and
        // whatever the test process inherited are reset here.
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGBUS, SIGSEGV, SIGCHLD})
            signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A fixed umask keeps the modes of created files the same on every machine.
        umask(022);
        if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0)
            _exit(126);
        // The user goes last: after setuid() the process may no longer change its groups. Status
        // 126 stands for a failed preparation, 127 for a program that could not be started.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    // While the parent held a writing end too, reading the outputs would never reach end of file.
    for (int fd : {in[0], out[1], err[1]})
        if (fd >= 0)
            close(fd);
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    // A child that does not read must not block the test in write(), as the child may itself be
    // waiting for its output to be read.
    if (in_fd_ >= 0)
        fcntl(in_fd_, F_SETFL, fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
    if (pty)
        send(run.input);
    else
        pending_input_ = run.input;
    pump(0);
}

std::string *Child::buffer(Stream s)
{
    switch (s) {
    case Stream::out:
        return &result_.out;
    case Stream::err:
        return &result_.err;
    default:
        return &result_.tty;
    }
}

// Waits for at most timeout_ms until something is ready, then does one read or write on each ready
// descriptor. It returns early when nothing is open to wait for, so callers loop around it with a
// deadline of their own.
void Child::pump(int timeout_ms)
{
    // Closing gives the child its end of file, so it has to wait until the queued input is written
    // and the caller no longer wants the input open.
    if (in_fd_ >= 0 && pending_input_.empty() && !keep_input_open_) {
        close(in_fd_);
        in_fd_ = -1;
    }
    pollfd fds[4];
    int n = 0;
    // Points at the member that holds the descriptor, so that closing it below also marks the
    // member as closed. A null dest marks the entry for input.
    int *owner[4];
    std::string *dest[4];
    struct {
        int *fd;
        std::string *buf;
    } outs[] = {{&out_fd_, &result_.out}, {&err_fd_, &result_.err}, {&tty_fd_, &result_.tty}};
    for (auto &o : outs) {
        if (*o.fd < 0)
            continue;
        fds[n] = {*o.fd, POLLIN, 0};
        owner[n] = o.fd;
        dest[n] = o.buf;
        n++;
    }
    if (in_fd_ >= 0 && !pending_input_.empty()) {
        fds[n] = {in_fd_, POLLOUT, 0};
        owner[n] = &in_fd_;
        dest[n] = nullptr;
        n++;
    }
    if (n == 0)
        return;
    if (poll(fds, nfds_t(n), timeout_ms) <= 0)
        return;
    for (int i = 0; i < n; i++) {
        // A hang-up or error is reported here even though only reading was asked for; the read
        // below then finds the end of the stream.
        if (!fds[i].revents)
            continue;
        if (!dest[i]) {
            ssize_t w = write(in_fd_, pending_input_.data(), pending_input_.size());
            if (w > 0) {
                pending_input_.erase(0, size_t(w));
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                pending_input_.clear();  // the child closed its input
                close(in_fd_);
                in_fd_ = -1;
            }
            continue;
        }
        char buf[65536];
        ssize_t r = read(*owner[i], buf, sizeof buf);
        if (r > 0) {
            dest[i]->append(buf, size_t(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            // End of file; a terminal whose other side is closed says EIO.
            termios t;
            // The settings can only be asked for while the terminal is open, so they are kept just
            // before it is closed.
            if (owner[i] == &tty_fd_ && tcgetattr(tty_fd_, &t) == 0)
                result_.tty_lflag = unsigned(t.c_lflag);
            close(*owner[i]);
            *owner[i] = -1;
        }
    }
}

// Collects the exit status once and returns whether the child has ended. Without block it returns
// false at once for a child that is still running.
bool Child::reap(bool block)
{
    // The status can be fetched from the system only once; after that the process number may
    // belong to another process.
    if (exited_)
        return true;
    int st = 0;
    pid_t r;
    do
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != pid_)
        return false;
    exited_ = true;
    if (WIFEXITED(st)) {
        result_.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        result_.status = -1;
        result_.signal = WTERMSIG(st);
    }
    return true;
}

// Reads until text appears in the stream after the previous match. The cursor is kept per stream,
// so waiting twice for the same prompt needs two prompts. On failure the cursor stays where it
// was.
bool Child::wait_for(Stream s, const std::string &text, int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    std::string *buf = buffer(s);
    size_t &cursor = cursor_[int(s)];
    int *fd = s == Stream::out ? &out_fd_ : s == Stream::err ? &err_fd_ : &tty_fd_;
    for (;;) {
        // Searching comes before the check for a closed stream, so text that arrived just before
        // the end is still found.
        size_t at = buf->find(text, cursor);
        if (at != std::string::npos) {
            cursor = at + text.size();
            return true;
        }
        int64_t left = deadline - now_ms();
        if (*fd < 0 || left <= 0)
            return false;
        pump(int(std::min<int64_t>(left, 100)));
    }
}

// Returns true once line mode is off on the terminal, which a program does to read single keys. It
// goes on pumping meanwhile, so that the child does not get stuck on unread output.
bool Child::wait_for_key_read(int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    while (tty_fd_ >= 0 && now_ms() < deadline) {
        // The master side reports the terminal's settings on Linux.
        termios t;
        if (tcgetattr(tty_fd_, &t) == 0 && !(t.c_lflag & ICANON))
            return true;
        pump(5);
    }
    return false;
}

// The state letter of /proc/<pid>/stat, which follows the parenthesised
// command name.
static char process_state(pid_t pid)
{
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception &) {
        return '?';
    }
    // The name may itself contain parentheses, so the last one is taken: in "12 (a) b) S 1" the
    // letter two places after it is S.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

bool Child::wait_until_blocked(int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    while (!exited_ && now_ms() < deadline) {
        // S is an interruptible sleep; it does not tell what the child is waiting for.
        if (process_state(pid_) == 'S')
            return true;
        pump(1);
    }
    return false;
}

void Child::send(const std::string &bytes)
{
    // Terminal input is written at once and in full, while pipe input is queued for pump(). A
    // write error ends it quietly, since the child may be gone.
    if (tty_fd_ >= 0) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = write(tty_fd_, bytes.data() + done, bytes.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                break;
            done += size_t(w);
        }
        return;
    }
    if (in_fd_ < 0)
        return;
    pending_input_ += bytes;
    pump(0);
}

void Child::close_input()
{
    // If input is still queued, the pipe is closed by a later pump(), after the rest is written.
    // With a terminal there is no pipe to close.
    keep_input_open_ = false;
    pump(0);
}

void Child::kill(int sig)
{
    if (pid_ > 0 && !exited_)
        ::kill(pid_, sig);
}

// Lets the input end, reads the outputs until they are closed, then fetches the status. Past the
// deadline the child is killed and the result carries what was read so far, with timed_out set.
RunResult Child::finish(int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    keep_input_open_ = false;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        // The status is fetched only after the outputs have ended, so no output is lost. A child
        // may close them and still run, hence the short sleeps.
        if (out_fd_ < 0 && err_fd_ < 0 && tty_fd_ < 0) {
            if (reap(false))
                return result_;
            usleep(1000);
            continue;
        }
        pump(int(std::min<int64_t>(left, 100)));
    }
    result_.timed_out = true;
    ::kill(pid_, SIGKILL);
    reap(true);
    // Picks up what was still in the pipes. The number of rounds is limited because a process
    // started by the child may keep them open.
    for (int i = 0; i < 10 && (out_fd_ >= 0 || err_fd_ >= 0 || tty_fd_ >= 0); i++)
        pump(10);
    return result_;
}

RunResult run(const Command &r)
{
    Child c(r);
    return c.finish(r.timeout_ms);
}

const std::string &banner()
{
    static const std::string line = [] {
        Command r;
        r.args = {"-h"};
        RunResult res = run(r);
        // The line keeps its newline, so it can be joined directly with other expected output.
        size_t nl = res.out.find('\n');
        return nl == std::string::npos ? res.out : res.out.substr(0, nl + 1);
    }();
    return line;
}

Sandbox::Sandbox()
{
    const char *tmp = getenv("TMPDIR");
    // mkdtemp() replaces the six X in place, so templ holds the real name afterwards.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/karvex-e2e-XXXXXX";
    if (!mkdtemp(templ.data()))
        fail("mkdtemp");
    dir_ = templ;
}

Sandbox::~Sandbox()
{
    remove_tree(dir_);
}

std::string Sandbox::path(const std::string &rel) const
{
    return dir_ + "/" + rel;
}

std::string Sandbox::write(const std::string &rel, const std::string &bytes, unsigned mode)
{
    std::string p = path(rel);
    write_file(p, bytes, mode);
    return p;
}

std::string Sandbox::write_sfx(const std::string &rel, const std::string &archive)
{
    return write(rel, stub_bytes() + archive, 0755);
}

void Sandbox::mkdir(const std::string &rel, unsigned mode)
{
    if (::mkdir(path(rel).c_str(), mode) != 0)
        fail("mkdir " + rel);
}

std::string Sandbox::read(const std::string &rel) const
{
    return read_file(path(rel));
}

bool Sandbox::exists(const std::string &rel) const
{
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
}

// Leaves exe empty, so start() runs the stub itself, and names the archive through the first word,
// relative to the sandbox as working directory.
Command Sandbox::stub_command(const std::string &archive_rel, const std::vector<std::string> &args,
                              const std::string &input) const
{
    Command r;
    r.argv0 = archive_rel;
    r.args = args;
    r.input = input;
    r.cwd = dir_;
    return r;
}

RunResult Sandbox::run(const std::string &archive_rel, const std::vector<std::string> &args,
                       const std::string &input) const
{
    return kvt::run(stub_command(archive_rel, args, input));
}

void remove_tree(const std::string &path)
{
    struct stat st;
    // lstat makes a link to a directory be removed as a link; following it would delete files
    // outside the tree.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // A run may leave directories without read or write permission, which could not be listed
        // or emptied.
        chmod(path.c_str(), 0700);
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The CRC-32 of a file's content, read a block at a time: trees may hold
// files of several gigabytes.
static uint32_t crc_of_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string block(1 << 20, '\0');
    uLong crc = crc32(0, nullptr, 0);
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0)
        crc = crc32(crc, reinterpret_cast<const Bytef *>(block.data()), uInt(n));
    close(fd);
    return uint32_t(crc);
}

// Appends a directory's entries to out, each directory followed by its own content. Since names
// are sorted per directory, "a/x" comes before "a.b", unlike in a plain sort of whole paths.
static void walk(const std::string &root, const std::string &rel, std::vector<TreeEntry> &out)
{
    DIR *d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
    if (!d)
        return;
    // The names are collected and the directory closed before going deeper, so that deep trees do
    // not use up descriptors. Sorting them makes the list independent of the file system's order.
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        TreeEntry t;
        t.path = rel.empty() ? n : rel + "/" + n;
        const std::string full = root + "/" + t.path;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        t.mode = st.st_mode & 07777;
        t.mtime = st.st_mtime;
        if (S_ISREG(st.st_mode)) {
            t.type = 'f';
            t.size = st.st_size;
            t.hash = crc_of_file(full);
        } else if (S_ISDIR(st.st_mode)) {
            t.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            t.type = 'l';
            char buf[4096];
            ssize_t k = readlink(full.c_str(), buf, sizeof buf);
            // readlink() adds no terminator, so the target is taken by length; a failure leaves it
            // empty.
            t.target.assign(buf, k > 0 ? size_t(k) : 0);
            t.size = st.st_size;
        }
        out.push_back(t);
        if (t.type == 'd')
            walk(root, t.path, out);
    }
}

std::vector<TreeEntry> list_tree(const std::string &dir)
{
    std::vector<TreeEntry> out;
    walk(dir, "", out);
    return out;
}

std::string format_tree(const std::vector<TreeEntry> &tree, bool with_mtime)
{
    std::string s;
    char line[256];
    for (const TreeEntry &t : tree) {
        // The buffer holds just the short fields in front; path and target are appended as
        // strings, so their length is not limited by it.
        snprintf(line, sizeof line, "%c %04o %lld %08x ", t.type, t.mode, (long long)t.size,
                 t.hash);
        s += line;
        if (with_mtime)
            s += std::to_string(t.mtime) + " ";
        s += t.path;
        if (t.type == 'l')
            s += " -> " + t.target;
        s += "\n";
    }
    return s;
}

// Restricts the calling thread to the lowest-numbered processor it may use. Children started
// meanwhile inherit this, and the destructor puts the saved set back.
OneProcessor::OneProcessor()
{
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0)
        return;
    all_.assign((unsigned char *)&all, (unsigned char *)&all + sizeof all);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    // Set only on success, so the destructor restores nothing that was not changed.
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
}

OneProcessor::~OneProcessor()
{
    if (pinned_)
        sched_setaffinity(0, all_.size(), (cpu_set_t *)all_.data());
}

}  // namespace kvt
