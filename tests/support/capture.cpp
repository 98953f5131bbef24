/*
 * Records calls of capture() in one global vector, in the order they were made, and reads them
 * back joined or listed, split by whether flags is zero. Nothing here empties the vector, so a
 * test clears it before the calls it wants to look at.
 */
#include "support/capture.h"

namespace kvt {

std::vector<Message> captured;

std::ostream &operator<<(std::ostream &os, const Message &m)
{
    return os << "{0x" << std::hex << m.flags << std::dec << ", \"" << m.text << "\"}";
}

int capture(run_state *, uint8_t *text, int len, unsigned flags)
{
    // Copied by length, so the text may hold zero bytes and needs no terminator.
    captured.push_back({flags, std::string((const char *)text, (size_t)len)});
    return MSG_OK;
}

std::string captured_text()
{
    std::string s;
    for (const Message &m : captured)
        s += m.text;
    return s;
}

std::string captured_data()
{
    std::string s;
    for (const Message &m : captured)
        if (m.flags == 0)
            s += m.text;
    return s;
}

std::string captured_messages()
{
    std::string s;
    for (const Message &m : captured)
        if (m.flags != 0)
            s += m.text;
    return s;
}

std::vector<size_t> captured_data_chunks()
{
    std::vector<size_t> v;
    for (const Message &m : captured)
        if (m.flags == 0)
            v.push_back(m.text.size());
    return v;
}

std::vector<unsigned> captured_flags()
{
    std::vector<unsigned> v;
    for (const Message &m : captured)
        v.push_back(m.flags);
    return v;
}

}  // namespace kvt
