// encode.cpp: the encoder driver: one member through the match finder's window,
// coded as literals and matches with one step of look-ahead, into the block writer.
#include <cstdlib>
#include <cstring>

#include "compressor.h"
#include "ku.h"
#include "match_finder.h"

namespace ku {

using match_finder::MatchFinder;

// Turns one member's input into literal and match codes. A caller runs start to set the files and
// zero the counters, optionally prefill, then encode, which fills the window and steps the match
// finder until no input remains or bits.unpackable is set. Later input reaches the window through
// the fread_crc callback, which updates the size and CRC.
Compressor main_compressor;

Compressor::~Compressor() { free(mf); }

void Compressor::start(FILE* in, FILE* out) {
    infile = in;
    bits.outfile = out;
    bits.compsize = 0;
    bits.origsize = 0;
    bits.unpackable = 0;
    crc = 0;
}

void Compressor::allocate_memory() {
    // One match finder serves every later member; encode resets it through init_slide.
    if (mf != nullptr) return;
    mf = static_cast<MatchFinder*>(calloc(1, sizeof(MatchFinder)));
    if (mf == nullptr) error("Out of memory.");
    // The callback holds this, so the Compressor must not move once allocated.
    mf->input = {[](void* from, uint8_t* p, int16_t n) { return static_cast<Compressor*>(from)->fread_crc(p, n); },
                 this};
    mf->marks = &marks;
}

int16_t Compressor::fread_crc(uint8_t* p, int16_t n) { return ku::fread_crc(p, n, infile, bits.origsize, crc); }

void Compressor::fwrite_crc(const uint8_t* p, int16_t n) { ku::fwrite_crc(p, n, bits.outfile, crc); }

// The first fill of the window: up to 8448 bytes of the input at text[8192].
int16_t Compressor::first_fill() {
    if (!prefilled) return fread_crc(&mf->text[WINDOW_SIZE], WINDOW_SIZE + MATCH_MAX);
    prefilled = false;
    int16_t n = prefill_count;
    if (n > 0) memcpy(&mf->text[WINDOW_SIZE], prefill_bytes, static_cast<size_t>(n));
    // Prefilled bytes bypass fread_crc, so they are counted and checksummed here.
    bits.origsize += static_cast<uint32_t>(n);
    update_crc(crc, prefill_bytes, static_cast<uint32_t>(n));
    return n;
}

void Compressor::encode() {
    allocate_memory();
    MatchFinder& m = *mf;
    m.init_slide();
    bw.huf_encode_start();
    m.remainder = first_fill();
    marks.write(".", 1);
    m.matchlen = 0;
    m.pos = WINDOW_SIZE;
    m.insert_node();
    if (m.matchlen > m.remainder) m.matchlen = m.remainder;
    while (m.remainder > 0 && !bits.unpackable) {
        int lastmatchlen = m.matchlen;
        node lastmatchpos = m.matchpos;
        m.get_next_match();
        if (m.matchlen > m.remainder) m.matchlen = m.remainder;
        // The finder is already one byte ahead: after a match of 4, finding 5 here sends text[pos
        // - 1] as a literal and leaves the 5 for the next round. A tie keeps the earlier match.
        if (m.matchlen > lastmatchlen || lastmatchlen < MATCH_MIN) {
            bw.output(m.text[m.pos - 1], 0);
        } else {
            // D - 1 = pos - lastmatchpos - 2; after a slide pos is 8192 lower,
            // which the 13-bit mask takes out.
            bw.output(static_cast<uint16_t>(lastmatchlen + (256 - MATCH_MIN)),
                      static_cast<uint16_t>((m.pos - lastmatchpos - 2) & (WINDOW_SIZE - 1)));
            while (--lastmatchlen > 0) m.get_next_match();
            // The look-ahead already took one step, so a match of 5 needs only four more above;
            // the last one's match may overrun the input.
            if (m.matchlen > m.remainder) m.matchlen = m.remainder;
        }
    }
    bw.huf_encode_end();
}

// Only the pointer is kept: head must stay valid until encode copies it, and count must not exceed
// 8448.
void Compressor::prefill(const uint8_t* head, int16_t count) {
    prefilled = true;
    prefill_bytes = head;
    prefill_count = count;
}

uint8_t* Compressor::window() {
    allocate_memory();
    return &mf->text[WINDOW_SIZE];
}

void Compressor::set_window(const uint8_t* upper) { memcpy(window(), upper, WINDOW_STATE); }

// Before allocation this gives zeros, just what the calloc'd window would hold.
void Compressor::get_window(uint8_t* upper) const {
    if (mf == nullptr)
        memset(upper, 0, WINDOW_STATE);
    else
        memcpy(upper, &mf->text[WINDOW_SIZE], WINDOW_STATE);
}

}  // namespace ku
