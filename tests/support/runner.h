// End-to-end runner: starts the stub (or any program) with a chosen first
// word, arguments, standard input and working directory, in a clean
// environment (TZ=UTC, umask 022), and collects its exit status and output.
//
//   Sandbox box;
//   box.write("a.zip", zip.bytes());
//   RunResult r = box.run("a.zip", {"-t"});   // the stub reads ./a.zip
//
// Because the stub reads the file its first word names, most tests exec the
// built stub with argv[0] naming a bare archive; box.write_sfx() makes a
// real self-extracting file (stub bytes, then the archive).
//
// Child gives the same start with interaction: wait for a text on a stream,
// send input or a signal, then finish. With PtyOptions the child gets a
// pseudo-terminal of a chosen size as standard input, and standard output
// and standard error each either on it or on a pipe.
#ifndef KARVEX_TESTS_RUNNER_H
#define KARVEX_TESTS_RUNNER_H

#include <sched.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kvt {

struct RunResult {
    int status = -1;         // exit status; -1 when a signal ended the child
    int signal = 0;          // terminating signal, or 0
    bool timed_out = false;  // the child was killed after the timeout
    std::string out;         // standard output (when on a pipe)
    std::string err;         // standard error (when on a pipe)
    std::string tty;         // what the child wrote to its terminal
    unsigned tty_lflag = 0;  // the terminal's local-mode flags when the
                             // child's side closed (ECHO, ICANON, ...)
};

// Readable form for assertion messages.
std::string describe(const RunResult &r);

struct Command {
    std::string exe;                // program to exec; empty: the built stub.
                                    // A name without '/' is looked up in
                                    // the PATH of env.
    std::string argv0;              // first word; empty: exe
    std::vector<std::string> args;  // the words after it
    std::string input;              // standard input bytes (pipe mode)
    bool keep_input_open = false;   // pipe mode: leave stdin open until finish()
    std::string cwd;                // working directory; empty: inherited
    std::vector<std::string> env = {"TZ=UTC", "PATH=/usr/bin:/bin"};
    int timeout_ms = 60000;
    bool unprivileged = false;  // when root, run as nobody (exe and cwd
                                // must then be open to that user)
};

struct PtyOptions {
    unsigned short rows = 24;
    unsigned short cols = 80;
    bool stdout_on_tty = true;        // false: standard output on a pipe
    bool stderr_on_tty = true;        // false: standard error on a pipe
    bool translate_newlines = false;  // keep the terminal's LF -> CR LF
};

enum class Stream { out, err, tty };

class Child {
public:
    explicit Child(const Command &cmd);                // pipes
    Child(const Command &cmd, const PtyOptions &pty);  // pseudo-terminal
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Reads output until text appears on the stream, behind the place where
    // the previous wait on that stream matched. False on timeout or exit.
    bool wait_for(Stream s, const std::string &text, int timeout_ms = 10000);
    // Terminal only: waits until the child has switched canonical input off
    // (a single-key read is waiting), so that a key sent now is not flushed.
    bool wait_for_key_read(int timeout_ms = 10000);
    // Waits until the child sleeps in the kernel, i.e. after a prompt has
    // been seen: until it blocks on its read, the program may still be
    // finishing the prompt (flushing, noting where the cursor stands).
    bool wait_until_blocked(int timeout_ms = 10000);
    void send(const std::string &bytes);
    void close_input();
    void kill(int sig);
    // Waits for the end (closing standard input in pipe mode first, unless
    // keep_input_open), killing the child after the timeout.
    RunResult finish(int timeout_ms = 60000);

    pid_t pid() const { return pid_; }
    const RunResult &so_far() const { return result_; }

private:
    void start(const Command &cmd, const PtyOptions *pty);
    void pump(int timeout_ms);
    bool reap(bool block);
    std::string *buffer(Stream s);

    pid_t pid_ = -1;
    bool exited_ = false;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1, tty_fd_ = -1;
    bool keep_input_open_ = false;
    std::string pending_input_;
    size_t cursor_[3] = {0, 0, 0};
    RunResult result_;
};

RunResult run(const Command &cmd);

// The first line of the stub's -h output, newline included.
const std::string &banner();
// What usage prints after the banner.
extern const char kOptionsLine[];

// Path of the built stub and its bytes.
const char *stub_path();
const std::string &stub_bytes();
// The emulator that runs the stub (KARVEX_TEST_EMULATOR), as words; empty
// when the stub runs here natively.
const std::vector<std::string> &emulator_words();

// What is wrong with a run over damaged input, as text ("" when nothing
// is): it must end by itself, without a signal, with a status the stub
// documents, and print no fault or sanitizer report.
std::string run_trouble(const RunResult &r);

class Sandbox;
// One run of a sweep over damaged archives: the archive as the
// self-extracting file "self" in box, tested (-t) or extracted into
// box/work, which is removed afterwards. trouble is run_trouble's, and,
// extracting, anything outside box/work but "self" as it was written.
struct SweepRun {
    RunResult result;
    std::string trouble;
};
SweepRun run_damaged(Sandbox &box, const std::string &archive, bool extract);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes, unsigned mode = 0644);
// A file of the given size holding the stub at its start and each piece at
// its offset, the rest a hole. False when the file system does not keep it
// sparse (the caller then skips).
bool write_sparse(const std::string &path, int64_t size,
                  const std::vector<std::pair<int64_t, std::string>> &pieces);

// Keeps this process, and the children it starts, on the first processor
// it may use, for the life of the object (where the system lets it): a run
// then has one CPU, and no workers.
class OneProcessor {
public:
    OneProcessor();
    ~OneProcessor();
    OneProcessor(const OneProcessor &) = delete;
    OneProcessor &operator=(const OneProcessor &) = delete;
    bool pinned() const { return pinned_; }

private:
    std::vector<unsigned char> all_;  // the affinity mask found
    bool pinned_ = false;
};

// The unprivileged account used by Command::unprivileged.
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// A fresh temporary directory, removed with everything in it at the end.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &rel) const;
    std::string write(const std::string &rel, const std::string &bytes, unsigned mode = 0644);
    // Stub bytes followed by the archive, executable; returns the path.
    std::string write_sfx(const std::string &rel, const std::string &archive);
    void mkdir(const std::string &rel, unsigned mode = 0755);
    std::string read(const std::string &rel) const;
    bool exists(const std::string &rel) const;

    // A Command running the built stub whose first word is archive_rel, in dir().
    Command stub_command(const std::string &archive_rel, const std::vector<std::string> &args = {},
                         const std::string &input = "") const;
    RunResult run(const std::string &archive_rel, const std::vector<std::string> &args = {},
                  const std::string &input = "") const;

private:
    std::string dir_;
};

// Recursive removal that also copes with directories left without
// write or search permission.
void remove_tree(const std::string &path);

// A directory tree as lines "<type> <mode> <size> <hash> <mtime> <path>[ -> target]",
// sorted by path; type f, d, l or ?; hash is the CRC-32 of a file's content.
struct TreeEntry {
    std::string path;  // relative to the listed directory
    char type = '?';
    unsigned mode = 0;  // permission bits (07777)
    int64_t size = 0;
    uint32_t hash = 0;
    std::string target;  // of a symbolic link
    int64_t mtime = 0;
};
std::vector<TreeEntry> list_tree(const std::string &dir);
std::string format_tree(const std::vector<TreeEntry> &tree, bool with_mtime = true);

}  // namespace kvt

#endif
