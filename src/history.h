// history.h: the decoder brought to the state the one-at-a-time walk leaves
// it in before a member, by decoding again the members it decoded before it.
#pragma once

#include <sys/types.h>

namespace ku {

struct Decoder;

// A member decoded ahead from a history not its own (a match before its first
// byte, a code-length list that keeps an earlier table) has the bytes the run
// gives only from the state the members before it leave. decoder, as the walk
// left it at the record at first (made fresh for the walk's first record), is
// taken through the member records from first up to the one at upto, read by
// offset from fd: every member the walk's name arguments choose, of a method
// extraction knows, is decoded with its bytes unused; a stored one passes its
// last two pieces through the ring, as its copy piece by piece does. Members
// the walk did not choose leave nothing; one it chose but did not decode (a
// prompt declined) is not in that range.
void replay_history(Decoder& decoder, int fd, off_t first, off_t upto);

}  // namespace ku
