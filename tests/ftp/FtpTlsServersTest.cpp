// FTP over TLS against the real servers' TLS instances: every data connection encrypted and resuming the
// control connection's session (vsftpd and proftpd refuse one that does not), files byte for byte in
// both modes, resumed transfers, and the refusals that keep the password off the network.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ftp/FtpServers.h"
#include "net/ftp/NMFtp.h"

namespace fs = std::filesystem;
using ftpservers::Client;
using ftpservers::Env;
using ftpservers::RandomBytes;
using ftpservers::ReadFile;
using ftpservers::Server;
using ftpservers::WriteFile;
using NMFtp::TNMFTP;

namespace {

struct StatusLog {
    std::vector<std::string> lines;
    // Matches the text anywhere in any status line, so a fragment such as a version prefix or a
    // password is enough.
    bool Holds(const std::string& text) const {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // A command of the login was sent: its status text starts the line ("USER a12345678", "PASS ").
    bool Sent(const std::string& command) const {
        for (const auto& line : lines)
            if (line.rfind(command + " ", 0) == 0) return true;
        return false;
    }
};

// The status handler keeps a reference to log, so the log must outlive the returned client; each
// caller declares its StatusLog before the client, so the client is destroyed first.
std::unique_ptr<TNMFTP> TlsClient(const Server& s, NMFtp::TFTPSecurity security, StatusLog& log) {
    auto ftp = Client(s);
    ftp->SetSecurity(security);
    ftp->SetReportLevel(8);
    ftp->OnStatus = [&log](vcl::TComponent*, const std::string& status) { log.lines.push_back(status); };
    return ftp;
}

fs::path WorkDir(const std::string& name) {
    // The process id in the folder name keeps runs that happen at the same time from sharing or
    // deleting each other's files.
    const fs::path work = fs::temp_directory_path() / ("envoi-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(work);
    return work;
}

// Reads the clear-text server's port from FTP_<name>_PORT and its root from FTP_ROOT_<name>, e.g.
// FTP_VSFTPD_PORT and FTP_ROOT_VSFTPD.
Server Plain(const char* name) {
    return {name, std::stoi(Env(std::string("FTP_") + name + "_PORT")),
            Env(std::string("FTP_ROOT_") + name)};
}

}  // namespace

TEST(IntegrationTls, EncryptedListUploadDownloadAndResumeInBothModes) {
    const fs::path work = WorkDir("tls");
    // The sizes are an empty file, a single byte, a mid-sized file and 3u << 20 = 3145728 bytes,
    // enough for many data blocks.
    const std::vector<std::size_t> sizes = {0, 1, 70000, 3u << 20};
    for (const auto& s : ftpservers::TlsServers()) {
        for (bool passive : {true, false}) {
            SCOPED_TRACE(Label(s) + (passive ? " passive" : " active"));
            StatusLog log;
            auto ftp = TlsClient(s, NMFtp::secTLSRequired, log);
            // With the test authority loaded the certificate verifies without asking a handler;
            // the unknown-authority test below leaves this out.
            ftp->SetCAFile(ftpservers::TlsCaFile());
            ftp->SetPassive(passive);
            ASSERT_NO_THROW(ftp->Connect());
            EXPECT_TRUE(ftp->Encrypted());
            EXPECT_TRUE(ftp->DataEncrypted());
            // The description is streamed only to explain a failure.
            EXPECT_TRUE(log.Holds("Connexion chiffrée (TLS 1.")) << ftp->TlsDescription();
            // The password from the environment must not appear in any status line, even at this
            // report level.
            EXPECT_FALSE(log.Holds(Env("FTP_PASS"))) << "the password in a status text";
            ftp->ChangeDir("memoire");
            ftp->ChangeDir("quil");
            ftp->Mode(2);
            // The tag keeps the remote names of each mode and address family apart, e.g.
            // "tls70000p4.bin" for passive over IPv4, "tls70000a6.bin" for active over "::1".
            const std::string tag = std::string(passive ? "p" : "a") + (s.host == "::1" ? "6" : "4");
            for (std::size_t size : sizes) {
                SCOPED_TRACE(size);
                // The size doubles as the seed, so each size gets its own content.
                const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
                const fs::path local = work / ("source-" + std::to_string(size));
                WriteFile(local, bytes);
                const std::string remote = "tls" + std::to_string(size) + tag + ".bin";
                ASSERT_NO_THROW(ftp->Upload(local.string(), remote));
                // Reads the server's copy straight from its root on disk, not through FTP, so a
                // transfer that alters bytes both ways is still caught.
                EXPECT_TRUE(ReadFile(s.root / "memoire" / "quil" / remote) == bytes) << "server copy differs";
                const fs::path back = work / ("back-" + remote);
                ASSERT_NO_THROW(ftp->Download(remote, back.string()));
                EXPECT_TRUE(ReadFile(back) == bytes) << "downloaded copy differs";
            }
            std::vector<std::string> names;
            // Collects each listing line; the listing travels over its own encrypted data
            // connection.
            ftp->OnListItem = [&](const std::string& line) { names.push_back(line); };
            ASSERT_NO_THROW(ftp->List());
            bool listed = false;
            for (const auto& line : names) listed = listed || line.find("tls70000" + tag + ".bin") != std::string::npos;
            EXPECT_TRUE(listed) << "the listing misses an uploaded file";

            // Resumed both ways: half of the file is there, the rest follows.
            const std::string whole = RandomBytes(200000, 7);
            const fs::path local = work / "whole.bin";
            WriteFile(local, whole);
            const std::string remote = "resume" + tag + ".bin";
            // The server copy is seeded with the first 80000 bytes, so the upload resumed at 80000
            // must send exactly the remaining 120000.
            WriteFile(s.root / "memoire" / "quil" / remote, whole.substr(0, 80000));
            ASSERT_NO_THROW(ftp->UploadRestore(local.string(), remote, 80000));
            EXPECT_TRUE(ReadFile(s.root / "memoire" / "quil" / remote) == whole);
            const fs::path partial = work / ("partial-" + remote);
            // The local part holds 123456 bytes of the 200000, so the resumed download must add
            // exactly the last 76544.
            WriteFile(partial, whole.substr(0, 123456));
            ASSERT_NO_THROW(ftp->DownloadRestore(remote, partial.string()));
            EXPECT_TRUE(ReadFile(partial) == whole);

            // Removes every file uploaded under this tag so the next mode or server starts from an
            // empty set of names.
            for (std::size_t size : sizes) ftp->Delete("tls" + std::to_string(size) + tag + ".bin");
            ftp->Delete(remote);
            ftp->Disconnect();
        }
    }
    fs::remove_all(work);
}

// A server without TLS: required TLS ends before "USER"; TLS when offered goes on in clear, and says so.
TEST(IntegrationTls, PlainServerGetsNoUserWhenTlsIsRequired) {
    // Each of these servers is reached on its clear-text port, where AUTH TLS is refused.
    for (const char* name : {"VSFTPD", "PUREFTPD", "PROFTPD", "PYFTPDLIB"}) {
        SCOPED_TRACE(name);
        const Server s = Plain(name);
        StatusLog log;
        auto ftp = TlsClient(s, NMFtp::secTLSRequired, log);
        try {
            // With TLS required the refusal of AUTH TLS must end the connection before any login
            // command.
            ftp->Connect();
            ADD_FAILURE() << "connected without TLS";
        } catch (const NMFtp::FTPException& e) {
            // The message must say that no password was sent.
            EXPECT_NE(e.Message().find("aucun mot de passe n'a été envoyé"), std::string::npos) << e.Message();
        }
        EXPECT_FALSE(ftp->Connected());
        // The client did ask for TLS, so the refusal came from the server and not from a skipped
        // request.
        EXPECT_TRUE(log.Holds("AUTH TLS"));
        EXPECT_FALSE(log.Sent("USER")) << "the user name went out";
        EXPECT_FALSE(log.Sent("PASS"));

        StatusLog offered;
        // The same server with TLS only when offered must log in in clear text.
        auto clear = TlsClient(s, NMFtp::secTLSIfOffered, offered);
        ASSERT_NO_THROW(clear->Connect());
        EXPECT_FALSE(clear->Encrypted());
        // The status text must report the clear connection.
        EXPECT_TRUE(offered.Holds("Connexion NON chiffrée"));
        clear->Disconnect();
    }
}

// Without the test authority the servers' certificate is unknown: refused with its fingerprint unless the
// handler accepts it, and then the session and its resumed data connections work.
TEST(IntegrationTls, UnknownAuthorityNeedsTheHandlersConsent) {
    const Server s = ftpservers::TlsServers().front();
    StatusLog log;
    // No CA file is set, so the server's certificate cannot be verified against any known
    // authority.
    auto refused = TlsClient(s, NMFtp::secTLSRequired, log);
    std::string fingerprint;
    try {
        refused->Connect();
        ADD_FAILURE() << "an unknown certificate was accepted without a handler";
    } catch (const Psock::ESockError& e) {
        EXPECT_NE(e.Message().find("empreinte SHA-256"), std::string::npos) << e.Message();
        // The fingerprint is kept to check that the handler below is shown the same certificate.
        fingerprint = refused->ServerCertificate().Sha256;
    }
    EXPECT_FALSE(refused->Connected());
    EXPECT_FALSE(log.Sent("USER"));
    // 32 bytes give 64 hexadecimal digits plus 31 colons between pairs: 95 characters.
    ASSERT_EQ(fingerprint.size(), 95u) << "32 bytes in hexadecimal pairs with colons";

    for (bool accept : {false, true}) {
        StatusLog log2;
        auto ftp = TlsClient(s, NMFtp::secTLSRequired, log2);
        int asked = 0;
        // The handler gets the certificate, a non-empty problem text and a flag; whatever it
        // leaves in ok decides the connection.
        ftp->OnUnknownCertificate = [&](const NMFtp::TCertificateInfo& c, const std::string& problem, bool& ok) {
            ++asked;
            EXPECT_EQ(c.Sha256, fingerprint);
            EXPECT_NE(c.Subject.find("CN=localhost"), std::string::npos) << c.Subject;
            EXPECT_FALSE(problem.empty());
            ok = accept;
        };
        if (!accept) {
            // A refusal from the handler fails like having no handler at all, still before USER.
            EXPECT_THROW(ftp->Connect(), Psock::ESockError);
            EXPECT_FALSE(log2.Sent("USER"));
        } else {
            ASSERT_NO_THROW(ftp->Connect());
            std::vector<std::string> lines;
            ftp->OnListItem = [&](const std::string& line) { lines.push_back(line); };
            // The listing opens a data connection that must resume the accepted session without a
            // second question.
            EXPECT_NO_THROW(ftp->List());
            EXPECT_FALSE(lines.empty());
            ftp->Disconnect();
        }
        // One question per client, even though the accepted session also opened a data connection
        // for the listing.
        EXPECT_EQ(asked, 1);
    }
}

TEST(IntegrationTls, ImplicitTlsFromTheFirstByte) {
    // Implicit TLS has its own port on the vsftpd instance, while the root is the same as the
    // clear-text one.
    Server s{"VSFTPD", std::stoi(Env("FTP_VSFTPD_IMPLICIT_PORT")), Env("FTP_ROOT_VSFTPD")};
    const fs::path work = WorkDir("implicit");
    StatusLog log;
    auto ftp = TlsClient(s, NMFtp::secImplicitTLS, log);
    ftp->SetCAFile(ftpservers::TlsCaFile());
    ftp->SetPassive(true);
    ASSERT_NO_THROW(ftp->Connect());
    EXPECT_TRUE(ftp->DataEncrypted());
    // With implicit TLS the handshake starts on the first byte, so no AUTH TLS may appear in the
    // log.
    EXPECT_FALSE(log.Holds("AUTH TLS")) << "implicit TLS needs no AUTH";
    ftp->ChangeDir("memoire");
    ftp->ChangeDir("quil");
    ftp->Mode(2);
    const std::string bytes = RandomBytes(100000, 3);
    WriteFile(work / "implicit.bin", bytes);
    ASSERT_NO_THROW(ftp->Upload((work / "implicit.bin").string(), "implicit.bin"));
    EXPECT_TRUE(ReadFile(s.root / "memoire" / "quil" / "implicit.bin") == bytes);
    ftp->Delete("implicit.bin");
    ftp->Disconnect();
    fs::remove_all(work);
}
