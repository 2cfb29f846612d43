// The pointer as the display shows it, read over a connection of its own (any thread).
#pragma once

#include <string>

// The pointer's picture where it stands: its size and a digest of its pixels; empty without
// a display.
std::string PointerPicture();
