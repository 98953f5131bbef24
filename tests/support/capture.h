// A message function for unit tests: every call the program makes through
// msg_fn is kept, with its flags, until the next clear.
//
//   G.msg_fn = kvt::capture;
//   kvt::captured.clear();
//   ...
//   EXPECT_EQ(kvt::captured_text(), "expected output");
#ifndef KARVEX_TESTS_CAPTURE_H
#define KARVEX_TESTS_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "front/run_state.h"

namespace kvt {

struct Message {
    unsigned flags;
    std::string text;
    bool operator==(const Message &o) const { return flags == o.flags && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const Message &m);

extern std::vector<Message> captured;

// Keeps the call and reports the text as written.
int capture(run_state *pG, uint8_t *text, int len, unsigned flags);

// The texts of all calls, joined.
std::string captured_text();
// The texts of the calls with flags 0 (standard output: member data with
// -c), and of all others (messages), joined.
std::string captured_data();
std::string captured_messages();
// The length of each call with flags 0, and the flags of every call.
std::vector<size_t> captured_data_chunks();
std::vector<unsigned> captured_flags();

}  // namespace kvt

#endif
