// encode_probe.h: a window into the match finder for tests: its steps, run one
// at a time, and its arrays and scalars, read and set in place.
#pragma once

#include <cstdint>

#include "ku.h"

namespace encode_probe {

struct State {
    uint8_t* text;
    uint8_t* level;
    uint8_t* childcount;
    node* position;
    node* parent;
    node* prev;
    node* next;
    node* pos;
    node* matchpos;
    int16_t* matchlen;
    int16_t* remainder;
    node* avail;
};

// The arrays exist once allocate_memory has run.
State state();

void allocate_memory();
void init_slide();
node child(node q, uint8_t c);
void insert_node();
void delete_node();
void get_next_match();

}  // namespace encode_probe
