/*
 * Formats numbers and times as French text for the window: digits in groups of three split by
 * spaces, a decimal comma, and a time left rounded up to whole seconds, minutes or hours. Each
 * function stands alone and keeps no state.
 */
#include "app/FrenchText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace FrenchText {

std::string Grouped(std::int64_t Value) {
    const bool negative = Value < 0;
    // The magnitude as unsigned: the most negative value has no positive counterpart.
    std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(Value) : static_cast<std::uint64_t>(Value);
    std::string digits = std::to_string(magnitude);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A space goes before each digit whose count of digits left to write is a multiple of
        // three: for 1234567 (seven digits) it goes before the 2 and the 5, which gives "1 234
        // 567".
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ' ';
        text += digits[i];
    }
    return negative ? "-" + text : text;
}

std::string Decimal(double Value, int Decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", Decimals, Value);
    std::string result = text;
    if (const std::size_t point = result.find('.'); point != std::string::npos) result[point] = ',';
    return result;
}

std::string Duration(double Seconds) {
    // A negative time counts as zero and any fraction rounds up: 65.2 becomes 66, "1 min 06 s";
    // 3725 keeps whole minutes only, "1 h 02 min".
    const auto total = static_cast<std::int64_t>(std::ceil(std::max(Seconds, 0.0)));
    char text[64];
    if (total < 60)
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(total));
    else if (total < 3600)
        std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(total / 3600),
                      static_cast<long long>(total % 3600 / 60));
    return text;
}

}  // namespace FrenchText
