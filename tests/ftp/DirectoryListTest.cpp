// Directory-list parsers: splitting a listing line into words, the columns each server type's parser
// picks from those words, a line read as one entry, and the table of formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "net/ftp/NMFtp.h"

using NMFtp::TFTPDirectoryList;

namespace {

using Factory = std::function<std::unique_ptr<TFTPDirectoryList>()>;

// Pairs a parser type with the label that goes into SCOPED_TRACE, so one case table can run
// through several parser types and a failing check names the parser it failed on.
struct ParserKind {
    const char* name;
    Factory make;
};

template <class T>
ParserKind Kind(const char* name) {
    // The unique_ptr<T> from make_unique is converted to a unique_ptr of the base class, so every
    // factory has the same Factory type whatever T is.
    return {name, [] { return std::unique_ptr<TFTPDirectoryList>(std::make_unique<T>()); }};
}

// Parsers that take the name from the last word.
const std::vector<ParserKind>& LastWordKinds() {
    // Function-local statics build each vector once, on the first call, and later calls return the
    // same vector.
    static const std::vector<ParserKind> kinds = {Kind<NMFtp::TFTPUnixList>("Unix"),
                                                  Kind<NMFtp::TFTPOTHERList>("OTHER")};
    return kinds;
}

// Parsers that take the name from the word before the last.
const std::vector<ParserKind>& ShiftedKinds() {
    static const std::vector<ParserKind> kinds = {
        Kind<NMFtp::TFTPNETWAREList>("NETWARE"), Kind<NMFtp::TFTPDOSList>("DOS"),
        Kind<NMFtp::TFTPVMSList>("VMS"),         Kind<NMFtp::TFTPMVSList>("MVS"),
        Kind<NMFtp::TFTPVMList>("VM"),           Kind<NMFtp::TFTPMACOSList>("MACOS")};
    return kinds;
}

enum class Group { LastWord, Shifted, AS400 };

// Returns by value, so the static vectors are copied; AS400 gets its own one-element group because
// its column rules differ from both other groups.
std::vector<ParserKind> KindsOf(Group g) {
    switch (g) {
        case Group::LastWord:
            return LastWordKinds();
        case Group::Shifted:
            return ShiftedKinds();
        case Group::AS400:
            return {Kind<NMFtp::TFTPAS400List>("AS400")};
    }
    // Reached only for a value outside the three enumerators, and then no parser runs.
    return {};
}

// Numbered(3) is "w1 w2 w3": one space between words and none at either end, so word k is "wk" and
// a cut at 25 words shows by its number.
std::string Numbered(int count) {
    std::string line;
    for (int i = 1; i <= count; ++i) {
        if (i > 1) line += ' ';
        line += "w" + std::to_string(i);
    }
    return line;
}

const std::string kUnixFile = "-rw-r--r-- 1 owner group 1234 Jan 15 10:30 file.txt";
// 255 'a' followed by 45 'b': a word cut to 255 characters comes back as all 'a', so any 'b' in a
// result means the cut came late or not at all.
const std::string kLongWord = std::string(255, 'a') + std::string(45, 'b');
// A string of every byte of a literal, embedded NULs included.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
    // N counts the literal's terminating NUL, so N - 1 drops only that one byte; Bytes("a\0b") has
    // 3 characters, where building from the pointer alone would stop at the first NUL.
    return std::string(text, N - 1);
}

// Only the space splits it, so this gives eight words: "a\0b", "c\td", "\xff", "e", "f", "g", "h"
// and "i", with the tab and the NUL kept inside their words.
const std::string kBinary = Bytes("a\0b c\td \xff e f g h i");

// accepted false means the parser must add nothing to any list; otherwise the four strings are the
// first entries expected in the name, size, date and attribute lists.
struct ColumnCase {
    const char* label;
    Group group;
    std::string line;
    bool accepted;
    std::string name, size, date, attr;  // size and date unused for AS400
};

// AS400 needs at least 4 words and takes word 1 as the attribute. The name is the last word when
// it starts with '*', else the word before it. In "a b c *d " the trailing space makes an empty
// last word, so the word before it, *d, is taken.
const std::vector<ColumnCase>& ColumnCases() {
    // With n words, LastWord takes name = word n, size = word n-4, date = words n-3 to n-1 joined
    // by one space, and attribute = word 1. Shifted moves name, size and date one word left. Both
    // need 8 words. For "a b c d e f g h" LastWord gives h, d, "e f g" and Shifted gives g, c, "d
    // e f". A leading space adds an empty word 1, so the attribute is "".
    static const std::vector<ColumnCase> cases = {
        // Unix-style listing, name last.
        {"typical file", Group::LastWord, kUnixFile, true, "file.txt", "1234", "Jan 15 10:30", "-rw-r--r--"},
        {"typical dir", Group::LastWord, "drwxr-xr-x 2 owner group 4096 Dec 31 2023 src", true, "src", "4096",
         "Dec 31 2023", "drwxr-xr-x"},
        {"total header", Group::LastWord, "total 12", false, "", "", "", ""},
        {"name with one space", Group::LastWord, "-rw-r--r-- 1 owner group 1234 Jan 15 10:30 my file.txt",
         true, "file.txt", "Jan", "15 10:30 my", "-rw-r--r--"},
        {"eight words", Group::LastWord, "a b c d e f g h", true, "h", "d", "e f g", "a"},
        {"seven words", Group::LastWord, "a b c d e f g", false, "", "", "", ""},
        {"runs of spaces", Group::LastWord,
         "-rw-r--r--    1  owner   group     1234 Jan  15   10:30    file.txt", true, "file.txt", "1234",
         "Jan 15 10:30", "-rw-r--r--"},
        {"leading space", Group::LastWord, " " + kUnixFile, true, "file.txt", "1234", "Jan 15 10:30", ""},
        {"trailing space", Group::LastWord, kUnixFile + " ", true, "", "Jan", "15 10:30 file.txt",
         "-rw-r--r--"},
        {"leading and trailing spaces", Group::LastWord, "   " + kUnixFile + "   ", true, "", "Jan",
         "15 10:30 file.txt", ""},
        {"300-character name", Group::LastWord, "-rw-r--r-- 1 owner group 1234 Jan 15 10:30 " + kLongWord,
         true, std::string(255, 'a'), "1234", "Jan 15 10:30", "-rw-r--r--"},
        {"30 words keep 25", Group::LastWord, Numbered(30), true, "w25", "w21", "w22 w23 w24", "w1"},
        {"empty line", Group::LastWord, "", false, "", "", "", ""},
        {"only spaces", Group::LastWord, "          ", false, "", "", "", ""},
        {"binary bytes", Group::LastWord, kBinary, true, "i", "e", "f g h", Bytes("a\0b")},

        // Listings with one word after the name.
        {"typical", Group::Shifted, "-rw-r--r-- 1 owner group 1234 Jan 15 10:30 file.txt extra", true,
         "file.txt", "1234", "Jan 15 10:30", "-rw-r--r--"},
        {"unix line", Group::Shifted, kUnixFile, true, "10:30", "group", "1234 Jan 15", "-rw-r--r--"},
        {"total header", Group::Shifted, "total 12", false, "", "", "", ""},
        {"name with one space", Group::Shifted, "-rw-r--r-- 1 owner group 1234 Jan 15 10:30 my file.txt",
         true, "my", "1234", "Jan 15 10:30", "-rw-r--r--"},
        {"eight words", Group::Shifted, "a b c d e f g h", true, "g", "c", "d e f", "a"},
        {"seven words", Group::Shifted, "a b c d e f g", false, "", "", "", ""},
        {"runs of spaces", Group::Shifted, "a    b  c   d e     f g          h", true, "g", "c", "d e f",
         "a"},
        {"leading space", Group::Shifted, " " + kUnixFile, true, "10:30", "group", "1234 Jan 15", ""},
        {"trailing space", Group::Shifted, kUnixFile + " ", true, "file.txt", "1234", "Jan 15 10:30",
         "-rw-r--r--"},
        {"300-character name", Group::Shifted, "a b c d e f g " + kLongWord + " h", true,
         std::string(255, 'a'), "d", "e f g", "a"},
        {"30 words keep 25", Group::Shifted, Numbered(30), true, "w24", "w20", "w21 w22 w23", "w1"},
        {"empty line", Group::Shifted, "", false, "", "", "", ""},
        {"binary bytes", Group::Shifted, kBinary, true, "h", std::string("\xff"), "e f g", Bytes("a\0b")},

        // AS/400: name is the last word when it starts with "*", else the one before it.
        {"object type before name", Group::AS400, "QSYS 77824 02/23/00 15:09:55 *DIR QOpenSys/", true, "*DIR",
         "", "", "QSYS"},
        {"member type last", Group::AS400, "OWNER 4096 01/15/24 10:30:00 LIB.FILE *MEM", true, "*MEM", "", "",
         "OWNER"},
        {"four words, star last", Group::AS400, "a b c *X", true, "*X", "", "", "a"},
        {"four words", Group::AS400, "a b c d", true, "c", "", "", "a"},
        {"three words", Group::AS400, "a b *c", false, "", "", "", ""},
        {"total header", Group::AS400, "total 12", false, "", "", "", ""},
        {"name with one space", Group::AS400, "OWNER 4096 01/15/24 10:30:00 *FILE MY FILE", true, "MY", "",
         "", "OWNER"},
        {"eight words", Group::AS400, "a b c d e f g h", true, "g", "", "", "a"},
        {"seven words", Group::AS400, "a b c d e f g", true, "f", "", "", "a"},
        {"runs of spaces", Group::AS400, "a     b   c    *d", true, "*d", "", "", "a"},
        {"leading space", Group::AS400, " a b c *d", true, "*d", "", "", ""},
        {"trailing space after star", Group::AS400, "a b c *d ", true, "*d", "", "", "a"},
        {"300-character name", Group::AS400, "a b c " + kLongWord + " e", true, std::string(255, 'a'), "", "",
         "a"},
        {"300-character star word", Group::AS400, "a b c *" + kLongWord, true, "*" + std::string(254, 'a'),
         "", "", "a"},
        {"30 words keep 25", Group::AS400, Numbered(30), true, "w24", "", "", "w1"},
        {"empty line", Group::AS400, "", false, "", "", "", ""},
        {"binary bytes, three words", Group::AS400, Bytes("\0 \x01\x02 *\0"), false, "", "", "", ""},
        {"binary bytes, four words", Group::AS400, Bytes("\0 \x01\x02 \xff\xfe *\0"), true, Bytes("*\0"), "",
         "", Bytes("\0")},
    };
    return cases;
}

}  // namespace

// Every case runs through each parser of its group, each time with a fresh parser, so entries from
// one case never reach the next.
TEST(DirectoryListParse, EachParserPicksItsColumns) {
    for (const auto& c : ColumnCases()) {
        for (const auto& kind : KindsOf(c.group)) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.label);
            auto parser = kind.make();
            parser->ParseLine(c.line);
            // A rejected line must leave all four lists empty, not only the name list.
            if (!c.accepted) {
                EXPECT_EQ(parser->NameList().Count(), 0);
                EXPECT_EQ(parser->SizeList().Count(), 0);
                EXPECT_EQ(parser->DateList().Count(), 0);
                EXPECT_EQ(parser->AttributeList().Count(), 0);
                continue;
            }
            // ASSERT ends this iteration before [0] is read from a list that could be empty.
            ASSERT_EQ(parser->NameList().Count(), 1);
            ASSERT_EQ(parser->AttributeList().Count(), 1);
            EXPECT_EQ(parser->NameList()[0], c.name);
            EXPECT_EQ(parser->AttributeList()[0], c.attr);
            // AS400 fills only the name and attribute lists, so its size and date lists must stay
            // empty even for an accepted line.
            if (c.group == Group::AS400) {
                EXPECT_EQ(parser->SizeList().Count(), 0);
                EXPECT_EQ(parser->DateList().Count(), 0);
            } else {
                ASSERT_EQ(parser->SizeList().Count(), 1);
                ASSERT_EQ(parser->DateList().Count(), 1);
                EXPECT_EQ(parser->SizeList()[0], c.size);
                EXPECT_EQ(parser->DateList()[0], c.date);
            }
        }
    }
}

TEST(DirectoryListSplit, WordsAndWordCount) {
    struct SplitCase {
        const char* label;
        std::string line;
        std::vector<std::string> words;
    };
    std::vector<std::string> first25;
    for (int i = 1; i <= 25; ++i) first25.push_back("w" + std::to_string(i));
    // The rules these cases fix: a run of spaces is one separator, and a leading or trailing run
    // gives one empty word. "" is one empty word and "   " is two. Only the space splits. Each
    // word is cut to 255 characters, and words after the 25th are dropped.
    const std::vector<SplitCase> cases = {
        {"single word", "abc", {"abc"}},
        {"two words", "total 12", {"total", "12"}},
        {"run of spaces is one separator", "a    b", {"a", "b"}},
        {"leading space", " a b", {"", "a", "b"}},
        {"leading run of spaces", "    a", {"", "a"}},
        {"trailing space", "a b ", {"a", "b", ""}},
        {"trailing run of spaces", "a b    ", {"a", "b", ""}},
        {"only spaces", "   ", {"", ""}},
        {"empty line", "", {""}},
        {"tab is not a separator", "a\tb c", {"a\tb", "c"}},
        {"NUL is not a separator", Bytes("a\0b c"), {Bytes("a\0b"), "c"}},
        {"300 characters keep 255", kLongWord + " x", {std::string(255, 'a'), "x"}},
        {"exactly 25 words", Numbered(25), first25},
        {"30 words keep the first 25", Numbered(30), first25},
        {"25 words and a trailing space", Numbered(25) + " ", first25},
        {"long last slot is still cut", Numbered(24) + " " + kLongWord + " more",
         [&] {
             // The 25th slot holds the long word cut to 255 'a'; "more" would be word 26 and is
             // dropped.
             auto w = first25;
             w[24] = std::string(255, 'a');
             return w;
         }()},
    };
    // One parser is reused for every case, so each expectation also checks that a new line leaves
    // nothing of the previous line in the slots.
    TFTPDirectoryList parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        parser.ParseLine(c.line);
        ASSERT_EQ(parser.WordCount(), static_cast<int>(c.words.size()));
        // k runs over every slot, so the slots past WordCount must read "" and not text left over
        // from an earlier line.
        for (int k = 1; k <= TFTPDirectoryList::kMaxWords; ++k) {
            const std::string expected = k <= static_cast<int>(c.words.size()) ? c.words[k - 1] : "";
            EXPECT_EQ(parser.Words(k), expected) << "word " << k;
        }
        // The base class only splits; it never fills a list.
        EXPECT_EQ(parser.NameList().Count(), 0);
        EXPECT_EQ(parser.AttributeList().Count(), 0);
    }
    // Words is 1-based; indices outside 1 to kMaxWords read as "" instead of throwing.
    EXPECT_EQ(parser.Words(0), "");
    EXPECT_EQ(parser.Words(26), "");
}

TEST(DirectoryListParse, ListsStayInStepAcrossLines) {
    NMFtp::TFTPUnixList parser;
    const std::vector<std::string> lines = {
        "total 8",
        "drwxr-xr-x 2 owner group 4096 Jan 1 2024 docs",
        "a b c d e f g",
        "-rw-r--r-- 1 owner group 77 Feb 2 09:15 notes.txt",
        "",
    };
    for (const auto& line : lines) parser.ParseLine(line);
    ASSERT_EQ(parser.NameList().Count(), 2);
    ASSERT_EQ(parser.SizeList().Count(), 2);
    ASSERT_EQ(parser.DateList().Count(), 2);
    ASSERT_EQ(parser.AttributeList().Count(), 2);
    EXPECT_EQ(parser.NameList()[0], "docs");
    EXPECT_EQ(parser.SizeList()[0], "4096");
    EXPECT_EQ(parser.DateList()[0], "Jan 1 2024");
    EXPECT_EQ(parser.AttributeList()[0], "drwxr-xr-x");
    EXPECT_EQ(parser.NameList()[1], "notes.txt");
    EXPECT_EQ(parser.SizeList()[1], "77");
    EXPECT_EQ(parser.DateList()[1], "Feb 2 09:15");
    EXPECT_EQ(parser.AttributeList()[1], "-rw-r--r--");
    // The word slots hold the last line, even though it was not accepted.
    EXPECT_EQ(parser.WordCount(), 1);
    EXPECT_EQ(parser.Words(1), "");
    EXPECT_EQ(parser.Words(2), "");
}

// The lists pack their strings in one block that grows many times over a long listing: every string must
// come back whole, the empty ones and those with NUL bytes included, after growth, after a copy, and after
// a Clear that gives the block back.
TEST(DirectoryListParse, PackedListsKeepEveryStringAcrossGrowthAndClear) {
    // nth(i) has length i % 300, is filled with 'a' + i % 26, and has a NUL in the middle when i %
    // 7 == 0. nth(0) is empty, and nth(7) is 7 'h' with a NUL at index 3. Empty strings and NUL
    // strings recur through the whole range.
    auto nth = [](int i) {
        std::string s(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
        if (i % 7 == 0 && !s.empty()) s[s.size() / 2] = '\0';
        return s;
    };
    constexpr int kStrings = 20000;
    vcl::TStringList list;
    // The second round refills the list after Clear, so growth from an emptied block is checked as
    // well as growth from a new one.
    for (int round = 0; round < 2; ++round) {
        // Add returns the new string's index, which equals the count before the call.
        for (int i = 0; i < kStrings; ++i) ASSERT_EQ(list.Add(nth(i)), i);
        // The copy is taken after all the growth and is checked entry by entry beside the
        // original.
        const vcl::TStringList copy = list;
        ASSERT_EQ(list.Count(), kStrings);
        ASSERT_EQ(copy.Count(), kStrings);
        for (int i = 0; i < kStrings; ++i) {
            ASSERT_EQ(list.View(i), nth(i)) << i;
            ASSERT_EQ(copy[i], nth(i)) << i;
        }
        // Both an index equal to Count and the index -1 raise std::out_of_range, through View and
        // through Strings alike.
        EXPECT_THROW(list.View(kStrings), std::out_of_range);
        EXPECT_THROW(list.Strings(-1), std::out_of_range);
        list.Clear();
        EXPECT_EQ(list.Count(), 0);
        EXPECT_THROW(list.View(0), std::out_of_range);
    }
    list.Add("one");
    list.Add("");
    list.Add("three");
    // Text ends every string with "\r\n", the last one included, so the empty string appears as an
    // empty line between the other two.
    EXPECT_EQ(list.Text(), "one\r\n\r\nthree\r\n");
}

TEST(DirectoryListParse, ClearEmptiesListsButKeepsWords) {
    for (const auto& group : {Group::LastWord, Group::Shifted, Group::AS400}) {
        for (const auto& kind : KindsOf(group)) {
            SCOPED_TRACE(kind.name);
            auto parser = kind.make();
            // Both lines have nine words, so every group accepts them. The second line ends in
            // "*8", so AS400 takes that word as its name.
            parser->ParseLine("first 1 2 3 4 5 6 7 8");
            parser->ParseLine("second 1 2 3 4 5 6 7 *8");
            parser->Clear();
            EXPECT_EQ(parser->NameList().Count(), 0);
            EXPECT_EQ(parser->SizeList().Count(), 0);
            EXPECT_EQ(parser->DateList().Count(), 0);
            EXPECT_EQ(parser->AttributeList().Count(), 0);
            // Clear empties only the lists: the nine words of the "second" line are still in the
            // slots.
            EXPECT_EQ(parser->WordCount(), 9);
            EXPECT_EQ(parser->Words(1), "second");
            EXPECT_EQ(parser->Words(9), "*8");

            // After Clear, the next accepted line starts every list again at index 0, so entry 0
            // comes from this line.
            parser->ParseLine("third a b c d e f g h");
            ASSERT_EQ(parser->NameList().Count(), 1);
            ASSERT_EQ(parser->AttributeList().Count(), 1);
            EXPECT_EQ(parser->AttributeList()[0], "third");
            // AS400 never adds to the size or date lists, so both counts are 0 there and 1 for the
            // other groups.
            const int sizeEntries = group == Group::AS400 ? 0 : 1;
            EXPECT_EQ(parser->SizeList().Count(), sizeEntries);
            EXPECT_EQ(parser->DateList().Count(), sizeEntries);
        }
    }
}

// After the first line, slots 3 to 25 hold w3 to w25; the two-word line must empty them, not only
// overwrite slots 1 and 2.
TEST(DirectoryListSplit, ShorterLineEmptiesSlotsOfLongerOne) {
    TFTPDirectoryList parser;
    parser.ParseLine(Numbered(25));
    parser.ParseLine("x y");
    EXPECT_EQ(parser.WordCount(), 2);
    EXPECT_EQ(parser.Words(1), "x");
    EXPECT_EQ(parser.Words(2), "y");
    for (int k = 3; k <= TFTPDirectoryList::kMaxWords; ++k) EXPECT_EQ(parser.Words(k), "") << "word " << k;
}

TEST(DirectoryListParse, ArbitraryBytesNeverOverrun) {
    // Every byte value, in lines of many lengths and many words, through every parser.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::vector<std::string> lines;
    // The 1-byte and 31-byte slices hold no space and give one word each. The 33-byte and 256-byte
    // slices include the space byte and split into two words.
    for (std::size_t len : {1u, 31u, 33u, 256u}) lines.push_back(all.substr(0, len));
    std::string spaced;
    for (int b = 0; b < 256; ++b) {
        spaced.push_back(static_cast<char>(b));
        spaced.push_back(' ');
    }
    lines.push_back(spaced);
    // The 1000 NULs make a single word that must be cut to 255 characters. The 1000 spaces give
    // two empty words.
    lines.push_back(std::string(1000, '\0'));
    lines.push_back(std::string(1000, ' '));
    for (const auto& group : {Group::LastWord, Group::Shifted, Group::AS400}) {
        for (const auto& kind : KindsOf(group)) {
            SCOPED_TRACE(kind.name);
            auto parser = kind.make();
            for (const auto& line : lines) {
                parser->ParseLine(line);
                // Whatever the bytes, every line gives between 1 and 25 words, and no slot is
                // longer than kMaxWordLength.
                EXPECT_GE(parser->WordCount(), 1);
                EXPECT_LE(parser->WordCount(), TFTPDirectoryList::kMaxWords);
                for (int k = 1; k <= TFTPDirectoryList::kMaxWords; ++k)
                    EXPECT_LE(parser->Words(k).size(), TFTPDirectoryList::kMaxWordLength);
            }
            // Only the line with a space after every byte has enough words (it is cut at 25);
            // its first word is the NUL byte.
            EXPECT_EQ(parser->NameList().Count(), 1);
            EXPECT_EQ(parser->AttributeList().Count(), 1);
            EXPECT_EQ(parser->AttributeList()[0], std::string(1, '\0'));
        }
    }
}

// A line read as one entry: Unix-style lines find their date wherever the owner and group leave it, and keep
// the spaces of a name; DOS-style lines say "<DIR>" for a folder; OTHER reads either. The other types read
// their lines by columns only.
TEST(DirectoryListEntry, EachTypeReadsItsOwnLines) {
    using NMFtp::TEntryKind;
    // Groups the parser types by the lines that ReadEntry accepts. No case lists ColumnsOnly, so
    // VMS, AS400 and the base class must return false for every line.
    enum class Reader { Unix, Dos, Other, ColumnsOnly };
    struct EntryCase {
        const char* label;
        std::vector<Reader> readers;  // the types that read the line; the others find no entry in it
        std::string line;
        TEntryKind kind;
        std::string name;
        // Size is 64-bit; -1 is what a DOS "<DIR>" row expects in place of a size.
        std::int64_t size;
        std::string date;
        int month, day;
    };
    const std::vector<Reader> unixStyle = {Reader::Unix, Reader::Other};
    const std::vector<Reader> dosStyle = {Reader::Dos, Reader::Other};
    // On Unix-style lines, the date words come back joined by single spaces, so "Aug 03  2026"
    // becomes "Aug 03 2026", while the name keeps its own spaces. A trailing "\r\n" is dropped,
    // "lien -> cible" gives the name "lien", and a leading d or l gives Folder or Link. DOS rows
    // expect Month and Day 0.
    const std::vector<EntryCase> cases = {
        {"file", unixStyle, kUnixFile, TEntryKind::File, "file.txt", 1234, "Jan 15 10:30", 1, 15},
        {"name with spaces", unixStyle, "-rw-r--r-- 1 owner group 1234 Jan 15 10:30 my  file .txt",
         TEntryKind::File, "my  file .txt", 1234, "Jan 15 10:30", 1, 15},
        {"year, runs of spaces", unixStyle, "-rw-r--r--    1 u     g        5 Aug 03  2026 a",
         TEntryKind::File, "a", 5, "Aug 03 2026", 8, 3},
        {"no group", unixStyle, "-rw-r--r-- 1 owner 12 Mar 05 2025 x.bin", TEntryKind::File, "x.bin", 12,
         "Mar 05 2025", 3, 5},
        {"no owner, no group", unixStyle, "-rw-r--r-- 1 12 mar 05 2025 x", TEntryKind::File, "x", 12,
         "mar 05 2025", 3, 5},
        {"owner named like a month", unixStyle, "-rw-r--r-- 1 Jan 12 5 Dec 12 10:00 x", TEntryKind::File, "x",
         5, "Dec 12 10:00", 12, 12},
        {"line end left on", unixStyle, kUnixFile + "\r\n", TEntryKind::File, "file.txt", 1234,
         "Jan 15 10:30", 1, 15},
        {"folder", unixStyle, "drwxr-xr-x 2 owner group 4096 Dec 31 2023 src", TEntryKind::Folder, "src",
         4096, "Dec 31 2023", 12, 31},
        {"link", unixStyle, "lrwxrwxrwx 1 ftp ftp 9 Jan 01 2026 lien -> cible", TEntryKind::Link, "lien", 9,
         "Jan 01 2026", 1, 1},
        {"DOS file", dosStyle, "12-12-26  10:00AM              1234 mon rapport.txt", TEntryKind::File,
         "mon rapport.txt", 1234, "12-12-26 10:00AM", 0, 0},
        {"DOS folder", dosStyle, "12-12-2026  09:05PM       <DIR>          src\r", TEntryKind::Folder, "src",
         -1, "12-12-2026 09:05PM", 0, 0},
        // No entry anywhere.
        {"total header", {}, "total 12", TEntryKind::Other, "", 0, "", 0, 0},
        {"no name after the date",
         {},
         "-rw-r--r-- 1 owner group 1234 Jan 15 10:30",
         TEntryKind::Other,
         "",
         0,
         "",
         0,
         0},
        {"date after the ninth word",
         {},
         "-rw-r--r-- 1 a b c d e f 1234 Jan 15 10:30 x",
         TEntryKind::Other,
         "",
         0,
         "",
         0,
         0},
        {"no size before the month",
         {},
         "-rw-r--r-- 1 owner group Jan 15 10:30 x",
         TEntryKind::Other,
         "",
         0,
         "",
         0,
         0},
        {"size of 19 digits",
         {},
         "-rw-r--r-- 1 o g 1234567890123456789 Jan 15 10:30 x",
         TEntryKind::Other,
         "",
         0,
         "",
         0,
         0},
        {"DOS line without a name", {}, "12-12-26  10:00AM  1234 ", TEntryKind::Other, "", 0, "", 0, 0},
        {"DOS line with a word for a size",
         {},
         "12-12-26  10:00AM  gros x",
         TEntryKind::Other,
         "",
         0,
         "",
         0,
         0},
        {"eight plain words", {}, "a b c d e f g h", TEntryKind::Other, "", 0, "", 0, 0},
        {"empty line", {}, "", TEntryKind::Other, "", 0, "", 0, 0},
    };
    const std::pair<Reader, ParserKind> kinds[] = {
        {Reader::Unix, Kind<NMFtp::TFTPUnixList>("Unix")},
        {Reader::Dos, Kind<NMFtp::TFTPDOSList>("DOS")},
        {Reader::Other, Kind<NMFtp::TFTPOTHERList>("OTHER")},
        {Reader::ColumnsOnly, Kind<NMFtp::TFTPVMSList>("VMS")},
        {Reader::ColumnsOnly, Kind<NMFtp::TFTPAS400List>("AS400")},
        {Reader::ColumnsOnly, Kind<TFTPDirectoryList>("base")},
    };
    // Each row is tried with a fresh parser of every type, including the types that must find no
    // entry in it.
    for (const auto& c : cases) {
        for (const auto& [reader, kind] : kinds) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.label);
            auto parser = kind.make();
            NMFtp::TListingEntry entry;
            // The read must succeed exactly when this reader is listed for the row.
            const bool reads = std::find(c.readers.begin(), c.readers.end(), reader) != c.readers.end();
            ASSERT_EQ(parser->ReadEntry(c.line, entry), reads);
            // The lists are the columns' only.
            EXPECT_EQ(parser->NameList().Count(), 0);
            // The entry's fields are checked only after a successful read; after a false return
            // nothing is expected of them.
            if (!reads) continue;
            EXPECT_EQ(entry.Kind, c.kind);
            EXPECT_EQ(entry.Name, c.name);
            EXPECT_EQ(entry.Size, c.size);
            EXPECT_EQ(entry.Date, c.date);
            EXPECT_EQ(entry.Month, c.month);
            EXPECT_EQ(entry.Day, c.day);
        }
    }
}

// Each vendor code makes its own type's parser, and a "SYST" reply names the first type whose word it holds.
TEST(ListingFormats, VendorSystWordAndParserGoTogether) {
    // typeid on *parser gives the object's dynamic type, because ParseLine behaves differently
    // through a base pointer. This checks that each format builds exactly its own parser class.
    const std::pair<std::int32_t, const std::type_info*> parsers[] = {
        {NMFtp::vendorUnix, &typeid(NMFtp::TFTPUnixList)},
        {NMFtp::vendorNetWare, &typeid(NMFtp::TFTPNETWAREList)},
        {NMFtp::vendorDOS, &typeid(NMFtp::TFTPDOSList)},
        {NMFtp::vendorVMS, &typeid(NMFtp::TFTPVMSList)},
        {NMFtp::vendorMVS, &typeid(NMFtp::TFTPMVSList)},
        {NMFtp::vendorVM, &typeid(NMFtp::TFTPVMList)},
        {NMFtp::vendorMacOS, &typeid(NMFtp::TFTPMACOSList)},
        {NMFtp::vendorOS400, &typeid(NMFtp::TFTPAS400List)},
        {NMFtp::vendorOther, &typeid(NMFtp::TFTPOTHERList)},
    };
    for (const auto& [vendor, type] : parsers) {
        const NMFtp::TListingFormat* format = NMFtp::ListingFormatOf(vendor);
        ASSERT_NE(format, nullptr) << vendor;
        const auto parser = format->MakeParser();
        EXPECT_EQ(typeid(*parser), *type) << vendor;
    }
    // vendorAuto has no format. The size check makes the nine rows above cover the whole table, so
    // no format goes untested.
    EXPECT_EQ(NMFtp::ListingFormatOf(NMFtp::vendorAuto), nullptr);
    EXPECT_EQ(NMFtp::ListingFormats().size(), std::size(parsers));

    // Matching is case-sensitive, so "215 unix" gives vendorOther. The first type in table order
    // whose word appears wins, so "UNIX emulated by DOS" is Unix. A reply naming none of the
    // words, or an empty reply, gives vendorOther.
    const std::pair<const char*, std::int32_t> replies[] = {
        {"215 UNIX Type: L8", NMFtp::vendorUnix},
        {"215 VMS system", NMFtp::vendorVMS},
        {"215 VM/ESA", NMFtp::vendorVM},
        {"215 MVS is the operating system", NMFtp::vendorMVS},
        {"215 NETWARE", NMFtp::vendorNetWare},
        {"215 MACOS Peter's Server", NMFtp::vendorMacOS},
        {"215 OS/400 is the remote operating system.", NMFtp::vendorOS400},
        {"215 DOS", NMFtp::vendorDOS},
        {"215 UNIX emulated by DOS", NMFtp::vendorUnix},
        {"215 Windows_NT", NMFtp::vendorOther},
        {"215 unix", NMFtp::vendorOther},
        {"", NMFtp::vendorOther},
    };
    for (const auto& [reply, vendor] : replies) {
        EXPECT_EQ(NMFtp::VendorOfSyst(reply), vendor) << reply;
        // The static TNMFTP::VendorOf must give the same vendor as VendorOfSyst for every reply.
        EXPECT_EQ(NMFtp::TNMFTP::VendorOf(reply), vendor) << reply;
    }
}
