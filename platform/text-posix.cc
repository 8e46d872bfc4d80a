#include "platform/text.h"

const char kTextLineEnd[] = "\n";

// The files are Windows' own, so their names compare as Windows compares
// them in code page 1252, as CharUpperBuffA does there.
void UpperCase(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    unsigned char upper = c;
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
      upper = static_cast<unsigned char>(c - 0x20);  // a-z, a-grave to thorn but the division sign
    } else if (c == 0x9A || c == 0x9C || c == 0x9E) {
      upper = static_cast<unsigned char>(c - 0x10);  // s, oe and z with caron or ligature
    } else if (c == 0xFF) {
      upper = 0x9F;  // y with diaeresis
    }
    data[i] = static_cast<char>(upper);
  }
}
