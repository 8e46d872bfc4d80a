// How much moves between memory and a file at once, where nothing asks
// for another size: a read or write of this size already costs little
// beside its bytes.
#pragma once

#include <cstddef>

inline constexpr std::size_t kIoPieceBytes = 64 * 1024;
