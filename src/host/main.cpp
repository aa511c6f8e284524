// tarnwell-app: the desktop host. Every argument after the program path is a document to open.
// With TARNWELL_HEADLESS set (not "0"), the app runs on the framework's headless backend and
// is driven by JSON lines on standard input and output.
#include <string>
#include <vector>

#include "src/host/lib.hpp"

int main(int argc, char** argv) { host::run(std::vector<std::string>(argv, argv + argc)); }
