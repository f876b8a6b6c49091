#include "net/ftp/DirectoryList.h"

#include <algorithm>
#include <array>

namespace NMFtp {

namespace {

// The column-picking parsers accept a line only when it has more words than this.
constexpr int kMinWordsAbove = 7;
constexpr int kAS400MinWordsAbove = 3;

const std::string kEmpty;

// A Unix-style date's month is word 3 at the earliest (after the mode and at least the size), and its last
// word is word 9 at the latest: further on, a month and a day belong to a name.
constexpr int kFirstMonthWord = 3;
constexpr int kLastDateWord = 9;

bool AllDigits(std::string_view s, std::size_t least, std::size_t most) {
    if (s.size() < least || s.size() > most) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A size of up to 18 digits, which always fits; -1 for anything else.
std::int64_t SizeOf(std::string_view s) {
    if (!AllDigits(s, 1, 18)) return -1;
    std::int64_t size = 0;
    for (char c : s) size = size * 10 + (c - '0');
    return size;
}

// "10:00", or "10:00AM" / "10:00PM" when ampm is allowed.
bool IsTime(std::string_view s, bool ampm) {
    if (ampm && s.size() == 7 && (s.substr(5) == "AM" || s.substr(5) == "PM")) s = s.substr(0, 5);
    const std::size_t colon = s.find(':');
    return colon != std::string_view::npos && AllDigits(s.substr(0, colon), 1, 2) &&
           AllDigits(s.substr(colon + 1), 2, 2);
}

// 1 to 12 for "Jan" to "Dec" in any case, else 0.
int MonthOf(std::string_view s) {
    static constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s.size() != 3) return 0;
    char lower[3];
    for (std::size_t i = 0; i < 3; ++i)
        lower[i] = static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 32 : s[i]);
    for (std::size_t m = 0; m < kMonths.size(); ++m)
        if (std::string_view(lower, 3) == kMonths[m]) return static_cast<int>(m) + 1;
    return 0;
}

TEntryKind UnixKind(std::string_view mode) {
    switch (mode.empty() ? ' ' : mode[0]) {
        case '-':
            return TEntryKind::File;
        case 'd':
            return TEntryKind::Folder;
        case 'l':
            return TEntryKind::Link;
        default:
            return TEntryKind::Other;
    }
}

}  // namespace

TFTPDirectoryList::TFTPDirectoryList()
    : FAttributeList(std::make_unique<vcl::TStringList>()),
      FNameList(std::make_unique<vcl::TStringList>()),
      FDateList(std::make_unique<vcl::TStringList>()),
      FSizeList(std::make_unique<vcl::TStringList>()) {}

TFTPDirectoryList::~TFTPDirectoryList() = default;

void TFTPDirectoryList::Clear() {
    FAttributeList->Clear();
    FNameList->Clear();
    FDateList->Clear();
    FSizeList->Clear();
}

std::string_view TFTPDirectoryList::Word(int k) const {
    if (k < 1 || k > FWordCount) return {};
    const auto i = static_cast<std::size_t>(k - 1);
    return std::string_view(FLine).substr(FWordStart[i],
                                          std::min(FWordEnd[i] - FWordStart[i], kMaxWordLength));
}

const std::string& TFTPDirectoryList::Words(int k) const {
    if (k < 1 || k > kMaxWords) return kEmpty;
    std::string& word = FWords[static_cast<std::size_t>(k - 1)];
    word.assign(Word(k));
    return word;
}

// Only character 32 separates words (a tab is part of a word), and a run of spaces counts as one
// separator. A leading space leaves word 1 empty; a trailing space adds an empty last word.
// A word keeps its first 255 characters. A line of more than 25 words keeps its first 25: the
// split stops at the space that would start word 26, so everything after it is dropped and
// WordCount stays 25.
void TFTPDirectoryList::ParseLine(std::string_view line) {
    FLine.assign(line);
    const char* text = FLine.data();
    const std::size_t len = FLine.size();
    std::size_t p = 0;
    int w = 0;
    for (;;) {
        std::size_t end = p;
        while (end < len && text[end] != ' ') ++end;
        FWordStart[static_cast<std::size_t>(w)] = p;
        FWordEnd[static_cast<std::size_t>(w)] = end;
        ++w;
        if (end == len || w == kMaxWords) break;
        p = end + 1;
        while (p < len && text[p] == ' ') ++p;
    }
    FWordCount = w;
}

void TFTPDirectoryList::AppendColumns(int shift) {
    const int n = FWordCount;
    if (n <= kMinWordsAbove || Full()) return;
    const int last = n - shift;
    AddWord(*FNameList, Word(last));
    AddWord(*FSizeList, Word(last - 4));
    FColumn.assign(Word(last - 3))
        .append(1, ' ')
        .append(Word(last - 2))
        .append(1, ' ')
        .append(Word(last - 1));
    FDateList->Add(FColumn);  // put together in a buffer that keeps its room from line to line
    AddWord(*FAttributeList, Word(1));
}

void TFTPDirectoryList::AddWord(vcl::TStringList& List, std::string_view Word) { List.Add(Word); }

void TFTPDirectoryList::SplitEntryLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    TFTPDirectoryList::ParseLine(line);
}

bool TFTPDirectoryList::ReadEntry(std::string_view line, TListingEntry&) {
    SplitEntryLine(line);
    return false;
}

// The first month word followed by a day and a time or a year, with a size before it, is the date: an
// owner named like a month ("Jan") has no day and time after it. The name is all that follows the date's
// last word and the one space after it, so that a name keeps its spaces.
bool TFTPDirectoryList::ReadUnixEntry(TListingEntry& Entry) const {
    const int last = std::min(FWordCount, kLastDateWord);
    for (int k = kFirstMonthWord; k + 2 <= last; ++k) {
        const int month = MonthOf(Word(k));
        const std::int64_t size = SizeOf(Word(k - 1));
        const std::string_view day = Word(k + 1);
        const std::string_view timeOrYear = Word(k + 2);
        if (month == 0 || size < 0 || !AllDigits(day, 1, 2) ||
            !(IsTime(timeOrYear, false) || AllDigits(timeOrYear, 4, 4)))
            continue;
        const std::size_t nameStart = FWordEnd[static_cast<std::size_t>(k + 1)] + 1;
        if (nameStart >= FLine.size()) return false;
        std::string_view name = std::string_view(FLine).substr(nameStart);
        const TEntryKind kind = UnixKind(Word(1));
        if (kind == TEntryKind::Link) name = name.substr(0, name.find(" -> "));
        if (name.empty()) return false;
        Entry.Kind = kind;
        Entry.Name.assign(name);
        Entry.Size = size;
        Entry.Date.assign(Word(k)).append(1, ' ').append(day).append(1, ' ').append(timeOrYear);
        Entry.Month = month;
        Entry.Day = static_cast<int>(SizeOf(day));
        return true;
    }
    return false;
}

// "12-12-26  10:00AM              1234 name": a date, a time, a size or "<DIR>", then the name.
bool TFTPDirectoryList::ReadDosEntry(TListingEntry& Entry) const {
    if (FWordCount < 4) return false;
    const std::string_view date = Word(1);
    if (date.size() < 8 || date[2] != '-' || date[5] != '-' || !IsTime(Word(2), true)) return false;
    const std::string_view sizeWord = Word(3);
    const bool folder = sizeWord == "<DIR>";
    const std::int64_t size = folder ? -1 : SizeOf(sizeWord);
    if (!folder && size < 0) return false;
    const std::string_view name = std::string_view(FLine).substr(FWordStart[3]);
    if (name.empty()) return false;
    Entry.Kind = folder ? TEntryKind::Folder : TEntryKind::File;
    Entry.Name.assign(name);
    Entry.Size = size;
    Entry.Date.assign(date).append(1, ' ').append(Word(2));
    Entry.Month = 0;
    Entry.Day = 0;
    return true;
}

void TFTPUnixList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(0);
}

bool TFTPUnixList::ReadEntry(std::string_view line, TListingEntry& Entry) {
    SplitEntryLine(line);
    return ReadUnixEntry(Entry);
}

void TFTPOTHERList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(0);
}

bool TFTPOTHERList::ReadEntry(std::string_view line, TListingEntry& Entry) {
    SplitEntryLine(line);
    return ReadUnixEntry(Entry) || ReadDosEntry(Entry);
}

void TFTPNETWAREList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(1);
}

void TFTPDOSList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(1);
}

bool TFTPDOSList::ReadEntry(std::string_view line, TListingEntry& Entry) {
    SplitEntryLine(line);
    return ReadDosEntry(Entry);
}

void TFTPVMSList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(1);
}

void TFTPMVSList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(1);
}

void TFTPVMList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(1);
}

void TFTPMACOSList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(1);
}

// The name is the last word when it starts with "*" (an object type), else the word before it.
void TFTPAS400List::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    const int n = FWordCount;
    if (n <= kAS400MinWordsAbove || Full()) return;
    const std::string_view lastWord = Word(n);
    AddWord(*FNameList, !lastWord.empty() && lastWord[0] == '*' ? lastWord : Word(n - 1));
    AddWord(*FAttributeList, Word(1));
}

}  // namespace NMFtp
