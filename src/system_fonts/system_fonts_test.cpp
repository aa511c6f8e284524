#include "src/system_fonts/system_fonts.hpp"
