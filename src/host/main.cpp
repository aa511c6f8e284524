// tarnwell-app: the desktop host. Its arguments are documents to open, or "--help" or "--version";
// "--" ends the options, so a document whose name begins with "-" can follow it.
// With TARNWELL_HEADLESS set (not "0"), the app runs on the framework's headless backend and
// is driven by JSON lines on standard input and output.
#include <string>
#include <vector>

#include "src/host/lib.hpp"

int main(int argc, char** argv) { host::run(std::vector<std::string>(argv, argv + argc)); }
