/*
 * Implements the byte streams: a base whose helpers are built only on the virtual Read, Write and
 * Seek, a stream over a POSIX file descriptor, and one over an in-memory buffer. Read and Write
 * return how many bytes they moved, which may be fewer than asked. ReadBuffer and WriteBuffer turn
 * such a short count into an exception. Opening a file throws with the system's error text when it
 * fails.
 */
#include "platform/vcl/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/vcl/SysUtils.h"

namespace vcl {

std::int64_t TStream::Size() {
    // With 100 bytes and position 10, this returns 100 and leaves the position at 10.
    const std::int64_t here = Seek(0, soCurrent);
    const std::int64_t size = Seek(0, soEnd);
    Seek(here, soBeginning);
    return size;
}

void TStream::WriteBuffer(const void* Buffer, std::int64_t Count) {
    // A zero count never reaches Write.
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError("Erreur d'écriture dans le flux");
}

void TStream::ReadBuffer(void* Buffer, std::int64_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Erreur de lecture du flux");
}

TFileStream::TFileStream(const std::string& FileName, unsigned Mode) : FFileName(FileName) {
    if (Mode == fmCreate) {
        // fmCreate empties an existing file; 0644 is further narrowed by the process umask.
        FHandle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (FHandle < 0)
            throw EFCreateError("Impossible de créer le fichier \"" + FileName +
                                "\" : " + SysErrorMessage(errno));
    } else {
        // Only the low two bits pick the access: fmOpenWrite opens write-only, and any other value
        // opens read-only.
        FHandle = ::open(FileName.c_str(), ((Mode & 3) == fmOpenWrite ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (FHandle >= 0) {
            struct stat st {};
            // Opening a directory read-only succeeds on POSIX, so it is refused here; errno
            // becomes EISDIR so the message names the cause.
            if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
                ::close(FHandle);
                FHandle = -1;
                errno = EISDIR;
            }
        }
        if (FHandle < 0)
            throw EFOpenError("Impossible d'ouvrir le fichier \"" + FileName +
                              "\" : " + SysErrorMessage(errno));
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

std::int64_t TFileStream::Read(void* Buffer, std::int64_t Count) {
    std::int64_t done = 0;
    while (done < Count) {
        const ssize_t n =
            ::read(FHandle, static_cast<char*>(Buffer) + done, static_cast<std::size_t>(Count - done));
        // A read interrupted by a signal is retried, not counted as the end.
        if (n < 0 && errno == EINTR) continue;
        // 0 is end of file and a negative result an error; either one returns the short count read
        // so far.
        if (n <= 0) break;
        done += n;
    }
    return done;
}

std::int64_t TFileStream::Write(const void* Buffer, std::int64_t Count) {
    std::int64_t done = 0;
    while (done < Count) {
        const ssize_t n =
            ::write(FHandle, static_cast<const char*>(Buffer) + done, static_cast<std::size_t>(Count - done));
        if (n < 0 && errno == EINTR) continue;
        // A failed or zero-byte write stops the loop, and the caller sees a short count.
        if (n <= 0) break;
        done += n;
    }
    return done;
}

std::int64_t TFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    // Returns the new offset, or -1 when lseek fails.
    return ::lseek(FHandle, Offset, whence);
}

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count) {
    const std::int64_t size = static_cast<std::int64_t>(FData.size());
    // The clamp makes a position at or past the end read 0 bytes: with size 10, position 4 and
    // Count 100, n is 6.
    const std::int64_t n = std::clamp<std::int64_t>(size - FPosition, 0, Count);
    if (n > 0) std::memcpy(Buffer, FData.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count) {
    if (Count <= 0) return 0;
    // The buffer grows to cover the write: with size 10, position 8 and Count 5, it becomes 13.
    const auto end = static_cast<std::size_t>(FPosition + Count);
    if (end > FData.size()) FData.resize(end);
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<std::size_t>(Count));
    FPosition += Count;
    return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    const std::int64_t base = Origin == soBeginning ? 0
                              : Origin == soCurrent ? FPosition
                                                    : static_cast<std::int64_t>(FData.size());
    // A seek before the start stops at 0; a position past the end is kept, reads there return 0,
    // and the next write grows the buffer up to it.
    FPosition = std::max<std::int64_t>(0, base + Offset);
    return FPosition;
}

}  // namespace vcl
