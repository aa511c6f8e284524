#pragma once
// The print device on Linux: the CUPS default destination. One submission is one CUPS job whose
// one document is a PDF drawn with cairo as it is sent, one PDF page per printed page, each image
// placed in the printable area of the destination's default media (A4 at 300 dpi when the
// destination does not say). The image of a page is written into the job once and shown again
// by every further copy, so the job does not grow with the number of copies; an image wider or
// taller than cairo takes (32,767 pixels) is reduced to its size on the paper first.
//
// The default destination is the one the user's environment names (LPDEST, PRINTER other than
// "lp"), else the default of the user's or the system's lpoptions file, else the print server's
// own default. The device talks to the print server through its own IPP client
// (ipp_client.hpp): libcups encodes the requests and decodes the answers, but never holds the
// connection, so whatever the server does, the device's bounds hold. The default-printer lookup
// gives up after a few seconds (connection included) and its answer is kept for a few seconds
// more; every call of a print job gives up after a minute, or soon after the job's cancel flag is
// raised. A job's requests are the device's own, each sent once: a server that answers "busy",
// redirects, or demands a password has refused, and no call sleeps between tries.

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/ofd-host/native/src/printing.hpp"

namespace ofd {

inline constexpr int kCupsDeviceDpi = 300;

struct CupsDeviceOptions {
  // How long the default printer's lookup is used again before the server is asked anew.
  std::chrono::milliseconds lookup_life{5000};
};

std::shared_ptr<PrintDevice> make_cups_print_device(CupsDeviceOptions options = {});

// What the device takes from the print server's answers, for tests and fuzzing.
//
// The queue an answer describes: its "printer-name" and every value of its
// "printer-uri-supported"; nullopt when it names no printer.
struct CupsQueueAnswer {
  std::string name;
  std::vector<std::string> uris;
};
std::optional<CupsQueueAnswer> queue_in_answer(ipp_t* answer);

// The paper a job is laid out on, in hundredths of a millimetre: the printer's description of
// its default media; else the size of the default media's name (`media_option`, the user's
// choice, or the printer's "media-default", one the printer lists) with the widest margins the
// printer lists; else, and for paper of no sane size (under 1 cm or over 5 m a side) or with
// less than 5 mm a side to print on, A4 without margins.
cups_size_t media_in_answer(ipp_t* answer, const char* media_option);

}  // namespace ofd
