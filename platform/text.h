// How this system writes and compares text.
#pragma once

#include <cstddef>

// What "\n" becomes in a file written as text.
extern const char kTextLineEnd[];

// Upper-cases in place by the system's rules for 8-bit text.
void UpperCase(char* data, std::size_t size);
