// TPowersock line and buffer input and output. Every read peeks first and then takes exactly the bytes it
// returns, so whatever follows stays waiting in the socket for the next operation.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "net/psock/PowersockLink.h"
#include "net/psock/Wait.h"

namespace Psock {

using namespace winsock;

namespace {

// ReadLn looks at a small window first and widens it while no line end shows, so that a short line does not
// cost a copy of the whole buffer.
constexpr std::size_t kFirstPeek = 256;
constexpr std::size_t kBufferSize = kSockBufferSize;

}  // namespace

void TPowersock::SendBuffer(const char* Value, std::uint32_t BufLen) {
    StatusMessage(4, "Envoi du tampon");
    TWait wait(*this);
    if (!wait.Canceled()) {
        const std::size_t length = BufLen != 0 ? BufLen : std::strlen(Value);
        std::size_t remaining = length;
        do {
            const int chunk = static_cast<int>(std::min<std::size_t>(remaining, INT_MAX));
            const int sent = Link().Send(Value + (length - remaining), chunk);
            if (sent == 0) break;
            if (sent == SOCKET_ERROR) {
                ErrorManager(WSAEWOULDBLOCK);
                // Full socket: let messages through, so that a time-out or a cancel can end the wait.
                wait.Idle();
            } else {
                remaining -= static_cast<std::size_t>(sent);
            }
        } while (remaining > 0 && !wait.Canceled());
    }
    wait.RaiseIfCanceled("Envoi de Socket abandonné");
}

void TPowersock::Write(const std::string& Str) {
    StatusMessage(8, "Ecriture");
    // Sent up to its first zero character, like the zero-terminated copy it stands for.
    SendBuffer(Str.c_str(), 0);
}

void TPowersock::Writeln(const std::string& Str) {
    StatusMessage(8, "Writeln");
    Write(Str + "\r\n");
}

std::string TPowersock::Read(std::uint32_t Value) {
    StatusMessage(8, "Read( " + std::to_string(Value) + " )");
    std::size_t count = Value;
    if (count == 0) {
        const int n = Link().Peek(FSockBuffer.get(), kSockBufferSize);
        if (n == SOCKET_ERROR) {
            ErrorManager(WSAEWOULDBLOCK);
            return "";
        }
        if (n == 0) return "";
        count = static_cast<std::size_t>(n);
    } else {
        // No time-out: a count that never comes waits for a cancel (or the caller's own timer).
        TWait wait(*this, TWait::TTimer::None);
        // Counts beyond the buffer are peeked into a scratch area of their own.
        std::vector<char> large(count > kSockBufferSize ? count : 0);
        char* window = count > kSockBufferSize ? large.data() : FSockBuffer.get();
        const int windowSize = static_cast<int>(std::max<std::size_t>(count, kSockBufferSize));
        do {
            const int n = Link().Peek(window, windowSize);
            if (n > 0 && static_cast<std::size_t>(n) >= count) break;
            if (n == 0) return "";
            if (n == SOCKET_ERROR) ErrorManager(WSAEWOULDBLOCK);
            wait.Idle();
        } while (!wait.Canceled());
    }
    RaiseIfCanceled("Envoi de Socket abandonné");
    std::string result(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const int n =
            Link().Take(result.data() + got, static_cast<int>(std::min<std::size_t>(count - got, INT_MAX)));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    result.resize(got);
    return result;
}

std::string TPowersock::ReadLn() {
    StatusMessage(8, "ReadLn");
    // A line that is already there is taken without touching the time-out timer (a few system calls and a
    // lock of the sockets layer per line otherwise): the countdown starts at the first wait.
    TWait wait(*this, TWait::TTimer::AtFirstWait);
    std::size_t taken = 0;
    std::size_t lineEnd = 0;
    bool lineTaken = false;
    std::size_t window = kFirstPeek;
    char* buffer = FSockBuffer.get();
    do {
        const std::size_t room = kBufferSize - taken;
        if (room == 0) RaiseLineTooLong();
        const std::size_t ask = std::min(room, window);
        // A line found whole is taken by the same call that finds it, unless the read is cancelled: the
        // line then stays waiting.
        const bool mayTake = !wait.Canceled();
        const int n = mayTake ? Link().TakeThrough(buffer + taken, static_cast<int>(ask), '\n')
                              : Link().Peek(buffer + taken, static_cast<int>(ask));
        if (n == 0) return "";
        bool wouldBlock = false;
        if (n == SOCKET_ERROR) {
            FLastErrorNo = WSAGetLastError();
            // The close notification may close the socket while a server's client thread reads it: for a
            // moment its handle names no socket at all. Either way the connection is over.
            if (FLastErrorNo == WSAENOTCONN || FLastErrorNo == WSAENOTSOCK) return "";
            ErrorManager(WSAEWOULDBLOCK);
            wouldBlock = true;
        } else {
            // What TakeThrough took ends with its LF; what it or Peek left waiting is searched.
            const char* last = buffer + taken + n - 1;
            const char* found = mayTake ? (*last == '\n' ? last : nullptr)
                                        : static_cast<const char*>(
                                              std::memchr(buffer + taken, '\n', static_cast<std::size_t>(n)));
            if (found) {
                lineEnd = static_cast<std::size_t>(found - buffer);
                lineTaken = mayTake;
                break;
            }
            if (static_cast<std::size_t>(n) == ask && ask < room) {
                window *= 16;  // more may be waiting: look further before taking anything
                continue;
            }
            // Everything waiting belongs to this line: take it and wait for the rest.
            const int got = Link().Take(buffer + taken, n);
            if (got > 0) taken += static_cast<std::size_t>(got);
            wouldBlock = static_cast<std::size_t>(n) < ask;
        }
        if (wouldBlock)
            wait.Idle();
        else
            wait.Messages();
    } while (!wait.Canceled());
    if (lineTaken) {
        taken = lineEnd + 1;
    } else {
        wait.RaiseIfCanceled("ReadLn de Socket abandonnée");
        // The line's bytes are taken exactly up to its LF.
        const int got = Link().Take(buffer + taken, static_cast<int>(lineEnd + 1 - taken));
        if (got > 0) taken += static_cast<std::size_t>(got);
    }
    // The line goes from the buffer into the result once.
    return std::string(buffer, taken);
}

TPowersock::TLinesRead TPowersock::TakeLines(std::string& Text) {
    const std::size_t carried = Text.size();  // the caller's unfinished line
    char* buffer = FSockBuffer.get();
    const int n = Link().Peek(buffer, kSockBufferSize);
    if (n == 0) return TLinesRead::Closed;
    if (n == SOCKET_ERROR) {
        FLastErrorNo = WSAGetLastError();
        if (FLastErrorNo == WSAEWOULDBLOCK) return TLinesRead::Nothing;
        if (FLastErrorNo == WSAENOTCONN || FLastErrorNo == WSAENOTSOCK || carried == 0)
            return TLinesRead::Closed;
        ErrorManager(WSAEWOULDBLOCK);
        return TLinesRead::Nothing;
    }
    const auto count = static_cast<std::size_t>(n);
    const auto* last = static_cast<const char*>(::memrchr(buffer, '\n', count));
    const std::size_t want = last ? static_cast<std::size_t>(last - buffer) + 1 : count;
    // The unfinished line may end in these bytes, or not at all within the buffer's length.
    if (carried > 0) {
        const auto* first = static_cast<const char*>(std::memchr(buffer, '\n', want));
        const std::size_t lineLength =
            carried + (first ? static_cast<std::size_t>(first - buffer) + 1 : want);
        if (lineLength > kBufferSize || (!first && lineLength == kBufferSize)) RaiseLineTooLong();
    } else if (!last && count == kBufferSize) {
        RaiseLineTooLong();
    }
    Text.resize(carried + want);
    const int got = Link().Take(Text.data() + carried, static_cast<int>(want));
    Text.resize(carried + (got > 0 ? static_cast<std::size_t>(got) : 0));
    return got > 0 ? TLinesRead::Took : TLinesRead::Nothing;
}

void TPowersock::RaiseLineTooLong() {
    throw ESockError("Ligne trop longue : plus de " + std::to_string(kSockBufferSize) +
                     " octets sans fin de ligne");
}

std::int16_t TPowersock::ReplyCodeOf(const std::string& line) {
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9')
        value = value * 10 + (line[digits++] - '0');
    // A number that a reply code cannot hold is no reply code.
    return digits == 0 || value > 32767 ? 0 : static_cast<std::int16_t>(value);
}

std::string TPowersock::Transaction(const std::string& CommandString) {
    StatusMessage(8, "Transaction");
    FReplyCode = 0;
    Writeln(CommandString);
    StoreReply(ReadLn());
    return FLastReply;
}

bool TPowersock::DataAvailable() {
    StatusMessage(8, "Données disponibles");
    char one;
    return Link().Peek(&one, 1) == 1;
}

bool TPowersock::PeerClosed() {
    if (!FConnected) return true;
    char one;
    const int n = Link().Peek(&one, 1);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

void TPowersock::ClearInput() {
    StatusMessage(8, "Effacement de l'entrée");
    std::vector<char> scratch(kSockBufferSize);
    Link().Take(scratch.data(), kSockBufferSize);
}

std::string NthWord(const std::string& InputString, char Delimiter, std::int32_t Number) {
    std::string result;
    std::int32_t count = 0;
    for (char c : InputString) {
        if (c == Delimiter) {
            if (++count == Number) break;
        } else if (count == Number - 1) {
            result += c;
        }
    }
    return result;
}

std::int32_t NthPos(const std::string& InputString, char Delimiter, std::int32_t Number) {
    const auto length = static_cast<std::int32_t>(InputString.size());
    std::int32_t count = 0;
    for (std::int32_t pos = 1; pos <= length; ++pos) {
        if (InputString[static_cast<std::size_t>(pos - 1)] == Delimiter && ++count == Number)
            return pos == length ? length + 1 : pos;
    }
    return length + 1;
}

}  // namespace Psock
