/*
 * Puts a self-extracting file and an empty directory into one sandbox, and runs the file with that
 * directory as its working directory. The constructor prepares both; command() then describes a
 * run, run() carries it out and tree() lists what it left. The line builders fill a TreeEntry by
 * hand and pass it through the same format_tree(), so expected and actual text share one format.
 */
#include "support/extract_box.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "support/zip_writer.h"

namespace kvt {

ExtractBox::ExtractBox(const std::string &archive, bool unprivileged_run)
    : unprivileged(unprivileged_run)
{
    box.mkdir("out", 0755);
    set_archive(archive);
    if (unprivileged) {
        // The sandbox itself is private to its creator; the user must be
        // able to pass through it and to own the place it writes into.
        chmod(box.dir().c_str(), 0755);
        // Giving the directory to another user takes root; where it fails, the constructor throws.
        if (chown(out_dir().c_str(), unprivileged_uid(), unprivileged_gid()) != 0)
            throw std::runtime_error("chown " + out_dir() + ": " + strerror(errno));
    }
}

void ExtractBox::set_archive(const std::string &archive)
{
    box.write_sfx("sfx", archive);
}

Command ExtractBox::command(const std::vector<std::string> &args, const std::string &input) const
{
    Command c;
    // The run starts inside out_dir(), so a name relative to the sandbox would not be found.
    c.exe = sfx();
    c.argv0 = sfx();
    c.args = args;
    c.input = input;
    c.cwd = out_dir();
    c.unprivileged = unprivileged;
    return c;
}

RunResult ExtractBox::run(const std::vector<std::string> &args, const std::string &input) const
{
    return kvt::run(command(args, input));
}

std::string ExtractBox::tree(bool with_mtime) const
{
    return format_tree(list_tree(out_dir()), with_mtime);
}

std::string dir_line(const std::string &path, unsigned mode)
{
    TreeEntry t;
    t.path = path;
    t.type = 'd';
    t.mode = mode;
    return format_tree({t}, false);
}

std::string file_line(const std::string &path, unsigned mode, const std::string &content)
{
    TreeEntry t;
    t.path = path;
    t.type = 'f';
    t.mode = mode;
    t.size = int64_t(content.size());
    // list_tree() puts the CRC-32 of the content here, so the expected line needs the same.
    t.hash = crc_of(content);
    return format_tree({t}, false);
}

std::string link_line(const std::string &path, const std::string &target)
{
    TreeEntry t;
    t.path = path;
    t.type = 'l';
    t.mode = 0777;  // what Linux reports for every link
    t.size = int64_t(target.size());
    t.target = target;
    return format_tree({t}, false);
}

int64_t utc_time(int year, int month, int day, int hour, int minute, int second)
{
    // tm counts years from 1900 and months from 0: March 2024 is 124 and 2. timegm() reads it as
    // UTC, whatever the local time zone.
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return int64_t(timegm(&t));
}

struct stat lstat_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat " + path + ": " + strerror(errno));
    return st;
}

bool path_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void set_times(const std::string &path, int64_t atime, int64_t mtime)
{
    timeval tv[2] = {{time_t(atime), 0}, {time_t(mtime), 0}};
    if (utimes(path.c_str(), tv) != 0)
        throw std::runtime_error("utimes " + path + ": " + strerror(errno));
}

}  // namespace kvt
