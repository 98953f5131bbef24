// Bit writer for hand-made Deflate streams (RFC 1951). Header fields and
// extra bits go in lowest bit first; Huffman codes go in from their most
// significant bit, as the format sends them.
//
//   kvt::BitWriter w;
//   const kvt::HuffmanCode &lit = kvt::fixed_literal_code();
//   const kvt::HuffmanCode &dist = kvt::fixed_distance_code();
//   w.block_header(true, 1).literal(lit, 'a').match(lit, dist, 258, 1).end_of_block(lit);
//   std::string stream = w.bytes();
//
// Nothing checks that a stream is valid: tests write broken ones on purpose.
#ifndef KARVEX_TESTS_BIT_WRITER_H
#define KARVEX_TESTS_BIT_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kvt {

// A canonical Huffman code: the codes that RFC 1951 (3.2.2) assigns to the
// given lengths. A length of 0 leaves its symbol without a code.
struct HuffmanCode {
    std::vector<unsigned> length;
    std::vector<uint32_t> code;
};
HuffmanCode canonical_code(const std::vector<unsigned> &lengths);

// The fixed code of block type 1: 288 literal/length symbols, and all 32
// distance codes of length 5 (30 and 31 included, so tests can send them).
const HuffmanCode &fixed_literal_code();
const HuffmanCode &fixed_distance_code();

// A match length (3..258) or distance (1..32768) as its symbol and extra
// bits.
struct SymbolExtra {
    unsigned symbol;
    unsigned extra_bits;
    unsigned extra_value;
};
SymbolExtra length_symbol(unsigned length);
SymbolExtra distance_symbol(unsigned distance);

// One symbol of the code-length code, with the value of its extra bits
// (symbols 16, 17 and 18).
struct CodeLengthSymbol {
    unsigned symbol;
    unsigned extra = 0;
};

class BitWriter {
public:
    BitWriter &bits(uint32_t value, unsigned count);
    BitWriter &huffman(uint32_t code, unsigned length);   // most significant bit first
    BitWriter &code(const HuffmanCode &c, unsigned symbol);
    BitWriter &align();                                   // zero bits up to a byte boundary
    BitWriter &raw(const std::string &bytes);             // aligns first

    size_t bit_length() const { return nbits_; }
    std::string bytes() const;                            // the last byte padded with zeros

    BitWriter &block_header(bool last, unsigned type);
    // A whole stored block: header, alignment, LEN, NLEN and the bytes.
    BitWriter &stored_block(bool last, const std::string &data);
    // A stored block's header with LEN and NLEN as given; the data follows
    // with raw().
    BitWriter &stored_header(bool last, uint16_t len, uint16_t nlen);

    // The body of a dynamic block's header, after block_header(last, 2):
    // the counts, a complete code-length code, and every length sent as
    // itself.
    BitWriter &dynamic_header(const std::vector<unsigned> &lit_lengths,
                              const std::vector<unsigned> &dist_lengths);
    // The same with everything chosen: n_lit 257..288 and n_dist 1..32 as
    // counted, the code-length code's lengths by symbol (19 entries, of
    // which the first n_cl in the sending order are sent), and the symbols.
    BitWriter &dynamic_header_raw(unsigned n_lit, unsigned n_dist,
                                  const std::vector<unsigned> &cl_lengths,
                                  const std::vector<CodeLengthSymbol> &sequence,
                                  unsigned n_cl = 19);

    BitWriter &literal(const HuffmanCode &lit, unsigned byte);
    BitWriter &match(const HuffmanCode &lit, const HuffmanCode &dist, unsigned length,
                     unsigned distance);
    BitWriter &end_of_block(const HuffmanCode &lit);

private:
    std::string out_;
    size_t nbits_ = 0;
};

}  // namespace kvt

#endif
