// Setup records for tests, written here because no packer makes them in
// the tests' own build: the fields of a record, its trailer (any part of
// it wrong on purpose), and a whole setup file.
//
//   SetupFields f;
//   f.run = {"./install.sh", "--fast"};
//   f.temp = true;
//   std::string file = setup_file(setup_record(f.body()), zip.bytes());
#ifndef KARVEX_TESTS_SETUP_WRITER_H
#define KARVEX_TESTS_SETUP_WRITER_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace kvt {

enum : uint8_t { TAG_RUN = 1, TAG_TEMP = 2, TAG_TARGET = 3, TAG_LICENCE = 4, TAG_LABEL = 5 };

// One field: tag, 4-byte length, value.
std::string setup_field(uint8_t tag, const std::string &value);
// Command words, each ended by a NUL.
std::string run_value(const std::vector<std::string> &words);

// The fields a sound record may hold, written in tag order.
struct SetupFields {
    std::vector<std::string> run;
    bool temp = false;
    std::optional<std::string> target;
    std::optional<std::string> licence;
    std::optional<std::string> label;
    std::string body() const;
};

// What the trailer says; unset: the true length and CRC.
struct SetupTrailer {
    std::optional<uint32_t> length;
    std::optional<uint32_t> crc;
    uint16_t version = 1;
};

// A trailer that says the values given (unset: the true ones).
SetupTrailer trailer_saying(std::optional<uint32_t> length, std::optional<uint32_t> crc,
                            uint16_t version = 1);

// The body followed by its 20-byte trailer.
std::string setup_record(const std::string &body, const SetupTrailer &trailer = {});
// Stub, record, archive.
std::string setup_file(const std::string &record, const std::string &archive);

}  // namespace kvt

#endif
