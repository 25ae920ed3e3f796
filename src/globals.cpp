// globals.cpp: the storage of the globals that several modules share.
// Their meaning is documented where they are declared, in ku.h.
#include "ku.h"

thread_local uint32_t compsize;
thread_local uint32_t origsize;
thread_local int16_t unpackable;
thread_local uint16_t crc;
uint16_t bitbuf;

FILE* arcfile;
thread_local FILE* outfile;
thread_local FILE* infile;

uint8_t header[HEADER_SIZE];
uint8_t headersize;
uint8_t headersum;
uint16_t file_crc;
thread_local uint8_t buffer[BUFFER_SIZE];

thread_local uint16_t left[TREE_NODES];
thread_local uint16_t right[TREE_NODES];
thread_local uint8_t c_len[C_SYMBOLS];
thread_local uint8_t pt_len[PT_SYMBOLS];

int run_status;
