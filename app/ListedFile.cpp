#include "app/ListedFile.h"

#include <array>
#include <cctype>
#include <string_view>

namespace {

struct Word {
    std::string_view text;
    std::size_t end;  // where the word ends in the line
};

// The first words of the line, with where each ends; the name is what follows them.
std::vector<Word> SplitWords(std::string_view line, std::size_t most) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (words.size() < most) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        words.push_back({line.substr(start, i - start), i});
    }
    return words;
}

bool AllDigits(std::string_view s, std::size_t least, std::size_t most) {
    if (s.size() < least || s.size() > most) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::optional<std::int64_t> SizeOf(std::string_view s) {
    if (!AllDigits(s, 1, 18)) return std::nullopt;
    std::int64_t size = 0;
    for (char c : s) size = size * 10 + (c - '0');
    return size;
}

// "10:00" or "10:00AM" / "10:00PM" when ampm is allowed.
bool IsTime(std::string_view s, bool ampm) {
    if (ampm && s.size() == 7 && (s.substr(5) == "AM" || s.substr(5) == "PM")) s = s.substr(0, 5);
    const std::size_t colon = s.find(':');
    return colon != std::string_view::npos && AllDigits(s.substr(0, colon), 1, 2) &&
           AllDigits(s.substr(colon + 1), 2, 2);
}

constexpr std::array<std::pair<const char*, const char*>, 12> kMonths = {{{"jan", "janv."},
                                                                          {"feb", "févr."},
                                                                          {"mar", "mars"},
                                                                          {"apr", "avr."},
                                                                          {"may", "mai"},
                                                                          {"jun", "juin"},
                                                                          {"jul", "juil."},
                                                                          {"aug", "août"},
                                                                          {"sep", "sept."},
                                                                          {"oct", "oct."},
                                                                          {"nov", "nov."},
                                                                          {"dec", "déc."}}};

const char* FrenchMonth(std::string_view s) {
    if (s.size() != 3) return nullptr;
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [english, french] : kMonths)
        if (lower == english) return french;
    return nullptr;
}

// The name after the word that ends at end: the servers put one space before it.
std::string_view NameAfter(std::string_view line, std::size_t end) {
    return end < line.size() ? line.substr(end + 1) : std::string_view();
}

// "-rw-r--r--   1 owner group   1234 Dec 12 10:00 name" (owner or group may be missing). The date is found
// as a month, a day and a time or a year, with the size just before it.
std::optional<std::pair<std::string_view, TListedFile>> UnixEntry(std::string_view line) {
    if (line.empty() || line[0] != '-') return std::nullopt;  // a file, not a folder or a link
    const std::vector<Word> words = SplitWords(line, 9);
    for (std::size_t i = 2; i + 2 < words.size(); ++i) {
        const char* month = FrenchMonth(words[i].text);
        const std::optional<std::int64_t> size = SizeOf(words[i - 1].text);
        const std::string_view day = words[i + 1].text;
        const std::string_view timeOrYear = words[i + 2].text;
        if (!month || !size || !AllDigits(day, 1, 2) ||
            !(IsTime(timeOrYear, false) || AllDigits(timeOrYear, 4, 4)))
            continue;
        const std::string dayText(day[0] == '0' ? day.substr(1) : day);
        return std::pair{NameAfter(line, words[i + 2].end),
                         TListedFile{*size, dayText + " " + month + " " + std::string(timeOrYear)}};
    }
    return std::nullopt;
}

// "12-12-26  10:00AM            1234 name" ("<DIR>" in place of the size for a folder).
std::optional<std::pair<std::string_view, TListedFile>> WindowsEntry(std::string_view line) {
    const std::vector<Word> words = SplitWords(line, 3);
    if (words.size() < 3) return std::nullopt;
    const std::string_view date = words[0].text;
    if (date.size() < 8 || date[2] != '-' || date[5] != '-' || !IsTime(words[1].text, true))
        return std::nullopt;
    const std::optional<std::int64_t> size = SizeOf(words[2].text);
    if (!size) return std::nullopt;
    std::size_t start = words[2].end;
    while (start < line.size() && line[start] == ' ') ++start;
    return std::pair{line.substr(start),
                     TListedFile{*size, std::string(date) + " " + std::string(words[1].text)}};
}

}  // namespace

std::optional<TListedFile> FindListedFile(const std::vector<std::string>& Lines, const std::string& Name) {
    if (Name.empty()) return std::nullopt;
    for (std::string_view line : Lines) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        auto entry = UnixEntry(line);
        if (!entry) entry = WindowsEntry(line);
        if (entry && entry->first == Name) return entry->second;
    }
    return std::nullopt;
}
