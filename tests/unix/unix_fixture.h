// Shared helpers of the Unix file-system tests: a fresh scratch directory
// as the current directory, captured messages, a time-zone guard.
#ifndef KARVEX_TESTS_UNIX_FIXTURE_H
#define KARVEX_TESTS_UNIX_FIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "front/run_state.h"
#include "support/capture.h"

namespace unix_test {

using kvt::Message;

// The messages captured since the fixture's start.
inline std::vector<Message> &messages = kvt::captured;

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

inline void remove_tree(const std::string &path)
{
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

inline void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

inline std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline bool is_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs fn with standard error sent to a file and returns what was written.
template <class Fn>
std::string capture_stderr(Fn fn)
{
    fflush(stderr);
    char path[] = "/tmp/karvex-stderr-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string out = read_file(path);
    unlink(path);
    return out;
}

// Sets TZ for the lifetime of the guard.
class TzGuard {
public:
    explicit TzGuard(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// A fresh run state, captured messages, umask 022, and an empty scratch
// directory as the current directory; outside() is a sibling directory that
// nothing of a test may touch.
class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        globalsCtor();
        G.msg_fn = kvt::capture;
        messages.clear();
        old_umask_ = umask(022);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        char tmpl[] = "/tmp/karvex-unix-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/outside").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/work").c_str(), 0755), 0);
        ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);
    }

    void TearDown() override
    {
        if (G.out_file != nullptr) {
            fclose(G.out_file);
            G.out_file = nullptr;
        }
        EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        remove_tree(root_);
        umask(old_umask_);
    }

    std::string outside() const { return root_ + "/outside"; }

    void set_name(const std::string &name)
    {
        ASSERT_LT(name.size(), (size_t)FILNAMSIZ);
        memcpy(G.filename, name.c_str(), name.size() + 1);
    }

private:
    mode_t old_umask_ = 022;
    std::string old_cwd_;
    std::string root_;
};

}  // namespace unix_test

#endif
