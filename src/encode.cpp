// encode.cpp: placeholder until the compressor lands: every member is stored.
#include "ku.h"

void encode() { unpackable = 1; }
