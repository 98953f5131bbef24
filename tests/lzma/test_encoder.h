// A small LZMA encoder for the decoder's tests: the caller picks every
// symbol (literal, match, short repeat, end marker), so that a test can
// write streams no compressor writes: any lc/lp/pb the format allows,
// distances past the start, repeats of nothing. Its model is written here
// from the format, apart from the decoder's, and checked against liblzma.
#ifndef KARVEX_TESTS_LZMA_TEST_ENCODER_H
#define KARVEX_TESTS_LZMA_TEST_ENCODER_H

#include <stdint.h>

#include <vector>

// Codes caller-chosen symbols as a range-coded LZMA stream, without searching for matches or
// writing a header. The symbol methods send their decisions through bit(), which narrows low_ and
// range_, and shift_low() moves settled bytes to out_. state_, reps_ and the plain bytes in data_
// pick the probabilities, so each is read before the symbol updates it. Call finish() once, after
// the last symbol or end_marker().
class TestEncoder {
public:
    TestEncoder(unsigned lc, unsigned lp, unsigned pb)
        : lc_(lc), lp_(lp), pb_(pb), literal_((size_t)0x300 << (lc + lp), 1024)
    {
        // The model's probabilities all start at one half.
        for (auto *a : {&is_match_[0][0], &is_rep0_long_[0][0]})
            for (int i = 0; i < 12 * 16; i++)
                a[i] = 1024;
        for (auto *a : {is_rep_, is_rep0_})
            for (int i = 0; i < 12; i++)
                a[i] = 1024;
        for (auto &r : slot_)
            for (auto &p : r)
                p = 1024;
        for (auto &p : special_)
            p = 1024;
        for (auto &p : align_)
            p = 1024;
    }

    void literal(uint8_t byte)
    {
        unsigned ps = pos_state();
        bit(is_match_[state_][ps], 0);
        unsigned prev = data_.empty() ? 0 : data_.back();
        // The context puts the low lp_ bits of the position above the top lc_ bits of the previous
        // byte: lc 3, lp 1, position 5 and previous byte 0x61 give (1 << 3) + 3 = 11.
        size_t ctx = ((data_.size() & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_));
        uint16_t *p = &literal_[0x300 * ctx];
        unsigned symbol = 1;
        if (state_ < 7) {
            for (int i = 7; i >= 0; i--) {
                unsigned b = (byte >> i) & 1;
                bit(p[symbol], b);
                symbol = symbol << 1 | b;
            }
        } else {
            // After a match, the byte at the last distance steers the tree. offs stays 0x100 while
            // the coded bits agree with that byte; at the first difference it becomes 0 and the
            // remaining bits use the plain entries p[symbol].
            unsigned match = back(reps_[0]), offs = 0x100;
            for (int i = 7; i >= 0; i--) {
                match <<= 1;
                unsigned match_bit = match & offs;
                unsigned b = (byte >> i) & 1;
                bit(p[offs + match_bit + symbol], b);
                symbol = symbol << 1 | b;
                offs &= b ? match_bit : ~match_bit;
            }
        }
        // States below 7 mean the last symbol was a literal; 7 to 9 go to 4 to 6, and 10 and 11 to
        // 4 and 5.
        state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
        data_.push_back(byte);
    }

    // A match of len (2..273) bytes from dist (1..) bytes back; a distance
    // before the start copies zeros into the encoder's own history.
    void match(uint32_t dist, unsigned len)
    {
        unsigned ps = pos_state();
        bit(is_match_[state_][ps], 1);
        bit(is_rep_[state_], 0);
        length(match_len_, len, ps);
        state_ = state_ < 7 ? 7 : 10;
        distance(dist - 1, len);
        reps_[3] = reps_[2];
        reps_[2] = reps_[1];
        reps_[1] = reps_[0];
        reps_[0] = dist - 1;
        // data_ grows as it is read, so a match may overlap its own output: after "ab", distance 2
        // and length 4 add "abab".
        for (unsigned i = 0; i < len; i++)
            data_.push_back(back(reps_[0]));
    }

    // One byte from the last match's distance.
    void short_rep()
    {
        unsigned ps = pos_state();
        bit(is_match_[state_][ps], 1);
        bit(is_rep_[state_], 1);
        bit(is_rep0_[state_], 0);
        // This 0 picks the one-byte form. reps_ stays as it is; before the first match it holds 0,
        // which repeats the previous byte.
        bit(is_rep0_long_[state_][ps], 0);
        state_ = state_ < 7 ? 9 : 11;
        data_.push_back(back(reps_[0]));
    }

    void end_marker()
    {
        unsigned ps = pos_state();
        bit(is_match_[state_][ps], 1);
        bit(is_rep_[state_], 0);
        length(match_len_, 2, ps);
        distance(0xFFFFFFFF, 2);
    }

    // The range coder's last bytes; then the stream is done.
    std::vector<uint8_t> finish()
    {
        for (int i = 0; i < 5; i++)
            shift_low();
        return out_;
    }

    const std::vector<uint8_t> &data() const { return data_; }

    // The properties byte.
    uint8_t props() const { return (uint8_t)((pb_ * 5 + lp_) * 9 + lc_); }

private:
    // Lengths 2 to 9 use low and 10 to 17 mid, both by position state; 18 to 273 share high.
    struct LenCoder {
        uint16_t choice = 1024, choice2 = 1024;
        uint16_t low[16][8], mid[16][8], high[256];
        LenCoder()
        {
            for (auto &r : low)
                for (auto &p : r)
                    p = 1024;
            for (auto &r : mid)
                for (auto &p : r)
                    p = 1024;
            for (auto &p : high)
                p = 1024;
        }
    };

    unsigned pos_state() const { return data_.size() & ((1u << pb_) - 1); }
    uint8_t back(uint32_t dist0) const
    {
        return dist0 < data_.size() ? data_[data_.size() - 1 - dist0] : 0;
    }

    void shift_low()
    {
        // A top byte of 0xFF can still be turned to 0 by a later carry, so it is only counted in
        // pending_. Otherwise the cached byte and the 0xFFs waiting behind it go out with the
        // carry added: cache_ 0x12, pending_ 3 and a carry write 0x13, 0, 0.
        if ((uint32_t)low_ < 0xFF000000u || (low_ >> 32) != 0) {
            uint8_t carry = (uint8_t)(low_ >> 32), b = cache_;
            do {
                out_.push_back((uint8_t)(b + carry));
                b = 0xFF;
            } while (--pending_ != 0);
            cache_ = (uint8_t)(low_ >> 24);
        }
        pending_++;
        low_ = (low_ & 0x00FFFFFF) << 8;
    }
    void normalize()
    {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
    void bit(uint16_t &p, unsigned b)
    {
        // p is the chance of a 0 in 2048ths: 1024 moves to 1056 after a 0 and to 992 after a 1.
        // The shift by 5 stops it at 31 and 2017, so neither part of the range becomes empty.
        uint32_t bound = (range_ >> 11) * p;
        if (b == 0) {
            range_ = bound;
            p += (2048 - p) >> 5;
        } else {
            low_ += bound;
            range_ -= bound;
            p -= p >> 5;
        }
        normalize();
    }
    void tree(uint16_t *p, unsigned bits, unsigned value)
    {
        // m gathers the bits already coded behind a leading 1, giving each prefix its own
        // probability: value 5 in 3 bits uses p[1], p[3] and p[6].
        unsigned m = 1;
        for (int i = (int)bits - 1; i >= 0; i--) {
            unsigned b = (value >> i) & 1;
            bit(p[m], b);
            m = m << 1 | b;
        }
    }
    void reverse_tree(uint16_t *p, unsigned bits, unsigned value)
    {
        unsigned m = 1;
        for (unsigned i = 0; i < bits; i++) {
            unsigned b = (value >> i) & 1;
            bit(p[m], b);
            m = m << 1 | b;
        }
    }
    void length(LenCoder &c, unsigned len, unsigned ps)
    {
        unsigned l = len - 2;
        if (l < 8) {
            bit(c.choice, 0);
            tree(c.low[ps], 3, l);
        } else if (l < 16) {
            bit(c.choice, 1);
            bit(c.choice2, 0);
            tree(c.mid[ps], 3, l - 8);
        } else {
            bit(c.choice, 1);
            bit(c.choice2, 1);
            tree(c.high, 8, l - 16);
        }
    }
    void distance(uint32_t d, unsigned len)
    {
        unsigned slot;
        if (d < 4) {
            slot = d;
        } else {
            unsigned top = 31 - __builtin_clz(d);
            // The slot holds the place of the top bit and the bit below it: d 10 has top 3 and
            // slot 6, then base 8 and rest 2 in two direct bits.
            slot = 2 * top + ((d >> (top - 1)) & 1);
        }
        unsigned ls = len - 2 < 3 ? len - 2 : 3;
        tree(slot_[ls], 6, slot);
        if (slot < 4)
            return;
        unsigned direct = (slot >> 1) - 1;
        uint32_t base = (2 | (slot & 1)) << direct, rest = d - base;
        if (slot < 14) {
            reverse_tree(special_ + base - slot - 1, direct, rest);
            return;
        }
        // Far distances send the bits above the lowest four at even odds, with no probability to
        // adapt; the last four go through align_.
        for (int i = (int)direct - 5; i >= 0; i--) {
            range_ >>= 1;
            if ((rest >> (i + 4)) & 1)
                low_ += range_;
            normalize();
        }
        reverse_tree(align_, 4, rest & 15);
    }

    unsigned lc_, lp_, pb_;
    std::vector<uint16_t> literal_;
    uint16_t is_match_[12][16] = {}, is_rep_[12] = {}, is_rep0_[12] = {},
             is_rep0_long_[12][16] = {};
    uint16_t slot_[4][64] = {}, special_[114] = {}, align_[16] = {};
    LenCoder match_len_;
    unsigned state_ = 0;
    uint32_t reps_[4] = {};
    std::vector<uint8_t> data_;

    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t pending_ = 1;
    std::vector<uint8_t> out_;
};

#endif
