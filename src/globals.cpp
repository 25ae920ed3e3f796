// globals.cpp: the storage of the globals that several modules share.
// Their meaning is documented where they are declared, in ku.h.
#include "ku.h"

namespace ku {

uint32_t compsize;
uint32_t origsize;
int16_t unpackable;
uint16_t crc;

FILE* arcfile;
FILE* outfile;

uint8_t header[HEADER_SIZE];
uint8_t headersize;
uint8_t headersum;
uint16_t file_crc;
uint8_t buffer[BUFFER_SIZE];

int run_status;

}  // namespace ku
