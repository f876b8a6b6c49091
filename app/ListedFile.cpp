#include "app/ListedFile.h"

#include <array>

#include "net/ftp/NMFtp.h"

namespace {

constexpr std::array<const char*, 12> kFrenchMonths = {"janv.", "févr.", "mars",  "avr.", "mai",  "juin",
                                                       "juil.", "août",  "sept.", "oct.", "nov.", "déc."};

// "Dec 05 10:00" becomes "5 déc. 10:00"; a date without a month word stays as listed.
std::string FrenchDate(const NMFtp::TListingEntry& Entry) {
    if (Entry.Month < 1 || Entry.Month > 12) return Entry.Date;
    const std::string timeOrYear = Entry.Date.substr(Entry.Date.rfind(' ') + 1);
    return std::to_string(Entry.Day) + " " + kFrenchMonths[static_cast<std::size_t>(Entry.Month - 1)] + " " +
           timeOrYear;
}

}  // namespace

// The window sends no "SYST": its server's type is unknown, and the lines are read as the FTP client reads
// those of such a server (Unix-style, else DOS-style).
std::optional<TListedFile> FindListedFile(const std::vector<std::string>& Lines, const std::string& Name) {
    if (Name.empty()) return std::nullopt;
    const auto parser = NMFtp::ListingFormatOf(NMFtp::vendorOther)->MakeParser();
    NMFtp::TListingEntry entry;
    for (const std::string& line : Lines)
        if (parser->ReadEntry(line, entry) && entry.Kind == NMFtp::TEntryKind::File && entry.Name == Name)
            return TListedFile{entry.Size, FrenchDate(entry)};
    return std::nullopt;
}
