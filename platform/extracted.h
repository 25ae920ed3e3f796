// extracted.h: extracted files, each written to a new temporary file beside its
// target that takes the target's place only once its data is complete.
#pragma once

#include <cstdio>

namespace ku {

// Begins an extracted file: a new temporary file beside its target, for binary
// writing with an 8192-byte buffer; nullptr when the target may not or cannot
// be created. A name from the archive (from_archive) must be safe and is
// resolved inside the current folder without following any link; an existing
// entry that matches it ignoring case, when exactly one does, is the target. A
// typed name is used as spelled, through links. Never the archive being read,
// an existing entry that is not an ordinary file ku may write, or (for a name
// from the archive) a link. Until it is completed, a fatal end or a signal
// removes the temporary file and leaves the target as it was.
FILE* create_extracted(const char* name, bool from_archive);

// Completes the extracted file begun by create_extracted: its data written,
// the temporary file takes the target's place (with the permission bits of the
// file it replaces, or 0666 less the umask) and the stream is closed. False
// when it cannot be put there: the target stays as it was.
// A damaged file (its data failed its check) never replaces an existing
// entry: it is placed only under a name where none stands when it is placed,
// so that its data can be salvaged, and is otherwise discarded (true all the same).
bool commit_extracted(FILE* f, bool damaged = false);

// Drops the extracted file begun by create_extracted: its temporary file goes,
// the target stays as it was, the stream is closed.
void discard_extracted(FILE* f);

// An extracted file in several steps, for files written on other threads: its
// target found and checked on the walk's thread (extracted_find, as
// create_extracted does for a name from the archive; nullptr when it may not
// be written), its temporary file made (extracted_make, on any thread;
// unnamed_only: only a file without a name, which touches nothing the process
// shares, so that several threads may make theirs at once), its data written
// to extracted_fd, then put in place (extracted_place, as commit_extracted;
// written false when its data could not all be written: it is dropped and the
// result is false) or dropped (extracted_drop). Place and drop free it and
// run on the walk's thread.
struct ExtractedFile;
ExtractedFile* extracted_find(const char* name);
bool extracted_make(ExtractedFile* e, bool unnamed_only);
int extracted_fd(const ExtractedFile* e);
bool extracted_place(ExtractedFile* e, bool written, bool damaged);
void extracted_drop(ExtractedFile* e);

// Whether the target stood nowhere when it was found: such a file may be put
// in place on any thread by extracted_link (its temporary file made unnamed),
// by a link that never replaces an entry. placed: in place, its descriptor
// closed (or, damaged, left out where a name has come meanwhile, as
// extracted_place leaves it); left: not placed, to be put in place by
// extracted_place in its turn (a name has come meanwhile, or the link failed).
// extracted_unlink takes a file linked so out of its place again (when its
// name still names it), as if it had never been placed. extracted_link puts
// n files in place at once (up to 64; damaged[i] and how[i] for each), so
// that the notes of all their links are read together.
enum class Linked { placed, left };
bool extracted_target_new(const ExtractedFile* e);
void extracted_link(ExtractedFile* const* es, const bool* damaged, Linked* how, size_t n);
void extracted_unlink(ExtractedFile* e);

}  // namespace ku
