// The pager's keys, read in raw mode from a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "console/console.h"
#include "front/run_state.h"

namespace {

// Makes a pseudo-terminal standard input for the length of a test.
class PtyInput {
public:
    PtyInput()
    {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        saved_in_ = dup(0);
        dup2(slave_, 0);
        saved_err_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~PtyInput()
    {
        join();
        dup2(saved_in_, 0);
        dup2(saved_err_, 2);
        close(saved_in_);
        close(saved_err_);
        close(slave_);
        close(master_);
    }
    // Sends one key at a time once the pager has switched to raw mode;
    // keys typed before that are discarded by the pager, as they should be.
    void keys(const std::string &k)
    {
        sender_ = std::thread([this, k] {
            for (char c : k) {
                for (int i = 0; i < 5000 && !raw(); i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (write(master_, &c, 1) != 1)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void join()
    {
        if (sender_.joinable())
            sender_.join();
    }
    // The keys sent that nobody has read.
    std::string unread()
    {
        struct termios saved, t;
        tcgetattr(slave_, &saved);
        t = saved;
        t.c_lflag &= ~ICANON;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(slave_, TCSANOW, &t);
        std::string left;
        char c;
        while (read(slave_, &c, 1) == 1)
            left += c;
        tcsetattr(slave_, TCSANOW, &saved);
        return left;
    }

private:
    bool raw() const
    {
        struct termios t;
        return tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ICANON);
    }
    std::thread sender_;
    int master_ = -1, slave_ = -1, saved_in_ = -1, saved_err_ = -1;
};

TEST(Pager, MorePromptWaitsForEnterSpaceOrQ)
{
    // Other keys are read and passed over: the pause ends at the last key,
    // so none is left unread behind it.
    for (const char *end : {" ", "\n"}) {
        SCOPED_TRACE(end[0] == ' ' ? "space" : "enter");
        globalsCtor();
        PtyInput pty;
        pty.keys(std::string("xz") + end);
        G.at_line_start = 0;
        DvlMorePause(&G, "--More--(%lu)", 1);
        pty.join();
        EXPECT_EQ(pty.unread(), "");
        EXPECT_EQ(G.at_line_start, 1);
        EXPECT_EQ(G.echo_fd, -1);
        struct termios t;
        tcgetattr(0, &t);
        EXPECT_TRUE(t.c_lflag & ECHO);
        EXPECT_TRUE(t.c_lflag & ICANON);
    }
}

TEST(Pager, CommentBreakTakesAnyKey)
{
    globalsCtor();
    PtyInput pty;
    // x would not end a --More-- pause; here it does.
    pty.keys("x");
    DvlMorePause(&G, "--- Press `Q' to quit, or any other key to continue ---", 0);
    pty.join();
    EXPECT_EQ(G.at_line_start, 1);
}

TEST(Pager, QuitKeysEndTheProgram)
{
    for (const char *key : {"q", "Q"}) {
        EXPECT_EXIT(
            {
                globalsCtor();
                PtyInput pty;
                pty.keys(std::string("x") + key);
                DvlMorePause(&G, "--More--(%lu)", 1);
                exit(7);
            },
            testing::ExitedWithCode(0), "")
            << key;
    }
}

TEST(Pager, EndOfInputEndsThePause)
{
    globalsCtor();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    int saved_err = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    DvlMorePause(&G, "--More--(%lu)", 1);
    dup2(saved, 0);
    dup2(saved_err, 2);
    close(null);
    close(fds[0]);
    EXPECT_EQ(G.at_line_start, 1);
}

TEST(Pager, HeightIs24WithoutATerminal)
{
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    int rows = screenlines();
    dup2(saved, 1);
    close(null);
    close(saved);
    EXPECT_EQ(rows, 24);
}

}  // namespace
