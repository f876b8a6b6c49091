// TNMFTP single commands: one command and its reply (two for Rename), no data connection.
#include <cctype>

#include "net/ftp/FtpClient.h"

namespace NMFtp {

namespace {

TCmdType CommandType(const std::string& command) {
    const std::string firstWord = command.substr(0, command.find(' ')) + " ";
    if (firstWord == "CWD ") return cmdChangeDir;
    if (firstWord == "DELE ") return cmdDelete;
    if (firstWord == "MKD ") return cmdMakeDir;
    if (firstWord == "RMD ") return cmdRemoveDir;
    if (command == "PWD") return cmdCurrentDir;
    return cmdDoCommand;
}

}  // namespace

void TNMFTP::DoCommand(const std::string& CommandStr) {
    RunCommand(CommandStr, CommandFrom::Caller, Reporting::Now);
}

// A caller's own command may be the first of a pair ("REST", "RNFR") or open a transfer: any 1xx to 3xx
// reply goes. The component's own commands succeed only on a 2xx final reply, read past a preliminary 1xx.
// A code of 600 or more, or a reply without a code, is never a success.
bool TNMFTP::RunCommand(const std::string& CommandStr, CommandFrom From, Reporting Report) {
    const bool strict = From == CommandFrom::Component;
    const TCmdType type = CommandType(CommandStr);
    RequireCommandText({CommandStr});
    ClearCancel();
    CertifyConnect();
    StatusMessage(1, CommandStr);
    DrainStaleReplies();
    Transaction(CommandStr);
    if (strict && ReplyIn(Replies::Preliminary)) ReadFinalReply(0);
    const bool accepted =
        strict ? ReplyIn(Replies::Completion) : ReplyIn(Replies::Accepted);
    if (!accepted) {
        FailureReport(type, true);  // returns only when OnFailure handled it: no success report then
        return false;
    }
    NoteTransferType(CommandStr);
    if (Report == Reporting::Now) SuccessReport(type);
    return true;
}

// "TYPE I" and "TYPE L 8" move bytes unchanged, so a download can be checked against its announced size;
// "TYPE A" converts line ends. A new or reinitialised session ("REIN") is in the server's default type,
// which this client leaves alone.
void TNMFTP::NoteTransferType(const std::string& CommandStr) {
    if (CommandStr == "REIN") FDataType = DataType::Unset;
    if (CommandStr.size() < 6 || CommandStr.compare(0, 5, "TYPE ") != 0) return;
    const std::string type = CommandStr.substr(5);
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
    if (first == 'A')
        FDataType = DataType::Ascii;
    else if (first == 'I' || type == "L 8" || type == "l 8")
        FDataType = DataType::Binary;
    else
        FDataType = DataType::Unset;
}

void TNMFTP::ChangeDir(const std::string& DirName) {
    RunCommand("CWD " + DirName, CommandFrom::Component, Reporting::Now);
}
void TNMFTP::MakeDirectory(const std::string& DirectoryName) {
    RunCommand("MKD " + DirectoryName, CommandFrom::Component, Reporting::Now);
}
void TNMFTP::RemoveDir(const std::string& DirectoryName) {
    RunCommand("RMD " + DirectoryName, CommandFrom::Component, Reporting::Now);
}
void TNMFTP::Delete(const std::string& Filename) {
    RunCommand("DELE " + Filename, CommandFrom::Component, Reporting::Now);
}
void TNMFTP::Reinitialize() { RunCommand("REIN", CommandFrom::Component, Reporting::Now); }
void TNMFTP::Allocate(std::int64_t FileSize) {
    RunCommand("ALLO " + std::to_string(FileSize), CommandFrom::Component, Reporting::Now);
}

void TNMFTP::Mode(int TheMode) {
    switch (TheMode) {
        case 1:
            RunCommand("TYPE A", CommandFrom::Component, Reporting::Now);
            break;
        case 2:
            RunCommand("TYPE I", CommandFrom::Component, Reporting::Now);
            break;
        case 3:
            RunCommand("TYPE L 8", CommandFrom::Component, Reporting::Now);
            break;
        default:
            break;
    }
}

std::string TNMFTP::GetCurrentDir() {
    if (!RunCommand("PWD", CommandFrom::Component, Reporting::Later)) return "";
    std::string dir;
    if (!CurrentDirOf(FLastReply, dir)) {
        FailureReport(cmdCurrentDir, false);
        return "";
    }
    SuccessReport(cmdCurrentDir);
    return dir;
}

// 257 "/memoire/quil" is current directory. Inside the quotes a doubled quote stands for one:
// 257 "/""hello""" names /"hello". An old server's 257 /memoire/quil has the name as its first word.
bool TNMFTP::CurrentDirOf(const std::string& Reply, std::string& Dir) {
    const std::string line = WithoutLineEnd(Reply);
    Dir.clear();
    const std::size_t open = line.find('"');
    if (open == std::string::npos) {
        std::size_t first = line.find_first_not_of("0123456789");
        first = first == std::string::npos ? line.size() : line.find_first_not_of(' ', first);
        if (first == std::string::npos || line[first] != '/') return false;
        Dir = line.substr(first, line.find(' ', first) - first);
        if (IsCommandText(Dir)) return true;
        Dir.clear();
        return false;
    }
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        if (line[i] != '"') {
            Dir += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
            Dir += '"';
            ++i;
        } else {
            // A name with a line break or a zero byte could never stand in a command line.
            if (IsCommandText(Dir)) return true;
            Dir.clear();
            return false;
        }
    }
    Dir.clear();
    return false;  // no closing quote: the name may be cut anywhere
}

void TNMFTP::Rename(const std::string& Filename, const std::string& FileName2) {
    RequireCommandText({Filename, FileName2});
    ClearCancel();
    CertifyConnect();
    DrainStaleReplies();
    StatusMessage(1, "RNFR " + Filename);
    Transaction("RNFR " + Filename);
    // A refused RNFR that a handler accepts still goes on to RNTO.
    if (ReplyIn(Replies::RenameRefused)) FailureReport(cmdRename, false);
    StatusMessage(1, "RNTO " + FileName2);
    Transaction("RNTO " + FileName2);
    if (ReplyIn(Replies::Refused))
        FailureReport(cmdRename, true);
    else
        SuccessReport(cmdRename);
}

}  // namespace NMFtp
