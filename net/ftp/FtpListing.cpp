// TNMFTP listings: List (server-type detection, the parsers of ListingFormats.h) and Nlist.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "net/ftp/FtpClient.h"
#include "net/psock/Wait.h"

namespace NMFtp {

namespace {

// "drwxr-xr-x 2 u g 4096 Dec 11 07:00 quil\r\n" arrives without its line end; lines of one or two
// characters stay as they were read.
std::string_view CutLineEnd(std::string_view line) {
    if (line.size() <= 2) return line;
    return line.substr(0, line.size() - (line[line.size() - 2] == '\r' ? 2 : 1));
}

// The clock is read once per pass and every so many lines: up to every 64th while lines go fast, every
// line while a handler takes its time over them; messages are let through when the wait says they are due
// (every 10 ms), so that a server streaming without end cannot keep a cancel waiting.
constexpr auto kQuickLines = std::chrono::milliseconds(1);
constexpr int kMostLinesPerLook = 64;
// How long one wait for the data lasts at most before the time-out and the cancel are looked at again.
constexpr unsigned kDataWaitMs = 50;

}  // namespace

std::int32_t TNMFTP::VendorOf(const std::string& SystReply) { return VendorOfSyst(SystReply); }

// The listing's lines, many per pass: each pass takes every complete line waiting on the data connection
// (exactly their bytes) and hands them out one by one. An unfinished line waits in `text` for its end.
// The time-out measures a stall: TimeOut ms without a byte.
void TNMFTP::ReadListing(bool NameList, std::int64_t& ByteCount) {
    using Clock = std::chrono::steady_clock;
    // The listing's own time-out: a line left unfinished fails as a line read does, a silence between
    // lines as a transfer.
    Psock::TWait wait(*this, Psock::TWait::TTimer::None);
    if (FTimeOut > 0) wait.SetDeadline(std::chrono::milliseconds(FTimeOut));
    std::string text;
    Clock::time_point lastLook = Clock::now();
    int lookEvery = 1;
    int linesToLook = 1;
    // One line, its line end still on: counted, parsed, handed out. False when a cancel ends the listing.
    // The handler's line is one buffer that keeps its room from line to line.
    std::string line;
    auto deliver = [&](std::string_view read) {
        ByteCount += static_cast<std::int64_t>(read.size());
        line.assign(CutLineEnd(read));
        if (!NameList && FParseList && FListParser) {
            // A listing that never ends must not take all the memory there is.
            if (FListParser->Full())
                throw FTPException("Liste trop longue : plus de " +
                                   std::to_string(TFTPDirectoryList::kMaxEntries) + " entrées");
            FListParser->ParseLine(line);
        }
        CallUser(OnListItem, line);
        if (--linesToLook == 0) {
            const Clock::time_point now = Clock::now();
            lookEvery = now - lastLook < kQuickLines ? std::min(2 * lookEvery, kMostLinesPerLook) : 1;
            linesToLook = lookEvery;
            lastLook = now;
            wait.MessagesWhenDue();
        }
        return !wait.Canceled();
    };
    // Waits for the next arrival, a message or 50 ms; false when a cancel ends the listing.
    auto idle = [&](bool midLine) {
        wait.Sleep(kDataWaitMs);
        if (wait.Canceled()) return false;
        // A line left unfinished ends on the data socket's own cancel too, as a line read does.
        if (midLine) FDataSocket->RaiseIfCanceled("ReadLn de Socket abandonnée");
        if (wait.PastDeadline()) {
            // A line left unfinished fails as a line read does.
            if (midLine) throw Psock::EAbortError("ReadLn de Socket abandonnée");
            throw Psock::EAbortError("Transfert abandonné");
        }
        return true;
    };
    for (;;) {
        const auto read = FDataSocket->TakeLines(text);
        if (read == TLinesRead::Took) {
            wait.Progress();
            std::size_t begin = 0;
            for (const char* end; (end = static_cast<const char*>(
                                       std::memchr(text.data() + begin, '\n', text.size() - begin)));) {
                // The data socket's own cancel (Abort) ends the listing before its next line, as it ends a
                // line read.
                FDataSocket->RaiseIfCanceled("ReadLn de Socket abandonnée");
                const auto length = static_cast<std::size_t>(end - text.data()) + 1 - begin;
                if (!deliver(std::string_view(text).substr(begin, length))) return;
                begin += length;
            }
            text.erase(0, begin);
            wait.MessagesWhenDue();
            if (wait.Canceled()) return;
            continue;
        }
        if (read == TLinesRead::Nothing) {
            if (!idle(!text.empty())) return;
            continue;
        }
        // The peer has closed. A last line without its line end is dropped: a listing ends there; a name
        // listing hands out one empty item for it and goes on to the completion reply.
        if (!text.empty()) {
            text.clear();
            if (!NameList) break;
            if (!deliver({})) return;
            wait.Progress();
        }
        // Some servers send the completion reply only once the client has closed its side too.
        if (FDataSocket->Connected()) FDataSocket->RequestCloseSocket();
        // All read and the completion reply is there, or none can come any more (the completion read then
        // reports the closed connection).
        if (DataAvailable() || PeerClosed()) break;
        if (!idle(false)) return;
    }
}

void TNMFTP::List() {
    if (FListBusy) throw vcl::Exception("A list command is already being processed!");
    FListBusy = true;
    FTransferLock.lock();
    // Undone on the way out, unless a handler destroyed the component (and the lock with it).
    struct BusyReset {
        TNMFTP& ftp;
        Psock::TLifeToken alive;
        ~BusyReset() {
            if (!*alive) return;
            ftp.FListBusy = false;
            ftp.FTransferLock.unlock();
        }
    } busyReset{*this, LifeToken()};
    RunTransfer(cmdList, DataKind::Listing, false, [&] {
        if (FParseList) {
            if (!FListParser) {
                if (FVendor == vendorAuto) {
                    try {
                        DoCommand("SYST");
                    } catch (const Psock::EComponentDestroyed&) {
                        throw;
                    } catch (...) {
                    }
                    FVendor = VendorOf(FLastReply);
                }
                // A vendor code that names no type leaves the listing unparsed.
                if (const TListingFormat* format = ListingFormatOf(FVendor))
                    FListParser = format->MakeParser();
            }
            if (FListParser) FListParser->Clear();
        }
        if (!SetUpDataConnection(cmdList, DataSetUp::AsPassiveSays, WhenHandled::Stop))
            return TransferEnd::Refused;
        StatusMessage(1, "LIST");
        if (!SendTransferCommand("LIST", cmdList, Replies::Refused, true)) return TransferEnd::Refused;
        std::int64_t ignored = 0;
        return MoveData(cmdList, DataKind::Listing, [&] { ReadListing(false, ignored); });
    });
}

void TNMFTP::Nlist() {
    RunTransfer(cmdNList, DataKind::NameList, false, [&] {
        const std::string port = ActiveCommand();
        StatusMessage(1, port);
        Transaction(port);
        if (ReplyIn(Replies::Refused)) throw FTPException(FLastReply);
        StatusMessage(1, "NLST");
        Transaction("NLST");
        if (ReplyIn(Replies::Refused)) throw FTPException(FLastReply);
        FBytesTotal = GetBytesTotal(FLastReply);
        // The announced count stays while the data moves; the count received replaces it once the data
        // connection is closed.
        FNameListBytes = 0;
        return MoveData(cmdNList, DataKind::NameList, [&] { ReadListing(true, FNameListBytes); });
    });
}

}  // namespace NMFtp
