#include "net/ftp/DirectoryList.h"

#include <algorithm>

namespace NMFtp {

namespace {

// Lines with more words than this are not accepted by the column-picking parsers.
constexpr int kMinWordsAbove = 7;
constexpr int kAS400MinWordsAbove = 3;

const std::string kEmpty;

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
    return std::string_view(FLine).substr(FWordStart[i], FWordLength[i]);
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
        FWordLength[static_cast<std::size_t>(w)] = std::min(end - p, kMaxWordLength);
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
    FColumn.assign(Word(last - 3)).append(1, ' ').append(Word(last - 2)).append(1, ' ').append(Word(last - 1));
    FDateList->Add(FColumn);
    AddWord(*FAttributeList, Word(1));
}

// The list copies the entry: it is put together in a buffer that keeps its room from line to line.
void TFTPDirectoryList::AddWord(vcl::TStringList& List, std::string_view Word) {
    FColumn.assign(Word);
    List.Add(FColumn);
}

void TFTPUnixList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(0);
}

void TFTPOTHERList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(0);
}

void TFTPNETWAREList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(1);
}

void TFTPDOSList::ParseLine(std::string_view line) {
    TFTPDirectoryList::ParseLine(line);
    AppendColumns(1);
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
