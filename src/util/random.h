// Unpredictable identifiers from the operating system's random source, and
// the MD5 digests used for keys. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace moku::util {

// n characters drawn uniformly from a-z, A-Z and 1-9 (no zero).
std::string RandomText(std::size_t n);

// A version-4 UUID, lower-case 8-4-4-4-12.
std::string NewUUID();

// MD5 of the bytes as 32 lower-case hex digits, and its digest bytes 4..11.
std::string Md5Hex(std::string_view text);
std::string Md5HexShort(std::string_view text);

// Fills the buffer from the system CSPRNG; aborts if it cannot.
void RandomBytes(void* buffer, std::size_t size);

}  // namespace moku::util
