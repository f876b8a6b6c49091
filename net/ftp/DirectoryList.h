// Directory-list parsers: each turns one line of a "LIST" listing into four columns (attribute, name,
// date, size). The base class splits a line into space-separated words; each server type's class picks
// the columns by fixed word positions counted from the end of the line. A line costs no allocation but
// the columns it adds: the words are places in a copy of the line, made into strings only when asked for,
// and each list packs its column's text in one block (an entry of the four lists costs its bytes and 16).
// A caller that wants one line's entry as a whole (its whole name, its size as a number, whether it is a
// folder) asks ReadEntry, which finds the date in the line instead of counting words.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/vcl/Classes.h"
#include "platform/vcl/StringList.h"

namespace NMFtp {

enum class TEntryKind : std::uint8_t { File, Folder, Link, Other };

// One line of a listing read as an entry.
struct TListingEntry {
    TEntryKind Kind = TEntryKind::Other;
    // The whole name, spaces included; a link's own name, without " -> target".
    std::string Name;
    std::int64_t Size = -1;  // -1 when the line gives none ("<DIR>")
    // As listed, its words joined by single spaces: "Dec 12 10:00", "Jan 01 2026", "12-12-26 10:00AM".
    std::string Date;
    // When the date starts with a month's English abbreviation: the month, 1 to 12, and the day; else 0.
    int Month = 0;
    int Day = 0;
};

class TFTPDirectoryList : public vcl::TObject {
  public:
    // Number of word slots and the longest text a slot holds.
    static constexpr int kMaxWords = 25;
    static constexpr std::size_t kMaxWordLength = 255;

    TFTPDirectoryList();
    ~TFTPDirectoryList() override;

    TFTPDirectoryList(const TFTPDirectoryList&) = delete;
    TFTPDirectoryList& operator=(const TFTPDirectoryList&) = delete;

    // The most entries a listing may give: far above any real folder, far below what would exhaust
    // memory when a server streams without end.
    static constexpr int kMaxEntries = 1000000;
    // True once the lists hold kMaxEntries entries; further lines add nothing.
    bool Full() const { return FAttributeList->Count() >= kMaxEntries; }

    // Empties the four lists; the word slots and WordCount keep the last line.
    void Clear();

    // Splits the line into the word slots. Each server type's override then appends the line's
    // columns to the lists, or nothing when the line has too few words.
    virtual void ParseLine(std::string_view line);

    // Splits the line into the word slots as ParseLine does and reads it as one entry, the way this server
    // type writes its lines; the lists are left as they are. A line end left on the line is ignored.
    // False when the line describes no entry ("total 12") or when this type's lines are read by their
    // columns only (here: every type but Unix, DOS and OTHER).
    virtual bool ReadEntry(std::string_view line, TListingEntry& Entry);

    const vcl::TStringList& AttributeList() const { return *FAttributeList; }
    const vcl::TStringList& NameList() const { return *FNameList; }
    const vcl::TStringList& DateList() const { return *FDateList; }
    const vcl::TStringList& SizeList() const { return *FSizeList; }

    // Word k of the last line, k from 1 to 25; an empty string for any other k. The reference holds until
    // the next ParseLine.
    const std::string& Words(int k) const;
    // Number of words in the last line, 1 to 25.
    std::int32_t WordCount() const { return FWordCount; }

  protected:
    // Appends name W(n - shift), size W(n - shift - 4), date W(n - shift - 3..n - shift - 1) joined by
    // single spaces and attribute W(1), when the line has more than seven words. Unix-style listings
    // put the name last (shift 0); the others leave one word after it (shift 1).
    void AppendColumns(int shift);
    // Word k of the last line without a copy (valid until the next ParseLine); empty for any other k.
    std::string_view Word(int k) const;
    // Appends the word to the list.
    void AddWord(vcl::TStringList& List, std::string_view Word);
    // The entries of the last line split. Unix-style: "-rw-r--r-- 1 owner group 1234 Dec 12 10:00 my
    // name", the owner or the group may be missing; the date is found as a month, a day and a time or a
    // year, the size just before it, the name after it. DOS-style: "12-12-26  10:00AM  <DIR>  name".
    bool ReadUnixEntry(TListingEntry& Entry) const;
    bool ReadDosEntry(TListingEntry& Entry) const;
    // ReadEntry's split, with the line end cut.
    void SplitEntryLine(std::string_view line);

    std::unique_ptr<vcl::TStringList> FAttributeList;
    std::unique_ptr<vcl::TStringList> FNameList;
    std::unique_ptr<vcl::TStringList> FDateList;
    std::unique_ptr<vcl::TStringList> FSizeList;
    std::int32_t FWordCount = 0;

  private:
    // The last line, and where each of its words starts and ends in it (a word keeps at most 255 of its
    // characters; the end is the real one).
    std::string FLine;
    std::array<std::size_t, kMaxWords> FWordStart{};
    std::array<std::size_t, kMaxWords> FWordEnd{};
    // Words as strings, made by Words().
    mutable std::array<std::string, kMaxWords> FWords;
    // Where AppendColumns puts a date together before its list copies it.
    std::string FColumn;
};

class TFTPUnixList : public TFTPDirectoryList {
  public:
    void ParseLine(std::string_view line) override;
    bool ReadEntry(std::string_view line, TListingEntry& Entry) override;
};

class TFTPNETWAREList : public TFTPDirectoryList {
  public:
    void ParseLine(std::string_view line) override;
};

// Its entries are read from DOS-style lines, as Windows servers write them.
class TFTPDOSList : public TFTPDirectoryList {
  public:
    void ParseLine(std::string_view line) override;
    bool ReadEntry(std::string_view line, TListingEntry& Entry) override;
};

class TFTPVMSList : public TFTPDirectoryList {
  public:
    void ParseLine(std::string_view line) override;
};

class TFTPMVSList : public TFTPDirectoryList {
  public:
    void ParseLine(std::string_view line) override;
};

class TFTPVMList : public TFTPDirectoryList {
  public:
    void ParseLine(std::string_view line) override;
};

class TFTPMACOSList : public TFTPDirectoryList {
  public:
    void ParseLine(std::string_view line) override;
};

// Fills only the name and attribute lists; size and date stay empty.
class TFTPAS400List : public TFTPDirectoryList {
  public:
    void ParseLine(std::string_view line) override;
};

// A server that named no known type: its entries are read as Unix-style lines, else as DOS-style ones.
class TFTPOTHERList : public TFTPDirectoryList {
  public:
    void ParseLine(std::string_view line) override;
    bool ReadEntry(std::string_view line, TListingEntry& Entry) override;
};

}  // namespace NMFtp
