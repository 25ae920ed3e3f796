// match_finder.h: the match finder's window and suffix tree, as one object: the
// fields of a tree node side by side, so that a node is read in one memory access.
#pragma once

#include <cstdint>

#include "ku.h"

namespace match_finder {

constexpr int PASS_UP_FLAG = 0x8000;
constexpr int TEXT_SIZE = 2 * WINDOW_SIZE + MATCH_MAX;  // 16640
constexpr int NODE_SIZE = WINDOW_SIZE + MATCH_MAX;      // internal nodes and roots: 8448
constexpr int LEAF_END = 2 * WINDOW_SIZE;               // 16384: end of the leaf numbers
constexpr int TEXT_SLACK = 8;                           // the word compare reads up to 7 bytes on

// Child slots: the chain that holds the child of q beginning with byte c. The
// parents are spread by a multiplicative hash; for one q every c has its own
// slot, so a chain holds at most one child of q.
constexpr int SLOTS = 1 << 15;
constexpr int slot(int q, int c) { return static_cast<int>(((static_cast<uint32_t>(q) * 0x9E3779B1u) >> 17) + static_cast<uint32_t>(c)) & (SLOTS - 1); }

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
static_assert(sizeof(TreeNode) == 16);

struct MatchFinder {
    TreeNode nodes[LEAF_END];
    node slots[SLOTS];  // the first node of each chain, 0 when empty
    uint8_t text[TEXT_SIZE + TEXT_SLACK];

    node pos;
    node matchpos;
    int16_t matchlen;
    int16_t remainder;
    node avail;

    void init_slide();
    node child(node q, uint8_t c);
    void insert_node();
    void delete_node();

    // The entry that links to the node after t on its chain: a slot or a node.
    node& next_of(node t) { return t < 0 ? slots[~t] : nodes[t].next; }
    void makechild(node q, uint8_t c, node r);
    void take_place(node old, node nw);
    void unlink_node(node r);
    void split(node old);
    int text_index(int n) const { return n >= pos ? n - WINDOW_SIZE : n; }
};

}  // namespace match_finder
