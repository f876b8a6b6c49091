// The word split, the nine listing parsers and their entries. The first byte picks the parser, from the table
// of formats, or the bare word split; the rest is a listing whose lines, cut at LF, go to ParseLine one by
// one, as List hands them over, and to ReadEntry, as a caller that kept the lines reads them.
#include "fuzz/FuzzSupport.h"

namespace {

using namespace NMFtp;

void Check(const TFTPDirectoryList& list, bool withSizeAndDate) {
    const int n = list.WordCount();
    if (n < 1 || n > TFTPDirectoryList::kMaxWords) __builtin_trap();
    for (int k = 0; k <= TFTPDirectoryList::kMaxWords + 1; ++k) {
        const std::string& w = list.Words(k);
        if (w.size() > TFTPDirectoryList::kMaxWordLength || w.find(' ') != std::string::npos)
            __builtin_trap();
        if ((k < 1 || k > n) && !w.empty()) __builtin_trap();
    }
    const int rows = list.NameList().Count();
    if (list.AttributeList().Count() != rows) __builtin_trap();
    const int columns = withSizeAndDate ? rows : 0;
    if (list.SizeList().Count() != columns || list.DateList().Count() != columns) __builtin_trap();
}

// An entry's name is a part of its line, and its numbers are in range; a date without a month word is a
// DOS-style one.
void CheckEntry(std::string_view line, const TListingEntry& e) {
    if (e.Name.empty() || line.find(e.Name) == std::string_view::npos) __builtin_trap();
    if (e.Size < -1 || e.Month < 0 || e.Month > 12 || e.Day < 0 || e.Day > 99) __builtin_trap();
    if (e.Month == 0 && (e.Date.size() < 8 || e.Date[2] != '-')) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto formats = ListingFormats();
    const std::size_t which = data[0] % (formats.size() + 1);
    const bool bareSplit = which == formats.size();
    const auto parser = bareSplit ? std::make_unique<TFTPDirectoryList>() : formats[which].MakeParser();
    const bool as400 = !bareSplit && formats[which].Vendor == vendorOS400;
    const std::string listing = fuzz::Bytes(data + 1, size - 1);
    std::size_t start = 0;
    TListingEntry entry;
    while (start <= listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string_view line = std::string_view(listing).substr(start, end - start);
        parser->ParseLine(line);
        Check(*parser, !as400 && !bareSplit);
        if (bareSplit && parser->NameList().Count() != 0) __builtin_trap();
        const int rows = parser->NameList().Count();
        if (parser->ReadEntry(line, entry)) CheckEntry(line, entry);
        if (parser->NameList().Count() != rows) __builtin_trap();
        start = end + 1;
    }
    return 0;
}
