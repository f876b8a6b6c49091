/*
 * Converts line ends between local LF text and the CR LF that an ASCII-type transfer carries.
 * TAsciiUploadStream reads the file through a chunk buffer and puts a CR before each LF that lacks
 * one. ConvertedSize scans the whole file once so the stream's size is known before sending.
 * Restart reopens the file and reads past the skipped bytes, so a rewind replays from the resume
 * point. ConvertDownloadedText rewrites a received file in place; since output never outgrows
 * input, writing stays behind reading.
 */
#include "net/ftp/AsciiText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace NMFtp {

namespace {
constexpr std::size_t kChunk = 65536;
}  // namespace

TAsciiUploadStream::TAsciiUploadStream(const std::string& FileName, std::int64_t Skip)
    : FFileName(FileName), FSkip(std::max<std::int64_t>(Skip, 0)) {
    // Converted size minus the skip, never below 0: "a\nb\n" (4 bytes) converts to 6, and a skip
    // of 2 leaves 4.
    FSize = std::max<std::int64_t>(ConvertedSize(FileName) - FSkip, 0);
    Restart();
}

std::int64_t TAsciiUploadStream::ConvertedSize(const std::string& FileName) {
    vcl::TFileStream file(FileName, vcl::fmOpenRead);
    std::string chunk(kChunk, '\0');
    std::int64_t size = 0;
    bool lastWasCR = false;
    for (;;) {
        const auto n = static_cast<std::size_t>(file.Read(chunk.data(), static_cast<std::int64_t>(kChunk)));
        if (n == 0) break;
        size += static_cast<std::int64_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            // A LF right after a CR adds nothing. lastWasCR carries across chunks, so a CR LF
            // split between two reads counts once: "a\nb\r\n" (5 bytes) gives 6.
            if (chunk[i] == '\n' && !lastWasCR) ++size;
            lastWasCR = chunk[i] == '\r';
        }
    }
    return size;
}

void TAsciiUploadStream::Restart() {
    FFile = std::make_unique<vcl::TFileStream>(FFileName, vcl::fmOpenRead);
    FSource.clear();
    FSourceAt = 0;
    FLastWasCR = FPendingLF = false;
    FPosition = 0;
    std::string skipped(kChunk, '\0');
    // The skip counts converted bytes. One that ends between an added CR and its LF leaves
    // FPendingLF set, so that LF is the first byte read.
    for (std::int64_t left = FSkip; left > 0;) {
        const std::int64_t n = ReadConverted(skipped.data(), std::min<std::int64_t>(left, kChunk));
        if (n == 0) break;
        left -= n;
    }
}

std::int64_t TAsciiUploadStream::ReadConverted(char* Out, std::int64_t Count) {
    std::int64_t written = 0;
    while (written < Count) {
        // The pending LF goes out first, so a CR LF pair split across two calls keeps its order.
        if (FPendingLF) {
            Out[written++] = '\n';
            FPendingLF = false;
            continue;
        }
        if (FSourceAt == FSource.size()) {
            FSource.resize(kChunk);
            FSource.resize(
                static_cast<std::size_t>(FFile->Read(FSource.data(), static_cast<std::int64_t>(kChunk))));
            FSourceAt = 0;
            if (FSource.empty()) break;
        }
        const char c = FSource[FSourceAt++];
        if (c == '\n' && !FLastWasCR) {
            Out[written++] = '\r';
            FPendingLF = true;
        } else {
            Out[written++] = c;
        }
        FLastWasCR = c == '\r';
    }
    return written;
}

std::int64_t TAsciiUploadStream::Read(void* Buffer, std::int64_t Count) {
    // Reads stop at FSize, the count worked out up front, even if the file has grown since.
    const std::int64_t n = ReadConverted(static_cast<char*>(Buffer), std::min(Count, FSize - FPosition));
    FPosition += n;
    return n;
}

std::int64_t TAsciiUploadStream::Seek(std::int64_t Offset, vcl::TSeekOrigin Origin) {
    if (Origin == vcl::soEnd) return FSize;  // asked for the size; the position stays where it was
    if (Origin == vcl::soBeginning && Offset == 0 && FPosition != 0) Restart();
    return FPosition;
}

void ConvertDownloadedText(const std::string& FileName, std::int64_t From) {
    std::fstream file(FileName, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) return;
    std::int64_t readAt = From;
    std::int64_t writeAt = From;
    std::string chunk(kChunk, '\0');
    bool heldCR = false;  // a CR at the end of a chunk: its LF, if any, is in the next one
    for (;;) {
        // A short last read sets the stream's fail state; without clear, the later seekp and write
        // would do nothing.
        file.clear();
        file.seekg(readAt);
        file.read(chunk.data(), static_cast<std::streamsize>(kChunk));
        const auto n = static_cast<std::size_t>(file.gcount());
        if (n == 0) break;
        readAt += static_cast<std::int64_t>(n);
        std::string out;
        out.reserve(n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            // A CR is held until the next byte is known: it is dropped before a LF and restored
            // before anything else.
            if (heldCR && c != '\n') out += '\r';
            heldCR = c == '\r';
            if (!heldCR) out += c;
        }
        file.clear();
        file.seekp(writeAt);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        writeAt += static_cast<std::int64_t>(out.size());
    }
    if (heldCR) {
        file.clear();
        file.seekp(writeAt);
        file.put('\r');
        ++writeAt;
    }
    file.close();
    std::error_code ignored;
    // The rewritten text can be shorter, so the file is cut at writeAt to drop the stale tail.
    std::filesystem::resize_file(FileName, static_cast<std::uintmax_t>(writeAt), ignored);
}

}  // namespace NMFtp
