// ftp-upload FILE [FOLDER [HOST PORT USER PASSWORD]]: logs in (HOST... or FTP_HOST, FTP_PORT, FTP_USER,
// FTP_PASS), changes into FOLDER when given, uploads FILE under its own name with its progress, lists the
// folder. Exits 0 only when the upload was reported done and the name is in the listing.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/ftp/NMFtp.h"
#include "platform/vcl/Forms.h"

static std::string Param(int argc, char** argv, int i, const char* env) {
    const char* v = i < argc ? argv[i] : std::getenv(env);
    return v ? v : "";
}

static int Run(int argc, char** argv) {
    const std::string file = argv[1], folder = Param(argc, argv, 2, "FTP_FOLDER");
    const std::string name = std::filesystem::path(file).filename().string();
    NMFtp::TNMFTP ftp(nullptr);
    ftp.SetHost(Param(argc, argv, 3, "FTP_HOST"));
    ftp.SetPort(std::atoi(Param(argc, argv, 4, "FTP_PORT").c_str()));
    ftp.SetUserID(Param(argc, argv, 5, "FTP_USER"));
    ftp.SetPassword(Param(argc, argv, 6, "FTP_PASS"));
    ftp.SetTimeOut(10000);  // ms without progress before an operation fails
    ftp.SetPassive(true);
    bool uploaded = false, listed = false;
    ftp.OnPacketSent = [&](vcl::TObject*) {
        std::printf("sent %lld of %lld bytes\n", (long long)ftp.GetBytesSent(), (long long)ftp.BytesTotal());
    };
    ftp.OnSuccess = [&](NMFtp::TCmdType What) { uploaded = uploaded || What == NMFtp::cmdUpload; };
    ftp.OnListItem = [&](const std::string& Line) {
        std::printf("%s\n", Line.c_str());
        listed = listed || Line == name || Line.ends_with(" " + name);
    };
    try {
        ftp.Connect();
        if (!folder.empty()) ftp.ChangeDir(folder);
        ftp.Mode(2);  // binary ("TYPE I"): the file's bytes as they are
        ftp.Upload(file, name);
        ftp.List();
        ftp.Disconnect();
    } catch (const vcl::Exception& e) {  // FTPException (a refusal), ESockError (the connection)
        std::string text = e.Message();  // a server's reply keeps its line end
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::fprintf(stderr, "error: %s\n", text.c_str());
        return 1;
    }
    if (!uploaded || !listed)
        std::fprintf(stderr, "error: %s\n", uploaded ? "not in the listing" : "not uploaded");
    return uploaded && listed ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [FOLDER [HOST PORT USER PASSWORD]]\n", argv[0]);
        return 2;
    }
    vcl::Application->Initialize();  // the event loop that every wait of the component runs
    const int status = Run(argc, argv);
    vcl::Application->Finalize();
    return status;
}
