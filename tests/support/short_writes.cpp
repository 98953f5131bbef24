// Preloaded into the stub by tests: every write() takes at most a few bytes
// and returns that count, as a pipe, a terminal or a signal may make a
// write return short. A program that writes each buffer whole then goes on
// from where each call stopped.
#include <sys/syscall.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    return syscall(SYS_write, fd, buf, n < 7 ? n : 7);
}
