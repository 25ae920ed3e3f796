// encode.cpp: the compressor's sliding-dictionary stage: the match finder (a
// suffix tree over the 8192-byte window) and the driver that codes one member.
#include <cstdlib>
#include <cstring>

#include "compressor.h"
#include "ku.h"
#include "match_finder.h"

namespace match_finder {

namespace {

inline int unflagged(node v) { return v & (PASS_UP_FLAG - 1); }
inline bool flagged(node v) { return (v & PASS_UP_FLAG) != 0; }

// Eight text bytes as one word; the text has slack for the last ones.
inline uint64_t word_at(const uint8_t* p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

}  // namespace

void MatchFinder::init_slide() {
    for (int i = WINDOW_SIZE; i < NODE_SIZE; i++) {
        nodes[i].level = 1;
        nodes[i].position = 0;
        nodes[i].children = 0;
    }
    for (int i = WINDOW_SIZE; i < LEAF_END; i++) nodes[i].parent = 0;
    avail = 1;
    for (int i = 1; i < WINDOW_SIZE - 1; i++) nodes[i].next = static_cast<node>(i + 1);
    nodes[WINDOW_SIZE - 1].next = 0;
    for (int i = 0; i < SLOTS; i++) slots[i] = 0;
}

// The child of q that begins with byte c, or 0. The sentinel parent of node 0
// ends the walk.
node MatchFinder::child(node q, uint8_t c) {
    node r = slots[slot(q, c)];
    nodes[0].parent = q;
    while (nodes[r].parent != q) r = nodes[r].next;
    return r;
}

// Links r at the head of the chain of q's child slot for byte c.
inline void MatchFinder::makechild(node q, uint8_t c, node r) {
    int h = slot(q, c);
    node t = slots[h];
    slots[h] = r;
    TreeNode& n = nodes[r];
    n.next = t;
    nodes[t].prev = r;
    n.prev = static_cast<node>(~h);
    n.parent = q;
    nodes[q].childcount++;
    nodes[q].children ^= r;
}

// Node nw takes old's place on old's chain: it has the same parent and the same
// first byte (a split above old, a leaf replacing old, old's last child).
inline void MatchFinder::take_place(node old, node nw) {
    node t = nodes[old].prev;
    nodes[nw].prev = t;
    next_of(t) = nw;
    t = nodes[old].next;
    nodes[nw].next = t;
    nodes[t].prev = nw;
}

// Takes node r off its chain.
inline void MatchFinder::unlink_node(node r) {
    node a = nodes[r].prev;
    node b = nodes[r].next;
    next_of(a) = b;
    nodes[b].prev = a;
}

// A new internal node at depth matchlen above old, with the children old and pos.
inline void MatchFinder::split(node old) {
    node nw = avail;
    TreeNode& n = nodes[nw];
    avail = n.next;
    n.childcount = 0;
    n.children = 0;
    take_place(old, nw);
    node p = nodes[old].parent;
    n.parent = p;
    nodes[p].children ^= static_cast<node>(old ^ nw);
    n.level = static_cast<uint8_t>(matchlen);
    n.position = pos;
    makechild(nw, text[matchpos + matchlen], old);
    makechild(nw, text[pos + matchlen], pos);
}

// Inserts the position pos and finds its longest match among the window's
// earlier positions: matchlen, and matchpos (left alone when matchlen is 1).
void MatchFinder::insert_node() {
    node q, r;
    if (matchlen >= 4) {
        // The previous position matched matchlen bytes at matchpos, so this one
        // matches one byte fewer at matchpos + 1: enter the tree there.
        matchlen--;
        r = static_cast<node>((matchpos + 1) | WINDOW_SIZE);
        while ((q = nodes[r].parent) == 0) r = nodes[r].next;  // forwarded past a replaced leaf
        while (nodes[q].level >= matchlen) {
            r = q;
            q = nodes[q].parent;
        }
        node t = q;
        while (flagged(nodes[t].position)) {
            nodes[t].position = pos;
            t = nodes[t].parent;
        }
        if (t < WINDOW_SIZE) nodes[t].position = static_cast<node>(pos | PASS_UP_FLAG);
    } else {
        q = static_cast<node>(text[pos] + WINDOW_SIZE);
        uint8_t c = text[pos + 1];
        if ((r = child(q, c)) == 0) {
            makechild(q, c, pos);
            matchlen = 1;
            return;
        }
        matchlen = 2;
    }

    for (;;) {
        int j;
        if (r >= WINDOW_SIZE) {
            j = MATCH_MAX;
            matchpos = r;
        } else {
            j = nodes[r].level;
            matchpos = static_cast<node>(unflagged(nodes[r].position));
        }
        if (matchpos >= pos) matchpos = static_cast<node>(matchpos - WINDOW_SIZE);
        // The first byte from matchlen on where the texts differ, eight at a time.
        const uint8_t* t1 = &text[pos];
        const uint8_t* t2 = &text[matchpos];
        int k = matchlen;
        while (k < j) {
            uint64_t d = word_at(t1 + k) ^ word_at(t2 + k);
            if (d != 0) {
                k += __builtin_ctzll(d) >> 3;
                break;
            }
            k += 8;
        }
        if (k < j) {
            matchlen = static_cast<int16_t>(k);
            split(r);
            return;
        }
        matchlen = static_cast<int16_t>(j);
        if (matchlen >= MATCH_MAX) break;
        nodes[r].position = pos;
        q = r;
        uint8_t c = text[pos + matchlen];
        if ((r = child(q, c)) == 0) {
            makechild(q, c, pos);
            return;
        }
        matchlen++;
    }

    // The 256 bytes at pos equal those of leaf r: pos takes r's place, and r
    // forwards to pos.
    take_place(r, pos);
    nodes[pos].parent = q;
    nodes[q].children ^= static_cast<node>(r ^ pos);
    nodes[r].parent = 0;
    nodes[r].next = pos;
}

// Removes the leaf numbered pos, the position 8192 behind the current one; an
// internal node left with one child is merged into that child.
void MatchFinder::delete_node() {
    if (nodes[pos].parent == 0) return;
    unlink_node(pos);
    node r = nodes[pos].parent;
    nodes[pos].parent = 0;
    TreeNode& rn = nodes[r];
    rn.children ^= pos;
    if (r >= WINDOW_SIZE) return;
    if (--rn.childcount > 1) return;

    // Carry the position of r up, keeping the more recent one at each node.
    int sp = text_index(unflagged(rn.position));
    node q = rn.parent;
    while (flagged(nodes[q].position)) {
        int u = text_index(unflagged(nodes[q].position));
        if (u > sp) sp = u;
        nodes[q].position = static_cast<node>(sp | WINDOW_SIZE);
        q = nodes[q].parent;
    }
    if (q < WINDOW_SIZE) {
        int u = text_index(nodes[q].position);
        if (u > sp) sp = u;
        nodes[q].position = static_cast<node>(sp | WINDOW_SIZE | PASS_UP_FLAG);
    }

    // The last child takes r's place on r's chain.
    node s = rn.children;
    unlink_node(s);
    take_place(r, s);
    node p = rn.parent;
    nodes[s].parent = p;
    nodes[p].children ^= static_cast<node>(r ^ s);
    rn.parent = 0;
    rn.next = avail;
    avail = r;
}

}  // namespace match_finder

using match_finder::MatchFinder;

Compressor::~Compressor() {
    free(mf);
    free(bw.buf);
}

void Compressor::start(FILE* in, FILE* out) {
    infile = in;
    bits.outfile = out;
    bits.compsize = 0;
    bits.origsize = 0;
    bits.unpackable = 0;
    crc = 0;
}

void Compressor::allocate_memory() {
    if (mf != nullptr) return;
    mf = static_cast<MatchFinder*>(calloc(1, sizeof(MatchFinder)));
    if (mf == nullptr) error("Out of memory.");
}

// The first fill of the window: up to 8448 bytes of the input at text[8192].
int16_t Compressor::first_fill() {
    if (!prefilled) return fread_crc(&mf->text[WINDOW_SIZE], WINDOW_SIZE + MATCH_MAX);
    prefilled = false;
    int16_t n = prefill_count;
    if (n > 0) memcpy(&mf->text[WINDOW_SIZE], prefill_bytes, static_cast<size_t>(n));
    bits.origsize += static_cast<uint32_t>(n);
    update_crc(crc, prefill_bytes, static_cast<uint32_t>(n));
    return n;
}

// Moves to the next position, sliding the window by 8192 bytes when pos
// reaches 16384, then removes the oldest leaf and inserts the new one.
void Compressor::get_next_match() {
    MatchFinder& m = *mf;
    m.remainder--;
    if (++m.pos == match_finder::LEAF_END) {
        memmove(&m.text[0], &m.text[WINDOW_SIZE], WINDOW_SIZE + MATCH_MAX);
        int16_t n = fread_crc(&m.text[WINDOW_SIZE + MATCH_MAX], WINDOW_SIZE);
        m.remainder = static_cast<int16_t>(m.remainder + n);
        m.pos = WINDOW_SIZE;
        marks.write(".", 1);
    }
    // The parent of the leaf that the next step removes, fetched early.
    int ahead = m.pos + 1 < match_finder::LEAF_END ? m.pos + 1 : m.pos + 1 - WINDOW_SIZE;
    __builtin_prefetch(&m.nodes[m.nodes[ahead].parent]);
    m.delete_node();
    m.insert_node();
}

void Compressor::encode() {
    allocate_memory();
    MatchFinder& m = *mf;
    m.init_slide();
    huf_encode_start();
    m.remainder = first_fill();
    marks.write(".", 1);
    m.matchlen = 0;
    m.pos = WINDOW_SIZE;
    m.insert_node();
    if (m.matchlen > m.remainder) m.matchlen = m.remainder;
    while (m.remainder > 0 && !bits.unpackable) {
        int16_t lastmatchlen = m.matchlen;
        node lastmatchpos = m.matchpos;
        get_next_match();
        if (m.matchlen > m.remainder) m.matchlen = m.remainder;
        if (m.matchlen > lastmatchlen || lastmatchlen < MATCH_MIN) {
            output(m.text[m.pos - 1], 0);
        } else {
            // D - 1 = pos - lastmatchpos - 2; after a slide pos is 8192 lower,
            // which the 13-bit mask takes out.
            output(static_cast<uint16_t>(lastmatchlen + (256 - MATCH_MIN)),
                   static_cast<uint16_t>((m.pos - lastmatchpos - 2) & (WINDOW_SIZE - 1)));
            while (--lastmatchlen > 0) get_next_match();
            if (m.matchlen > m.remainder) m.matchlen = m.remainder;
        }
    }
    huf_encode_end();
}

void Compressor::prefill(const uint8_t* head, int16_t count) {
    prefilled = true;
    prefill_bytes = head;
    prefill_count = count;
}

void Compressor::set_window(const uint8_t* upper) {
    allocate_memory();
    memcpy(&mf->text[WINDOW_SIZE], upper, WINDOW_STATE);
}

void Compressor::get_window(uint8_t* upper) const {
    if (mf == nullptr)
        memset(upper, 0, WINDOW_STATE);
    else
        memcpy(upper, &mf->text[WINDOW_SIZE], WINDOW_STATE);
}
