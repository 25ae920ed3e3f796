// globals.cpp: the storage of the globals that several modules share.
// Their meaning is documented where they are declared, in ku.h.
#include "ku.h"

uint32_t compsize;
uint32_t origsize;
int16_t unpackable;
uint16_t crc;
uint16_t bitbuf;

FILE* arcfile;
FILE* outfile;

uint8_t header[HEADER_SIZE];
uint8_t headersize;
uint8_t headersum;
uint16_t file_crc;
uint8_t buffer[BUFFER_SIZE];

uint16_t left[TREE_NODES];
uint16_t right[TREE_NODES];
uint8_t c_len[C_SYMBOLS];
uint8_t pt_len[PT_SYMBOLS];

int run_status;
