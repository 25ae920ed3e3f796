// marks.cpp: a member's progress marks and trace, to standard error or to the
// keeper of a member compressed ahead.
#include "marks.h"

#include "errout.h"

namespace ku {

void Marks::write(const char* text, size_t length) const {
    if (keep != nullptr)
        keep(job, text, length);
    else
        err_write(text, length);
}

}  // namespace ku
