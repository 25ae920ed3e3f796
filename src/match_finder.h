// match_finder.h: the match finder: the member's input in a sliding window of
// 8192 positions, every position kept in a suffix tree that finds its longest match.
#pragma once

#include <cstdint>

#include "ku.h"
#include "marks.h"

namespace ku {

// Algorithm
// =========
//
// The trie. Every window position stands for the string that begins there, cut
// at MATCH_MAX (256) bytes. The strings are kept in a Patricia trie: a path
// from a root spells a common beginning, an edge may stand for many bytes, and
// an internal node exists only where two strings part. Root 8192 + b holds the
// strings that begin with byte b, so every root has level 1. An internal node's
// level is the number of bytes that all strings below it share (2 to 255); a
// leaf counts as level MATCH_MAX. The bytes of an edge are not stored: each
// internal node keeps, in position, one window position of its subtree, and the
// text there is what the search compares against.
//
// Node numbers. One 16-bit space numbers every node: 0 is "no node", 1 .. 8191
// the internal nodes (a pool with a free list through next), 8192 .. 16383 the
// leaves and 8192 .. 8447 the roots. A root is never a child and a leaf is
// never a parent, so the two share numbers: a root uses position, level,
// childcount and children; a leaf parent, next and prev.
//
// The leaf-number rule. The window is text[pos - 8192 .. pos - 1] behind the
// current position pos (8192 .. 16383), and the leaf of text index i is
// i | WINDOW_SIZE: indexes 8192 .. 16383 keep their number, those below 8192
// gain 8192, so the number is 8192 + (i mod 8192) and the 8192 window indexes
// get the 8192 leaf numbers one to one. A number n reads back as text index n
// when n < pos, else n - 8192 (text_index). When pos reaches 16384 the window
// slides: text[8192 ..] moves to text[0 ..] and pos becomes 8192. An index i
// taken before the slide names the byte now at i - 8192, and (i - 8192) |
// WINDOW_SIZE equals i | WINDOW_SIZE, so no stored number has to change: `|
// WINDOW_SIZE` gives the same leaf on either side of a slide. That is why the
// re-entry of insert_node may take matchpos, found one step earlier, across a
// slide; and why the update in delete_node may store a text index it has just
// compared (the more recent of two indexes is the larger) as index | WINDOW_SIZE.
// The leaf numbered pos is the position 8192 behind: delete_node takes it out
// just before pos goes in under the same number.
//
// The child slots. A node has no list of its children. The child of q that
// begins with byte c sits on the chain of slot(q, c), one of SLOTS chain heads
// shared by all nodes: the chain's nodes are linked through next and prev, the
// first one's prev holds ~slot (negative), and the one whose parent is q is the
// child sought (node 0's parent is set to q first, so the walk needs no end
// test). slot() spreads the parents by a multiplicative hash and adds c, so for
// one q the 256 bytes fall on 256 different slots. A node that takes another's
// place in the tree (a new node above it at a split, a leaf that replaces it at
// MATCH_MAX, its last child when it is merged away) has the same parent and the
// same first byte, so it takes over its place on the chain as it stands. Each
// node also keeps the XOR of its children's numbers (children), which names the
// last child once only one is left, for the merge.
//
// The search. insert_node descends from the root of text[pos], comparing the
// text at pos with that at each node's position, from the bytes already known
// to agree up to the node's level, eight bytes at a time. Where they part, split
// makes a new node at that depth above the node reached; where a child is
// missing, pos becomes that child; where 256 bytes agree with a leaf, pos takes
// the leaf's place and the old leaf leaves the tree, its next forwarding to pos.
// matchlen and matchpos are what agreed longest. Inside a long match (matchlen 4
// or more) the next position agrees at least matchlen - 1 bytes with matchpos +
// 1, so the search re-enters there instead: at that leaf (forwarded past a
// replaced one), climbing to the deepest ancestor of level below matchlen.
//
// The percolating update and PASS_UP_FLAG. The search must find, at every node
// it passes, a recent position of the node's subtree: the one reported as
// matchpos, the nearest of the strings that agree. Every node the descent passes
// is given pos. A search that re-enters below the root has not passed the nodes
// above its entry, so they would keep older positions. Rewriting every ancestor
// at every step would cost a climb per byte; instead the update climbs from the
// entry node with one flag bit per node, bit 15 of position. A node that is
// reached with the flag clear is given pos, its flag is set, and the climb stops
// there; a node reached with the flag set is given pos, the flag is cleared, and
// the climb goes on to its parent. So an update goes one level further each
// time it reaches a node twice, the cost per step stays small, and each
// ancestor is refreshed at least every second time an update reaches the node
// below it. Roots hold position 0 with the flag clear: they end every climb and
// are never written. When a leaf leaves and its parent is left with one child,
// the parent is merged away, and its position is carried up by the same climb,
// each node written keeping the more recent of its own and the carried one.
//
// Invariants, checked by assert in builds without NDEBUG: every internal node
// in the tree has two children or more, a node left with one is merged away at
// once, so the 8191 nodes of the pool always suffice; level rises strictly from
// a node to its children (a leaf counting as MATCH_MAX); every number stored in
// the tree reads back as one of the window's 8192 positions.

namespace match_finder {

constexpr int PASS_UP_FLAG = 0x8000;                    // bit 15 of an internal node's position
constexpr int TEXT_SIZE = 2 * WINDOW_SIZE + MATCH_MAX;  // 16640: the window and the look-ahead past its end
constexpr int NODE_SIZE = WINDOW_SIZE + MATCH_MAX;      // 8448: internal nodes and roots
constexpr int LEAF_END = 2 * WINDOW_SIZE;               // 16384: end of the leaf numbers; pos that slides
constexpr int KEEP_AT_SLIDE = WINDOW_SIZE + MATCH_MAX;  // 8448 bytes moved down at a slide
constexpr int COMPARE_WORD = 8;                         // bytes the search compares at once
constexpr int TEXT_SLACK = COMPARE_WORD;                // room for the last word compared
constexpr int REENTER_FROM = MATCH_MIN + 1;             // a match this long lets the next search re-enter

// The leaf-number rule sets the one bit WINDOW_BITS, and the flag stays clear of
// every node number.
static_assert(WINDOW_SIZE == 1 << WINDOW_BITS);
static_assert(LEAF_END <= PASS_UP_FLAG && PASS_UP_FLAG <= 0x8000);
// A level below MATCH_MAX fits its byte.
static_assert(MATCH_MAX - 1 <= UINT8_MAX);
// The search compares words from pos + matchlen while matchlen < MATCH_MAX: the
// last word starts at most at 16383 + 255 and ends inside the text's slack.
static_assert(LEAF_END - 1 + MATCH_MAX - 1 + COMPARE_WORD <= TEXT_SIZE + TEXT_SLACK);

// Child slots: the chain that holds the child of q beginning with byte c. The
// parents are spread by a multiplicative hash; for one q every c has its own
// slot, so a chain holds at most one child of q.
constexpr int SLOTS = 1 << 15;
constexpr int slot(int q, int c) {
    return static_cast<int>(((static_cast<uint32_t>(q) * 0x9E3779B1u) >> 17) + static_cast<uint32_t>(c)) & (SLOTS - 1);
}
// The 256 bytes of one parent get 256 slots, and ~slot, the mark of a chain's
// first node, stays a negative node.
static_assert(SLOTS >= 256 && SLOTS <= 0x8000);

// One node number's entries. Internal nodes (1..8191) use them all; a leaf
// (8192..16383) uses parent, next and prev; a root (8192..8447, the numbers
// of the first leaves) uses position, level, childcount and children.
struct TreeNode {
    node parent;
    node next;      // next on the chain, next free node, or the leaf that replaced this one
    node prev;      // previous on the chain; the first on a chain holds ~slot (negative)
    node position;  // a recent leaf number of the subtree, PASS_UP_FLAG in bit 15
    uint8_t level;
    uint8_t childcount;  // modulo 256
    node children;       // the children's numbers XORed: the last child once one is left
    uint32_t unused;
};
// A node is read in one memory access.
static_assert(sizeof(TreeNode) == 16);

// Where the window's bytes come from at a slide: read puts up to n bytes of the
// member's input at p and returns how many (fewer only at its end).
struct Input {
    int16_t (*read)(void* from, uint8_t* p, int16_t n);
    void* from;
};

// The window and the tree, allocated zeroed once by the compressor that holds
// it (which sets input and marks) and used for member after member. For each
// member the driver calls init_slide, fills text[8192 ..] and sets remainder,
// matchlen 0 and pos 8192, calls insert_node once and then get_next_match for
// each further position.
struct MatchFinder {
    TreeNode nodes[LEAF_END];
    node slots[SLOTS];  // the first node of each chain, 0 when empty
    uint8_t text[TEXT_SIZE + TEXT_SLACK];

    node pos;           // the current position: text index and leaf number, 8192 .. 16383
    node matchpos;      // where the last insertion's match starts (a text index); kept when it found only 1 byte
    int matchlen;       // that match's length, 1 .. 256
    int remainder;      // input bytes read at text[pos] and after, not yet passed
    node avail;         // the first free internal node
    node fresh;         // the internal nodes from here on have not been taken since the tree was emptied
    bool slid;          // the window slid since the tree was emptied
    bool emptied_once;  // init_slide has set every entry

    Input input;         // the slides' reads
    const Marks* marks;  // one "." per slide

    // Empties the tree for a new member, undoing only what the last one used.
    void init_slide();
    // Whether the tree is as init_slide leaves it (a check for tests and asserts).
    bool is_empty() const;
    // Moves pos on by one, sliding the window when pos reaches 16384, then
    // takes out the leaf 8192 behind and inserts pos.
    void get_next_match();
    // Inserts pos and sets matchlen and matchpos to its longest match.
    void insert_node();
    // Takes out the leaf numbered pos, if it is in the tree.
    void delete_node();
    // The child of q that begins with byte c, or 0.
    node child(node q, uint8_t c);

    int text_index(int n) const { return n >= pos ? n - WINDOW_SIZE : n; }

private:
    // The entry that links to the node after t on its chain: a slot or a node.
    node& next_of(node t) { return t < 0 ? slots[~t] : nodes[t].next; }
    void makechild(node q, uint8_t c, node r);
    void take_place(node old, node nw);
    void unlink_node(node r);
    void split(node old);
    node reenter(node& q);
    int first_difference(int k, int j) const;
    void replace_leaf(node r, node q);
    void carry_up(node r);
    void merge(node r);
};

}  // namespace match_finder

}  // namespace ku
