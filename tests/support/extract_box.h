// Extraction runs in a directory of their own: a sandbox holds the
// self-extracting file and, beside it, the directory the run writes into,
// so that the tree a run leaves can be listed apart from the archive and
// anything planted outside it can be checked as untouched.
//
//   ExtractBox box(zip.bytes());
//   RunResult r = box.run({"-o"});
//   EXPECT_EQ(box.tree(), "d 0755 0 00000000 docs\n...");
//
// With unprivileged set, the run is made as the runner's unprivileged user:
// the self-extracting file and the extraction directory are then open to
// that user.
#ifndef KARVEX_TESTS_EXTRACT_BOX_H
#define KARVEX_TESTS_EXTRACT_BOX_H

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/runner.h"

namespace kvt {

class ExtractBox {
public:
    explicit ExtractBox(const std::string &archive, bool unprivileged = false);

    Sandbox box;                      // holds sfx, out/ and whatever a test plants
    const bool unprivileged;

    std::string sfx() const { return box.path("sfx"); }
    std::string out_dir() const { return box.path("out"); }
    std::string out(const std::string &rel) const { return out_dir() + "/" + rel; }

    // Replaces the archive behind the stub (for a second run).
    void set_archive(const std::string &archive);

    Command command(const std::vector<std::string> &args = {}, const std::string &input = "") const;
    RunResult run(const std::vector<std::string> &args = {}, const std::string &input = "") const;

    // The extraction directory as format_tree() lines.
    std::string tree(bool with_mtime = false) const;
};

// Lines of format_tree() without times, for the expected side.
std::string dir_line(const std::string &path, unsigned mode);
std::string file_line(const std::string &path, unsigned mode, const std::string &content);
std::string link_line(const std::string &path, const std::string &target);

// Seconds since the epoch of a UTC calendar time.
int64_t utc_time(int year, int month, int day, int hour, int minute, int second);

// lstat that fails the test when the path is missing.
struct stat lstat_of(const std::string &path);
bool path_exists(const std::string &path);
void set_times(const std::string &path, int64_t atime, int64_t mtime);

}  // namespace kvt

#endif
