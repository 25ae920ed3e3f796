// io_seam.h: what tests and fuzz targets reach of the fatal-error path: the
// exit that ends the run, replaceable so that a harness gets control back.
#pragma once

namespace seam {

// Where error ends the run: exit(status) unless a harness has put its own
// handler here; that handler must not return.
extern void (*error_exit)(int status);

}  // namespace seam
