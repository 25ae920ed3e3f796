// encode.cpp: the compressor's sliding-dictionary stage: the match finder (a
// suffix tree over the 8192-byte window) and the driver that codes one member.
#include <cstdlib>
#include <cstring>

#include "../platform/console.h"
#include "encode_probe.h"
#include "ku.h"

namespace {

constexpr int PASS_UP_FLAG = 0x8000;
constexpr int TEXT_SIZE = 2 * WINDOW_SIZE + MATCH_MAX;  // 16640
constexpr int NODE_SIZE = WINDOW_SIZE + MATCH_MAX;      // internal nodes and roots: 8448
constexpr int LEAF_END = 2 * WINDOW_SIZE;               // 16384: end of the leaf numbers
constexpr int SLOT_SHIFT = WINDOW_BITS - 9;

// The chain that holds the child of q beginning with byte c.
constexpr int slot(int q, int c) { return q + (c << SLOT_SHIFT) + LEAF_END; }

constexpr int NEXT_SIZE = slot(NODE_SIZE - 1, 255) + 1;  // nodes, then child slots up to 28911
static_assert(NEXT_SIZE == 28912);

// The window and the tree, allocated once per run and zeroed at allocation.
uint8_t* text;
uint8_t* level;
uint8_t* childcount;
node* position;
node* parent;
node* prev;
node* next;

node pos;
node matchpos;
int16_t matchlen;
int16_t remainder;
node avail;

// A stored leaf number or position as a text index: numbers from pos on stand
// for the index 8192 lower.
inline int text_index(int n) { return n >= pos ? n - WINDOW_SIZE : n; }

inline int unflagged(node v) { return v & (PASS_UP_FLAG - 1); }
inline bool flagged(node v) { return (v & PASS_UP_FLAG) != 0; }

template <typename T>
T* allocate(size_t count) {
    T* p = static_cast<T*>(calloc(count, sizeof(T)));
    if (p == nullptr) error("Out of memory.");
    return p;
}

void allocate_memory() {
    if (next != nullptr) return;
    text = allocate<uint8_t>(TEXT_SIZE);
    level = allocate<uint8_t>(NODE_SIZE);
    childcount = allocate<uint8_t>(NODE_SIZE);
    position = allocate<node>(NODE_SIZE);
    parent = allocate<node>(LEAF_END);
    prev = allocate<node>(LEAF_END);
    next = allocate<node>(NEXT_SIZE);
}

void init_slide() {
    for (int i = WINDOW_SIZE; i < NODE_SIZE; i++) {
        level[i] = 1;
        position[i] = 0;
    }
    for (int i = WINDOW_SIZE; i < LEAF_END; i++) parent[i] = 0;
    avail = 1;
    for (int i = 1; i < WINDOW_SIZE - 1; i++) next[i] = static_cast<node>(i + 1);
    next[WINDOW_SIZE - 1] = 0;
    for (int i = LEAF_END; i < NEXT_SIZE; i++) next[i] = 0;
}

// The child of q that begins with byte c, or 0. parent[0] = q ends the walk.
inline node child(node q, uint8_t c) {
    node r = next[slot(q, c)];
    parent[0] = q;
    while (parent[r] != q) r = next[r];
    return r;
}

// Links r at the head of the chain of q's child slot for byte c.
inline void makechild(node q, uint8_t c, node r) {
    int h = slot(q, c);
    node t = next[h];
    next[h] = r;
    next[r] = t;
    prev[t] = r;
    prev[r] = static_cast<node>(h);
    parent[r] = q;
    childcount[q]++;
}

// Node nw takes old's place on old's chain: it has the same parent and the same
// first byte (a split above old, a leaf replacing old, old's last child).
inline void take_place(node old, node nw) {
    node t = prev[old];
    prev[nw] = t;
    next[t] = nw;
    t = next[old];
    next[nw] = t;
    prev[t] = nw;
}

// Takes node r off its chain.
inline void unlink_node(node r) {
    node a = prev[r];
    node b = next[r];
    next[a] = b;
    prev[b] = a;
}

// A new internal node at depth matchlen above old, with the children old and pos.
void split(node old) {
    node nw = avail;
    avail = next[nw];
    childcount[nw] = 0;
    take_place(old, nw);
    parent[nw] = parent[old];
    level[nw] = static_cast<uint8_t>(matchlen);
    position[nw] = pos;
    makechild(nw, text[matchpos + matchlen], old);
    makechild(nw, text[pos + matchlen], pos);
}

// Inserts the position pos and finds its longest match among the window's
// earlier positions: matchlen, and matchpos (left alone when matchlen is 1).
void insert_node() {
    node q, r;
    if (matchlen >= 4) {
        // The previous position matched matchlen bytes at matchpos, so this one
        // matches one byte fewer at matchpos + 1: enter the tree there.
        matchlen--;
        r = static_cast<node>((matchpos + 1) | WINDOW_SIZE);
        while ((q = parent[r]) == 0) r = next[r];  // forwarded past a replaced leaf
        while (level[q] >= matchlen) {
            r = q;
            q = parent[q];
        }
        node t = q;
        while (flagged(position[t])) {
            position[t] = pos;
            t = parent[t];
        }
        if (t < WINDOW_SIZE) position[t] = static_cast<node>(pos | PASS_UP_FLAG);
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
            j = level[r];
            matchpos = static_cast<node>(unflagged(position[r]));
        }
        if (matchpos >= pos) matchpos = static_cast<node>(matchpos - WINDOW_SIZE);
        const uint8_t* t1 = &text[pos];
        const uint8_t* t2 = &text[matchpos];
        while (matchlen < j) {
            if (t1[matchlen] != t2[matchlen]) {
                split(r);
                return;
            }
            matchlen++;
        }
        if (matchlen >= MATCH_MAX) break;
        position[r] = pos;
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
    parent[pos] = q;
    parent[r] = 0;
    next[r] = pos;
}

// Removes the leaf numbered pos, the position 8192 behind the current one; an
// internal node left with one child is merged into that child.
void delete_node() {
    if (parent[pos] == 0) return;
    unlink_node(pos);
    node r = parent[pos];
    parent[pos] = 0;
    if (r >= WINDOW_SIZE) return;
    if (--childcount[r] > 1) return;

    // Carry the position of r up, keeping the more recent one at each node.
    int t = text_index(unflagged(position[r]));
    int sp = t;
    node q = parent[r];
    while (flagged(position[q])) {
        int u = text_index(unflagged(position[q]));
        if (u > sp) sp = u;
        position[q] = static_cast<node>(sp | WINDOW_SIZE);
        q = parent[q];
    }
    if (q < WINDOW_SIZE) {
        int u = text_index(position[q]);
        if (u > sp) sp = u;
        position[q] = static_cast<node>(sp | WINDOW_SIZE | PASS_UP_FLAG);
    }

    // The last child takes r's place on r's chain.
    node s = child(r, text[t + level[r]]);
    unlink_node(s);
    take_place(r, s);
    parent[s] = parent[r];
    parent[r] = 0;
    next[r] = avail;
    avail = r;
}

// Moves to the next position, sliding the window by 8192 bytes when pos
// reaches 16384, then removes the oldest leaf and inserts the new one.
void get_next_match() {
    remainder--;
    if (++pos == LEAF_END) {
        memmove(&text[0], &text[WINDOW_SIZE], WINDOW_SIZE + MATCH_MAX);
        int16_t n = fread_crc(&text[WINDOW_SIZE + MATCH_MAX], WINDOW_SIZE, infile);
        remainder = static_cast<int16_t>(remainder + n);
        pos = WINDOW_SIZE;
        err_write(".", 1);
    }
    delete_node();
    insert_node();
}

}  // namespace

void encode() {
    allocate_memory();
    init_slide();
    huf_encode_start();
    remainder = fread_crc(&text[WINDOW_SIZE], WINDOW_SIZE + MATCH_MAX, infile);
    err_write(".", 1);
    matchlen = 0;
    pos = WINDOW_SIZE;
    insert_node();
    if (matchlen > remainder) matchlen = remainder;
    while (remainder > 0 && !unpackable) {
        int16_t lastmatchlen = matchlen;
        node lastmatchpos = matchpos;
        get_next_match();
        if (matchlen > remainder) matchlen = remainder;
        if (matchlen > lastmatchlen || lastmatchlen < MATCH_MIN) {
            output(text[pos - 1], 0);
        } else {
            // D - 1 = pos - lastmatchpos - 2; after a slide pos is 8192 lower,
            // which the 13-bit mask takes out.
            output(static_cast<uint16_t>(lastmatchlen + (256 - MATCH_MIN)),
                   static_cast<uint16_t>((pos - lastmatchpos - 2) & (WINDOW_SIZE - 1)));
            while (--lastmatchlen > 0) get_next_match();
            if (matchlen > remainder) matchlen = remainder;
        }
    }
    huf_encode_end();
}

namespace encode_probe {

State state() {
    return State{text, level, childcount, position, parent, prev, next, &pos, &matchpos, &matchlen, &remainder, &avail};
}

void allocate_memory() { ::allocate_memory(); }
void init_slide() { ::init_slide(); }
node child(node q, uint8_t c) { return ::child(q, c); }
void insert_node() { ::insert_node(); }
void delete_node() { ::delete_node(); }
void get_next_match() { ::get_next_match(); }

}  // namespace encode_probe
