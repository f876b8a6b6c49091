// Numbers, sizes and durations written the French way for the window's texts.
#pragma once

#include <cstdint>
#include <string>

namespace FrenchText {

// 30000000 -> "30 000 000": groups of three digits separated by spaces.
std::string Grouped(std::int64_t Value);
// 12.345 with 1 decimal -> "12,3": a decimal comma.
std::string Decimal(double Value, int Decimals);
// A time left, rounded up to the second: "8 s", "1 min 05 s", "2 h 03 min".
std::string Duration(double Seconds);

}  // namespace FrenchText
