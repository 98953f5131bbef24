// The setup record read from a file: every field of a sound record, and
// each way a record can be damaged, named in the one message.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "front/run_state.h"
#include "setup/fresh_state.h"
#include "setup/setup.h"
#include "support/capture.h"
#include "support/runner.h"
#include "support/setup_writer.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// Reads a record standing behind prefix; the archive would start at its end.
int read_record(const std::string &prefix, const std::string &record)
{
    fresh_setup_state();
    // Set after the reset, which starts G afresh; the damage message shows this name in brackets.
    G.archive_path = "f.run";
    Sandbox box;
    std::string path = box.write("f", prefix + record);
    int fd = open(path.c_str(), O_RDONLY);
    // The second argument is the offset where the record ends, here the end of the file, so the
    // reader has to find the record by looking back from it.
    int r = setup_read_record(fd, int64_t(prefix.size() + record.size()));
    close(fd);
    return r;
}

std::vector<std::string> run_words()
{
    std::vector<std::string> w;
    // The words stand one after another, each with its own NUL counted in run_size: "sh" and "x"
    // take 5 bytes. The strlen() relies on the last word being terminated too, which the bad RUN
    // cases below check.
    for (const char *p = ::Setup.run; p < ::Setup.run + ::Setup.run_size; p += strlen(p) + 1)
        w.push_back(p);
    return w;
}

TEST(SetupRecord, SoundRecordGivesEveryField)
{
    SetupFields f;
    f.run = {"./install.sh", "--prefix", "/opt/app"};
    f.target = "opt/app";
    // The length is given because a string made from the bare literal would stop at the NUL; for
    // the same reason the licence is compared by licence_size below.
    f.licence = std::string("terms\0with a NUL\n", 17);
    f.label = "App 1.0";
    ASSERT_EQ(read_record("stub bytes", setup_record(f.body())), SETUP_FOUND) << captured_text();
    EXPECT_EQ(run_words(), f.run);
    EXPECT_EQ(::Setup.temp, 0);
    EXPECT_STREQ(::Setup.target, "opt/app");
    EXPECT_EQ(std::string(::Setup.licence, ::Setup.licence_size), *f.licence);
    EXPECT_STREQ(::Setup.label, "App 1.0");
    EXPECT_EQ(captured_text(), "");

    // Any order; an empty body asks for nothing.
    std::string body = setup_field(TAG_LABEL, "L") + setup_field(TAG_TEMP, "") +
                       setup_field(TAG_RUN, run_value({"sh"}));
    // With no prefix the record starts at offset 0, which must work as well as one behind a stub.
    ASSERT_EQ(read_record("", setup_record(body)), SETUP_FOUND) << captured_text();
    EXPECT_EQ(run_words(), std::vector<std::string>{"sh"});
    EXPECT_EQ(::Setup.temp, 1);
    EXPECT_STREQ(::Setup.label, "L");
    // An empty body still counts as a record found, unlike a file with no signature; the fields it
    // lacks stay null.
    ASSERT_EQ(read_record("x", setup_record("")), SETUP_FOUND) << captured_text();
    EXPECT_EQ(::Setup.run, nullptr);
    EXPECT_EQ(::Setup.label, nullptr);
}

TEST(SetupRecord, NoSignatureIsAPlainFile)
{
    std::string record = setup_record(setup_field(TAG_TEMP, ""));
    std::string other = record;
    // The last byte belongs to the signature, so changing it makes an otherwise sound record a
    // plain file, not a damaged one.
    other[other.size() - 1] = 'Q';
    EXPECT_EQ(read_record("stub", other), SETUP_NONE);
    // A record cut at the front cannot end at the archive's start either.
    EXPECT_EQ(read_record("", record.substr(record.size() - 19)), SETUP_NONE);
    EXPECT_EQ(captured_text(), "");
}

TEST(SetupRecord, DamageIsNamed)
{
    // A sound field to build on, so that in the cases using it the fault lies in the trailer or in
    // what follows.
    const std::string run = setup_field(TAG_RUN, run_value({"a"}));
    // The trailer cases spoil the length, the CRC or the version, in that order of arguments.
    // Among the field cases, "\x05\x09\0\0\0abc" is tag 5 with a little-endian length of 9 but
    // only 3 bytes of value. In the last case both fields are sound alone and only their meeting
    // is refused.
    struct Case {
        std::string record;
        const char *reason;
    } cases[] = {
        {setup_record(run, trailer_saying({}, crc_of(run) + 1, 1)), "bad CRC"},
        {setup_record(run, trailer_saying({}, {}, 0)), "unknown version"},
        {setup_record(run, trailer_saying({}, {}, 2)), "unknown version"},
        {setup_record(run, trailer_saying(uint32_t(run.size() + 5), {}, 1)), "bad length"},
        {setup_record(run, trailer_saying((1u << 20) + 1, {}, 1)), "bad length"},
        {setup_record(run + std::string(1, char(TAG_LABEL))), "field runs past the end"},
        {setup_record(run + std::string("\x05\x09\0\0\0abc", 8)), "field runs past the end"},
        {setup_record(setup_field(0, "")), "unknown field"},
        {setup_record(setup_field(6, "")), "unknown field"},
        {setup_record(run + run), "repeated field"},
        {setup_record(setup_field(TAG_RUN, "")), "bad RUN field"},
        {setup_record(setup_field(TAG_RUN, "sh")), "bad RUN field"},
        {setup_record(setup_field(TAG_RUN, std::string("\0sh\0", 4))), "bad RUN field"},
        {setup_record(setup_field(TAG_RUN, std::string("sh\0\0x\0", 6))), "bad RUN field"},
        {setup_record(setup_field(TAG_TEMP, "x")), "bad TEMP field"},
        {setup_record(setup_field(TAG_TARGET, "")), "bad TARGET field"},
        {setup_record(setup_field(TAG_TARGET, std::string("a\0b", 3))), "bad TARGET field"},
        {setup_record(setup_field(TAG_LABEL, "two\nlines")), "bad LABEL field"},
        {setup_record(setup_field(TAG_LABEL, std::string("a\0", 2))), "bad LABEL field"},
        {setup_record(setup_field(TAG_TEMP, "") + setup_field(TAG_TARGET, "t")),
         "TEMP and TARGET together"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(read_record("stub", c.record), SETUP_DAMAGED);
        // Nothing of the damaged record stays held (the fuzzer's leak).
        EXPECT_EQ(::Setup.body, nullptr);
        EXPECT_EQ(::Setup.run, nullptr);
        // The whole list is compared, so a damaged record gives one message naming one reason,
        // even where more than one thing could be said against it.
        EXPECT_EQ(captured,
                  (std::vector<Message>{{OUT_ERROR | OUT_TO_STDERR,
                                         std::string("error [f.run]:  setup record damaged (") +
                                             c.reason + "); nothing extracted or run\n"}}));
    }
}

}  // namespace
