// match_finder.cpp: the suffix tree over the sliding window: insertion with the
// longest match, removal of the oldest position, the percolating update, the slide.
#include "match_finder.h"

#include <cassert>
#include <cstring>

namespace ku {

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
static_assert(sizeof(uint64_t) == COMPARE_WORD);

inline bool is_leaf(node r) { return r >= WINDOW_SIZE; }

}  // namespace

// Empties the tree. The first time every entry is set; after that only what
// the last member used: the leaves it reached (all of them once it slid), the
// internal nodes below fresh, and the chain heads those nodes were first on.
// Every other entry still holds what an empty tree holds: a chain head that is
// not 0 has its first node's prev pointing back at it, and the free list runs
// on from fresh in order, as it was set.
void MatchFinder::init_slide() {
    // A root's level and position are never written after this: only its
    // children change.
    for (int i = WINDOW_SIZE; i < NODE_SIZE; i++) nodes[i].children = 0;
    if (!emptied_once)
        for (int i = WINDOW_SIZE; i < NODE_SIZE; i++) {
            nodes[i].level = 1;
            nodes[i].position = 0;
        }
    if (!emptied_once || slid || pos < WINDOW_SIZE) {
        for (int i = WINDOW_SIZE; i < LEAF_END; i++) nodes[i].parent = 0;
        for (int i = 1; i < WINDOW_SIZE - 1; i++) nodes[i].next = static_cast<node>(i + 1);
        nodes[WINDOW_SIZE - 1].next = 0;
        for (int i = 0; i < SLOTS; i++) slots[i] = 0;
    } else {
        for (int i = WINDOW_SIZE; i <= pos; i++) {
            TreeNode& n = nodes[i];
            if (n.prev < 0) slots[~n.prev] = 0;
            n.parent = 0;
        }
        for (int i = 1; i < fresh; i++) {
            TreeNode& n = nodes[i];
            if (n.prev < 0) slots[~n.prev] = 0;
            n.next = static_cast<node>(i + 1 < WINDOW_SIZE ? i + 1 : 0);
        }
    }
    emptied_once = true;
    slid = false;
    avail = 1;
    fresh = 1;
    assert(is_empty());
}

// Whether the tree holds what init_slide leaves: every chain empty, no leaf in
// the tree, and the free list 1, 2, ... 8191 in order.
bool MatchFinder::is_empty() const {
    for (int i = 0; i < SLOTS; i++)
        if (slots[i] != 0) return false;
    for (int i = WINDOW_SIZE; i < LEAF_END; i++)
        if (nodes[i].parent != 0) return false;
    for (int i = 1; i < WINDOW_SIZE; i++)
        if (nodes[i].next != (i + 1 < WINDOW_SIZE ? i + 1 : 0)) return false;
    return avail == 1;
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
    // The pool never runs dry: each internal node has two children or more.
    assert(nw > 0 && nw < WINDOW_SIZE);
    if (nw >= fresh) fresh = static_cast<node>(nw + 1);
    // The new node's depth lies strictly between its parent's and old's.
    assert(matchlen > nodes[nodes[old].parent].level);
    assert(matchlen < (is_leaf(old) ? MATCH_MAX : nodes[old].level));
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

// Where a search re-enters the tree inside a long match: the previous position
// matched matchlen bytes at matchpos, so this one matches at least matchlen - 1
// (already counted) at matchpos + 1. From that leaf (forwarded past replaced
// ones) climbs to the deepest ancestor q of level below matchlen, gives the
// nodes above it pos by the percolating update, and returns q's child.
inline node MatchFinder::reenter(node& q) {
    node r = static_cast<node>((matchpos + 1) | WINDOW_SIZE);
    while ((q = nodes[r].parent) == 0) r = nodes[r].next;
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
    return r;
}

// The first offset from k on, below j, where the texts at pos and at matchpos
// differ, eight bytes at a time; j when they agree up to j.
inline int MatchFinder::first_difference(int k, int j) const {
    const uint8_t* t1 = &text[pos];
    const uint8_t* t2 = &text[matchpos];
    while (k < j) {
        uint64_t d = word_at(t1 + k) ^ word_at(t2 + k);
        if (d != 0) {
            k += __builtin_ctzll(d) >> 3;
            return k < j ? k : j;
        }
        k += COMPARE_WORD;
    }
    return j;
}

// The 256 bytes at pos equal those of leaf r, a child of q: pos takes r's
// place, and r leaves the tree, forwarding to pos.
inline void MatchFinder::replace_leaf(node r, node q) {
    assert(is_leaf(r) && nodes[r].parent == q);
    take_place(r, pos);
    nodes[pos].parent = q;
    nodes[q].children ^= static_cast<node>(r ^ pos);
    nodes[r].parent = 0;
    nodes[r].next = pos;
}

// Inserts the position pos and finds its longest match among the window's
// earlier positions: matchlen, and matchpos (left alone when matchlen is 1).
void MatchFinder::insert_node() {
    node q, r;
    if (matchlen >= REENTER_FROM) {
        matchlen--;
        r = reenter(q);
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
        if (is_leaf(r)) {
            j = MATCH_MAX;
            matchpos = r;
        } else {
            j = nodes[r].level;
            matchpos = static_cast<node>(unflagged(nodes[r].position));
        }
        if (matchpos >= pos) matchpos = static_cast<node>(matchpos - WINDOW_SIZE);
        // Every stored number names one of the 8192 window positions.
        assert(matchpos >= pos - WINDOW_SIZE && matchpos < pos);
        int k = first_difference(matchlen, j);
        matchlen = k;
        if (k < j) {
            split(r);
            return;
        }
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
    replace_leaf(r, q);
}

// Carries the position of r, which is merged away, up from its parent by the
// percolating update, each node written keeping the more recent position.
inline void MatchFinder::carry_up(node r) {
    int sp = text_index(unflagged(nodes[r].position));
    node q = nodes[r].parent;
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
}

// Node r, left with one child, leaves the tree: the child takes its place on
// its chain and under its parent, and r heads the free list.
inline void MatchFinder::merge(node r) {
    TreeNode& rn = nodes[r];
    node s = rn.children;
    assert(s != 0 && nodes[s].parent == r);
    assert(is_leaf(s) || nodes[s].level > rn.level);
    unlink_node(s);
    take_place(r, s);
    node p = rn.parent;
    nodes[s].parent = p;
    nodes[p].children ^= static_cast<node>(r ^ s);
    rn.parent = 0;
    rn.next = avail;
    avail = r;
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
    if (r >= WINDOW_SIZE) return;  // a root
    if (--rn.childcount > 1) return;
    // A node never has fewer than two children: at one it is merged away.
    assert(rn.childcount == 1);
    carry_up(r);
    merge(r);
}

// Moves to the next position, sliding the window by 8192 bytes when pos
// reaches 16384, then removes the oldest leaf and inserts the new one.
void MatchFinder::get_next_match() {
    remainder--;
    if (++pos == LEAF_END) {
        slid = true;
        memmove(&text[0], &text[WINDOW_SIZE], KEEP_AT_SLIDE);
        int16_t n = input.read(input.from, &text[KEEP_AT_SLIDE], WINDOW_SIZE);
        remainder += n;
        pos = WINDOW_SIZE;
        marks->write(".", 1);
    }
    // The parent of the leaf that the next step removes, fetched early.
    int ahead = pos + 1 < LEAF_END ? pos + 1 : pos + 1 - WINDOW_SIZE;
    __builtin_prefetch(&nodes[nodes[ahead].parent]);
    delete_node();
    insert_node();
}

}  // namespace match_finder

}  // namespace ku
