/*
 * Builds setup records in memory: SetupFields::body() joins tagged fields, setup_record() adds a
 * trailer computed from that body unless told other values, and setup_file() sets the record
 * between stub and archive.
 */
#include "support/setup_writer.h"

#include "support/runner.h"
#include "support/zip_writer.h"

namespace kvt {

std::string setup_field(uint8_t tag, const std::string &value)
{
    return std::string(1, char(tag)) + le32(uint32_t(value.size())) + value;
}

std::string run_value(const std::vector<std::string> &words)
{
    std::string v;
    // The NUL is added as a one-character string, since += "\0" would append nothing; {"a", "bc"}
    // becomes 5 bytes.
    for (const std::string &w : words)
        v += w + std::string(1, '\0');
    return v;
}

std::string SetupFields::body() const
{
    std::string b;
    if (!run.empty())
        b += setup_field(TAG_RUN, run_value(run));
    if (temp)
        b += setup_field(TAG_TEMP, "");
    // An optional set to "" still writes a field, of length 0.
    if (target)
        b += setup_field(TAG_TARGET, *target);
    if (licence)
        b += setup_field(TAG_LICENCE, *licence);
    if (label)
        b += setup_field(TAG_LABEL, *label);
    return b;
}

SetupTrailer trailer_saying(std::optional<uint32_t> length, std::optional<uint32_t> crc,
                            uint16_t version)
{
    SetupTrailer t;
    t.length = length;
    t.crc = crc;
    t.version = version;
    return t;
}

std::string setup_record(const std::string &body, const SetupTrailer &t)
{
    // The length counts the body alone, without the 4 + 4 + 2 + 2 + 8 trailer bytes.
    return body + le32(t.length.value_or(uint32_t(body.size()))) +
           le32(t.crc.value_or(crc_of(body))) + le16(t.version) + le16(0) + "KVXSETUP";
}

std::string setup_file(const std::string &record, const std::string &archive)
{
    return stub_bytes() + record + archive;
}

}  // namespace kvt
