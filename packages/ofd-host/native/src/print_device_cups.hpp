#pragma once
// The print device on Linux: the CUPS default destination. One submission is one CUPS job whose
// one document is a PDF drawn with cairo as it is sent, one PDF page per printed page, each image
// placed in the printable area of the destination's default media (A4 at 300 dpi when the
// destination does not say). The image of a page is written into the job once and shown again
// by every further copy, so the job does not grow with the number of copies; an image wider or
// taller than cairo takes (32,767 pixels) is reduced to its size on the paper first.
//
// The print server is never waited for without bound, also when it keeps sending without ever
// finishing its answer: the default-printer lookup gives up after a few seconds (connection
// included) and its answer is kept for a few seconds more; every call of a print job gives up
// after the wait libcups itself allows, or soon after the job's cancel flag is raised. A job's
// requests are the device's own, each sent once: a server that answers "busy" has refused, and
// no call sleeps between tries.
//
// Nor is a person waited for: libcups asks for a password (at the terminal, by default) when a
// server demands one. The device declines on every thread that talks to the server, the one that
// makes it included, so such a server is one that refused.

#include <chrono>
#include <memory>

#include "packages/ofd-host/native/src/printing.hpp"

namespace ofd {

inline constexpr int kCupsDeviceDpi = 300;

struct CupsDeviceOptions {
  // How long the default printer's lookup is used again before the server is asked anew.
  std::chrono::milliseconds lookup_life{5000};
};

std::shared_ptr<PrintDevice> make_cups_print_device(CupsDeviceOptions options = {});

}  // namespace ofd
