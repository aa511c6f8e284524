#pragma once
// The print device on Linux: the CUPS default destination. One submission is one CUPS job whose
// one document is a PDF drawn with cairo as it is sent, one PDF page per printed page, each image
// placed in the printable area of the destination's default media (A4 at 300 dpi when the
// destination does not say). The image of a page is written into the job once and shown again
// by every further copy, so the job does not grow with the number of copies; an image wider or
// taller than cairo takes (32,767 pixels) is reduced to its size on the paper first.
//
// The print server is never waited for without bound: the default-printer lookup gives up after
// a few seconds (connection included) and its answer is kept for a few seconds more; every call
// of a print job gives up after the wait libcups itself allows, or soon after the job's cancel
// flag is raised.

#include <memory>

#include "packages/ofd-host/native/src/printing.hpp"

namespace ofd {

inline constexpr int kCupsDeviceDpi = 300;

std::shared_ptr<PrintDevice> make_cups_print_device();

}  // namespace ofd
