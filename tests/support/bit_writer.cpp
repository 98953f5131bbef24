// Bit writer for hand-made Deflate streams.
#include "bit_writer.h"

#include <stdexcept>

namespace kvt {

namespace {

// Both length tables are indexed by symbol minus 257. An entry of kLengthBase is the shortest
// length its symbol stands for, and the extra bits are added to it. The bases rise from left to
// right, and the downward search in length_symbol() depends on that.
const unsigned kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself, and rising for the same reason. Symbols 30 and 31 have no
// entry, since no distance maps to them.
const unsigned kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const unsigned kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header sends the lengths of the code-length code. Symbols that are
// seldom used come last, so that a short list can leave them out.
const unsigned kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                       11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

// Counts the symbols of each length, derives the first code of each length from those counts, then
// hands out codes in symbol order. Lengths {2, 1, 3, 3} give first codes 0, 2 and 6 for lengths 1,
// 2 and 3, so the symbols get 10, 0, 110 and 111 in binary. Whether the lengths overfill or
// underfill the code space is not checked.
HuffmanCode canonical_code(const std::vector<unsigned> &lengths)
{
    HuffmanCode c;
    c.length = lengths;
    c.code.assign(lengths.size(), 0);
    unsigned count[17] = {};
    for (unsigned len : lengths) {
        // Keeps the index inside count, which has entries 0 to 16.
        if (len > 16)
            throw std::invalid_argument("code length above 16");
        count[len]++;
    }
    // Symbols of length 0 take no code space; left in the count, they would shift the first code
    // of every length.
    count[0] = 0;
    uint32_t next[17] = {};
    uint32_t code = 0;
    for (unsigned len = 1; len <= 16; len++) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    for (size_t sym = 0; sym < lengths.size(); sym++)
        if (lengths[sym] != 0)
            c.code[sym] = next[lengths[sym]]++;
    return c;
}

const HuffmanCode &fixed_literal_code()
{
    static const HuffmanCode c = [] {
        std::vector<unsigned> len(288);
        for (unsigned i = 0; i < 288; i++)
            len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        return canonical_code(len);
    }();
    return c;
}

const HuffmanCode &fixed_distance_code()
{
    static const HuffmanCode c = canonical_code(std::vector<unsigned>(32, 5));
    return c;
}

SymbolExtra length_symbol(unsigned length)
{
    if (length < 3 || length > 258)
        throw std::invalid_argument("match length out of range");
    if (length == 258)
        return {285, 0, 0};
    // Length 258 has been dealt with, so the search starts at symbol 284, whose 5 extra bits could
    // also reach 258. Length 20 stops at base 19 (i = 13) and gives symbol 270 with 2 extra bits
    // of value 1.
    unsigned i = 27;
    while (kLengthBase[i] > length)
        i--;
    return {257 + i, kLengthExtra[i], length - kLengthBase[i]};
}

SymbolExtra distance_symbol(unsigned distance)
{
    if (distance < 1 || distance > 32768)
        throw std::invalid_argument("distance out of range");
    // Base 1 ends the search at the latest, as distance is at least 1. Distance 100 stops at base
    // 97 and gives symbol 13 with 5 extra bits of value 3.
    unsigned i = 29;
    while (kDistBase[i] > distance)
        i--;
    return {i, kDistExtra[i], distance - kDistBase[i]};
}

// Appends the low count bits of value, lowest first; count must not exceed 32, the width of value.
// On an empty writer, bits(1, 1) and then bits(1, 2) leave the byte 0x03.
BitWriter &BitWriter::bits(uint32_t value, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        // A new byte starts as zero, so only 1 bits have to be set, and the unused end of the last
        // byte is already padding.
        if (nbits_ % 8 == 0)
            out_.push_back('\0');
        if ((value >> i) & 1)
            out_.back() = (char)(out_.back() | (1 << (nbits_ % 8)));
        nbits_++;
    }
    return *this;
}

BitWriter &BitWriter::huffman(uint32_t code, unsigned length)
{
    for (unsigned i = length; i > 0; i--)
        bits((code >> (i - 1)) & 1, 1);
    return *this;
}

BitWriter &BitWriter::code(const HuffmanCode &c, unsigned symbol)
{
    // A length of 0 would otherwise write nothing and leave the stream short without notice.
    if (symbol >= c.length.size() || c.length[symbol] == 0)
        throw std::invalid_argument("symbol without a code");
    return huffman(c.code[symbol], c.length[symbol]);
}

BitWriter &BitWriter::align()
{
    // The padding bits are already zero in out_, so moving the count is enough: after 3 bits it
    // goes from 3 to 8.
    nbits_ = out_.size() * 8;
    return *this;
}

BitWriter &BitWriter::raw(const std::string &bytes)
{
    align();
    out_ += bytes;
    nbits_ = out_.size() * 8;
    return *this;
}

std::string BitWriter::bytes() const
{
    return out_;
}

BitWriter &BitWriter::block_header(bool last, unsigned type)
{
    return bits(last ? 1 : 0, 1).bits(type, 2);
}

BitWriter &BitWriter::stored_header(bool last, uint16_t len, uint16_t nlen)
{
    // The two length fields start on a byte boundary, so the padding has to come between the 3
    // header bits and them.
    block_header(last, 0).align();
    return bits(len, 16).bits(nlen, 16);
}

BitWriter &BitWriter::stored_block(bool last, const std::string &data)
{
    if (data.size() > 65535)
        throw std::invalid_argument("stored block above 65535 bytes");
    // NLEN is the one's complement of LEN: 5 bytes of data give 0x0005 and 0xFFFA.
    uint16_t len = (uint16_t)data.size();
    return stored_header(last, len, (uint16_t)~len).raw(data);
}

BitWriter &BitWriter::dynamic_header_raw(unsigned n_lit, unsigned n_dist,
                                         const std::vector<unsigned> &cl_lengths,
                                         const std::vector<CodeLengthSymbol> &sequence,
                                         unsigned n_cl)
{
    if (cl_lengths.size() != 19)
        throw std::invalid_argument("the code-length code has 19 symbols");
    // Each count is sent less its smallest value, so 257, 1 and 4 go out as zeros. n_cl may be at
    // most 19, the size of the order table read below.
    bits(n_lit - 257, 5).bits(n_dist - 1, 5).bits(n_cl - 4, 4);
    for (unsigned j = 0; j < n_cl; j++)
        bits(cl_lengths[kCodeLengthOrder[j]], 3);
    // Built from all 19 lengths, even those that n_cl keeps from being sent, so a sequence can use
    // a symbol whose length the reader was not given.
    HuffmanCode cl = canonical_code(cl_lengths);
    for (const CodeLengthSymbol &s : sequence) {
        // The largest value that 2, 3 or 7 extra bits can hold; the other symbols have none, so
        // their extra must be 0.
        unsigned most = s.symbol == 16 ? 3 : s.symbol == 17 ? 7 : s.symbol == 18 ? 127 : 0;
        if (s.extra > most)
            throw std::invalid_argument("repeat count does not fit its extra bits");
        code(cl, s.symbol);
        if (s.symbol == 16)
            bits(s.extra, 2);
        else if (s.symbol == 17)
            bits(s.extra, 3);
        else if (s.symbol == 18)
            bits(s.extra, 7);
    }
    return *this;
}

BitWriter &BitWriter::dynamic_header(const std::vector<unsigned> &lit_lengths,
                                     const std::vector<unsigned> &dist_lengths)
{
    // Thirteen codes of 4 bits and six of 5 fill the code space exactly.
    std::vector<unsigned> cl(19);
    for (unsigned sym = 0; sym < 19; sym++)
        cl[sym] = sym < 13 ? 4 : 5;
    // A length is sent as the symbol of the same number, so it must be 0 to 15; from 16 on it
    // would be read as a repeat.
    std::vector<CodeLengthSymbol> seq;
    for (unsigned len : lit_lengths)
        seq.push_back({len});
    for (unsigned len : dist_lengths)
        seq.push_back({len});
    return dynamic_header_raw((unsigned)lit_lengths.size(), (unsigned)dist_lengths.size(), cl, seq);
}

BitWriter &BitWriter::literal(const HuffmanCode &lit, unsigned byte)
{
    return code(lit, byte);
}

BitWriter &BitWriter::match(const HuffmanCode &lit, const HuffmanCode &dist, unsigned length,
                            unsigned distance)
{
    SymbolExtra l = length_symbol(length);
    SymbolExtra d = distance_symbol(distance);
    // The order is fixed by the format: length symbol, its extra bits, distance symbol, its extra
    // bits.
    code(lit, l.symbol).bits(l.extra_value, l.extra_bits);
    return code(dist, d.symbol).bits(d.extra_value, d.extra_bits);
}

BitWriter &BitWriter::end_of_block(const HuffmanCode &lit)
{
    return code(lit, 256);
}

}  // namespace kvt
