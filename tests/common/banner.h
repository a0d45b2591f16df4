// The driver's banner as the host displays it, written out independently of
// how the driver builds it: a newline and six framed 63-byte lines in code
// page 437 box characters.
#pragma once

#include <cstddef>
#include <string>

namespace tarvo::testing {

inline std::string Repeat(unsigned char c, int n) {
  return std::string(static_cast<std::size_t>(n), static_cast<char>(c));
}

inline std::string ExpectedBanner() {
  const std::string v(1, '\xBA');
  std::string b = "\n";
  b += " " + Repeat(0xC9, 1) + Repeat(0xCD, 59) + Repeat(0xBB, 1) + "\n";
  b += " " + v + " " + Repeat(0xDB, 5) + Repeat(0xB2, 6) + Repeat(0xB1, 6) + Repeat(0xB0, 3) +
       " E Z O W N L T 9 " + Repeat(0xB0, 3) + Repeat(0xB1, 6) + Repeat(0xB2, 6) + Repeat(0xDB, 5) +
       " " + v + "\n";
  b += " " + v + std::string(10, ' ') + "TARVO 9 Fire Alarm System, Driver installed." +
       std::string(5, ' ') + v + "\n";
  b += " " + v + std::string(14, ' ') + "ISO 1745 Protocol and Data Format" + std::string(12, ' ') +
       v + "\n";
  b += " " + v + std::string(59, ' ') + v + "\n";
  b += " " + Repeat(0xC8, 1) + Repeat(0xCD, 59) + Repeat(0xBC, 1) + "\n";
  return b;
}

}  // namespace tarvo::testing
