// Line ends of ASCII type ("TYPE A"): the data connection carries CR LF, files here end their lines with
// LF alone. Uploads and downloads in that type convert; the byte counts of a transfer stay those of the
// bytes on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vcl/Streams.h"

namespace NMFtp {

// A local text file as the data connection carries it: every LF becomes CR LF. A LF that already has its
// CR, and a CR alone, pass unchanged. Skip drops the first bytes of the converted text (a resumed upload).
class TAsciiUploadStream : public vcl::TStream {
  public:
    TAsciiUploadStream(const std::string& FileName, std::int64_t Skip);

    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    // Only the positions that a sender asks for: the start, the current position, the end.
    std::int64_t Seek(std::int64_t Offset, vcl::TSeekOrigin Origin) override;

    // The size of the whole converted file.
    static std::int64_t ConvertedSize(const std::string& FileName);

  private:
    void Restart();
    std::int64_t ReadConverted(char* Out, std::int64_t Count);

    std::string FFileName;
    std::unique_ptr<vcl::TFileStream> FFile;
    std::int64_t FSkip;
    std::int64_t FSize;  // converted bytes after the skip
    std::int64_t FPosition = 0;
    std::string FSource;  // bytes read from the file and not yet converted
    std::size_t FSourceAt = 0;
    bool FLastWasCR = false;
    bool FPendingLF = false;  // a CR went out for a LF that still has to follow
};

// Rewrites the file from byte From on with every CR LF turned into LF; a CR alone stays.
void ConvertDownloadedText(const std::string& FileName, std::int64_t From);

}  // namespace NMFtp
