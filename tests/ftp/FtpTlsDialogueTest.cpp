// FTP over TLS against the scripted peer playing a TLS server: the exact commands the client sends and the
// outcome, for explicit TLS ("AUTH TLS") required or if offered, implicit TLS, the server's certificate
// (trusted, self-signed, for another name, expired), "PBSZ 0" and "PROT P", encrypted data connections that
// resume the control connection's session, and the stored size checked after an upload. In every case the
// password appears in no status text (ReportLevel 8 shows all of them), error text or exception message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ftp/FtpTestUtil.h"
#include "support/TestCertificates.h"

namespace fs = std::filesystem;
using ftptest::Content;
using ftptest::Dialogue;
using ftptest::kPass;
using ftptest::kUser;
using ftptest::Outcome;
using ftptest::OutcomeOf;
using ftptest::ReadFile;
using NMFtp::TNMFTP;
using testsupport::ScriptedPeer;
using testsupport::TestCertificate;

namespace {

// The exact command lines the peer expects and the transcripts are compared against;
// ExpectPasswordNowhere searches every shown text for kPass alone, so a status that echoed the
// PASS line would be caught.
const std::string kUserLine = std::string("USER ") + kUser;
const std::string kPassLine = std::string("PASS ") + kPass;
// One file line and one directory line, sent as the listing's data; OnListItem must deliver each
// of them as is, without its line ending.
const std::vector<std::string> kListingLines = {
    "-rw-r--r--    1 1000     1000         1024 Dec 11 07:00 a.txt",
    "drwxr-xr-x    2 1000     1000         4096 Dec 11 07:02 quil"};
// Each line ends in CRLF, the last one too, so the client must split on CRLF and strip it for
// items to equal kListingLines.
const std::string kListing = kListingLines[0] + "\r\n" + kListingLines[1] + "\r\n";

// A folder of this test's own, with the file to upload.
struct Folder {
    // Named after the process id, so two runs of the test binary at once get separate folders;
    // within one process every Folder shares this path, so two must never be alive at once.
    fs::path dir = fs::temp_directory_path() / ("ftp-tls-" + std::to_string(::getpid()));
    // 300,000 bytes made with seed 7; the download in the first test uses seed 3, so a transfer
    // that swapped the two files would not compare equal.
    std::string upload = Content(300 * 1000, 7);
    Folder() {
        fs::create_directories(dir);
        // The temporary stream is closed at the end of this statement, so up.bin is complete on
        // disk before any upload reads it.
        std::ofstream(Up(), std::ios::binary) << upload;
    }
    // Removes the folder with up.bin and any downloaded f.bin, so each new Folder starts from an
    // empty f.bin path.
    ~Folder() { fs::remove_all(dir); }
    fs::path Up() const { return dir / "up.bin"; }
    // Where Download writes; it does not exist until a download has run.
    fs::path Local() const { return dir / "f.bin"; }
};

// A dialogue whose client speaks TLS (Security, and the test authority as its CA file unless told
// otherwise) and whose peer has a certificate; the texts the client shows are all kept.
struct Secure : Dialogue {
    // The texts of OnError; exceptions holds the message of each Run, an empty one when nothing
    // was raised.
    std::vector<std::string> errors;
    std::vector<std::string> exceptions;

    // certificate names the test certificate the peer presents; caFile false leaves the client
    // without the test authority, so even "server" is then unknown; maxTls12 caps the peer at TLS
    // 1.2.
    explicit Secure(NMFtp::TFTPSecurity security, ScriptedPeer::Family family = ScriptedPeer::Family::kIPv4,
                    const std::string& certificate = "server", bool caFile = true, bool maxTls12 = false)
        : Dialogue(family) {
        ftp->SetSecurity(security);
        if (caFile) ftp->SetCAFile(TestCertificate("ca"));
        // Every error text is kept so that ExpectPasswordNowhere can scan it as well as the
        // statuses.
        ftp->OnError = [this](vcl::TComponent*, std::uint16_t, const std::string& text) {
            errors.push_back(text);
        };
        // The peer is given both files of the named certificate; which verification outcome the
        // client reaches follows from pairing this name with caFile.
        peer.UseTls(TestCertificate(certificate), TestCertificate(certificate, true), maxTls12);
    }
    // Runs f and keeps the message of what it raised.
    ftptest::Outcome Run(const std::function<void()>& f) {
        // Every outcome is recorded, "ok" ones as an empty message, which cannot contain the
        // password.
        const ftptest::Outcome o = OutcomeOf(f);
        exceptions.push_back(o.message);
        return o;
    }
    // The password was sent (or not) on the control connection and shown nowhere.
    void ExpectPasswordNowhere(const std::string& where) const {
        // Walks the three vectors through pointers and fails once for each text in which the
        // password appears as a substring.
        for (const auto* texts : {&statuses, &errors, &exceptions})
            for (const std::string& s : *texts)
                EXPECT_EQ(s.find(kPass), std::string::npos) << where << ": " << s;
    }
    // The lines the peer received, with the address of "PORT" and "EPRT" left out.
    std::vector<std::string> Transcript() const {
        // PORT and EPRT carry the client's address and port, which change from run to run; "PORT
        // 127,0,0,1,…" is cut to "PORT", so transcripts can be compared with fixed lists, while
        // PASV and EPSV, which carry nothing, stay whole.
        std::vector<std::string> lines = peer.Received();
        for (std::string& line : lines)
            if (line.starts_with("PORT ") || line.starts_with("EPRT ")) line.resize(4);
        return lines;
    }
};

// The server's side of an explicit TLS login, up to "PROT P" accepted (Protect), or up to "230".
void SecureLogin(ScriptedPeer& p, bool Protect = true) {
    // AUTH TLS must come straight after the greeting, and USER is expected only after the
    // handshake of StartTls, so the account is only ever accepted over an encrypted control
    // connection.
    p.Accept().Reply("220 (Envoi test server)").Expect("AUTH TLS").Reply("234 Proceed with negotiation.");
    p.StartTls();
    p.Expect(kUserLine)
        .Reply("331 Please specify the password.")
        .Expect(kPassLine)
        .Reply("230 Login successful.");
    // With Protect false the script stops at "230", so a test can give PBSZ and PROT its own
    // replies.
    if (Protect)
        p.Expect("PBSZ 0").Reply("200 PBSZ set to 0.").Expect("PROT P").Reply("200 PROT now Private.");
}

// The data connection of a transfer: its set-up command, the transfer command and its preliminary reply, the
// connection and its handshake, which must resume the control connection's session.
void SecureData(ScriptedPeer& p, bool passive, const std::string& command, const std::string& preliminary) {
    // Picks PASV, EPSV, PORT or EPRT from the peer's family and the mode.
    ftptest::ExpectDataSetUp(p, passive);
    // The preliminary "150" is sent before the data connection exists: set-up, transfer command,
    // reply, then the connection.
    p.Expect(command).Reply(preliminary);
    // Passive: the peer accepts the client's connection; active: the peer connects to the address
    // the client announced.
    if (passive)
        p.DataAccept();
    else
        p.DataConnect();
    // The handshake must resume the control connection's session; DataResumed later reports one
    // flag for each data connection.
    p.DataStartTls(true);
}

// Every data connection resumes the control connection's session, under TLS 1.3 (a ticket) and TLS 1.2 (a
// session identifier) alike.
TEST(FtpTlsDialogue, ExplicitTlsListsStoresAndRetrievesOverEncryptedDataConnections) {
    const std::string file = Content(200 * 1000, 3);
    // Eight combinations, 2 TLS versions × 2 families × 2 modes, each with its own Folder and
    // Secure so that nothing carries over between them.
    for (const bool tls12 : {false, true}) {
        for (const auto family : {ScriptedPeer::Family::kIPv4, ScriptedPeer::Family::kIPv6}) {
            for (const bool passive : {true, false}) {
                const bool v6 = family == ScriptedPeer::Family::kIPv6;
                const std::string name = std::string(tls12 ? "TLS 1.2 " : "TLS 1.3 ") +
                                         (v6 ? "IPv6 " : "IPv4 ") + (passive ? "passive" : "active");
                Folder folder;
                Secure d(NMFtp::secTLSRequired, family, "server", true, tls12);
                ScriptedPeer& p = d.peer;
                SecureLogin(p);
                // Expected because the test calls Mode(2) before listing; the transcript below
                // shows it as "TYPE I".
                p.Expect("TYPE I").Reply("200 Switching to Binary mode.");
                SecureData(p, passive, "LIST", "150 Here comes the directory listing.");
                p.DataSend(kListing).DataEndTls().Reply("226 Directory send OK.");
                SecureData(p, passive, "STOR up.bin", "150 Ok to send data.");
                // The upload must end with the client's close_notify: the step fails without it.
                p.DataReceiveAll(5000).Reply("226 Transfer complete.");
                // The stored size must equal the 300,000 bytes sent; the last test covers the
                // other replies.
                p.Expect("SIZE up.bin").Reply("213 " + std::to_string(folder.upload.size()));
                SecureData(p, passive, "RETR f.bin",
                           "150 Opening BINARY mode data connection for f.bin (" +
                               std::to_string(file.size()) + " bytes).");
                p.DataSend(file).DataEndTls().Reply("226 Transfer complete.");
                p.Expect("QUIT").Reply("221 Goodbye.");
                // The whole script is queued first; the peer plays it in order once started, and
                // the client's calls come after.
                p.Start();

                std::vector<std::string> items;
                d.ftp->OnListItem = [&](const std::string& line) { items.push_back(line); };
                d.ftp->SetPassive(passive);
                // ASSERT leaves the whole test, not just this combination: the later calls would
                // only run against a script already off track.
                ASSERT_EQ(d.Run([&] { d.ftp->Connect(); }), (Outcome{"ok", ""})) << name << "\n"
                                                                                 << p.FailureText();
                EXPECT_TRUE(d.ftp->Encrypted()) << name;
                EXPECT_TRUE(d.ftp->DataEncrypted()) << name;
                // TlsDescription starts with the negotiated version and ", ", and the status at
                // the next line embeds the whole of it.
                EXPECT_TRUE(d.ftp->TlsDescription().starts_with(tls12 ? "TLS 1.2, " : "TLS 1.3, "))
                    << d.ftp->TlsDescription();
                EXPECT_TRUE(d.SawStatus("Connexion chiffrée (" + d.ftp->TlsDescription() + ")")) << name;
                EXPECT_EQ(d.Run([&] { d.ftp->Mode(2); }).type, "ok") << name;
                EXPECT_EQ(d.Run([&] { d.ftp->List(); }).type, "ok") << name << "\n" << p.FailureText();
                // Both lines arrive, in order and with CRLF stripped.
                EXPECT_EQ(items, kListingLines) << name;
                EXPECT_EQ(d.Run([&] { d.ftp->Upload(folder.Up().string(), "up.bin"); }).type, "ok")
                    << name << "\n"
                    << p.FailureText();
                const Outcome download = d.Run([&] { d.ftp->Download("f.bin", folder.Local().string()); });
                EXPECT_EQ(download.type, "ok") << name << ": " << download.message << "\n" << p.FailureText();
                // Compared inside EXPECT_TRUE, so a mismatch reports no dump of 200,000 bytes.
                EXPECT_TRUE(ReadFile(folder.Local()) == file) << name;
                EXPECT_EQ(d.Run([&] { d.ftp->Disconnect(); }).type, "ok") << name;
                // Waits for the peer to finish its script, which ends with the reply to QUIT.
                ASSERT_TRUE(p.Wait(5000)) << name;
                EXPECT_TRUE(p.Ok()) << name << "\n" << p.FailureText();
                // The peer kept every byte of the data connections it received, so the upload must
                // have arrived whole and unaltered.
                EXPECT_TRUE(p.DataBytes() == folder.upload)
                    << name << ": " << p.DataBytes().size() << " bytes stored";
                // Three data connections, LIST, STOR and RETR, each resumed under either TLS
                // version.
                EXPECT_EQ(p.DataResumed(), (std::vector<bool>{true, true, true})) << name;
                const std::string setUp = passive ? (v6 ? "EPSV" : "PASV") : (v6 ? "EPRT" : "PORT");
                EXPECT_EQ(d.Transcript(),
                          (std::vector<std::string>{"AUTH TLS", kUserLine, kPassLine, "PBSZ 0", "PROT P",
                                                    "TYPE I", setUp, "LIST", setUp, "STOR up.bin",
                                                    "SIZE up.bin", setUp, "RETR f.bin", "QUIT"}))
                    << name;
                d.ExpectPasswordNowhere(name);
            }
        }
    }
}

// Three refusals for a required session and two for one where TLS is only taken if offered.
TEST(FtpTlsDialogue, AuthTlsRefusedEndsARequiredSessionBeforeUserAndGoesOnInClearIfOffered) {
    struct Case {
        NMFtp::TFTPSecurity security;
        const char* reply;
    };
    const Case cases[] = {
        {NMFtp::secTLSRequired, "500 AUTH not understood"},
        {NMFtp::secTLSRequired, "502 Command not implemented."},
        {NMFtp::secTLSRequired, "534 Request denied for policy reasons."},
        {NMFtp::secTLSIfOffered, "502 Command not implemented."},
        {NMFtp::secTLSIfOffered, "534 Request denied for policy reasons."},
    };
    for (const Case& c : cases) {
        const bool required = c.security == NMFtp::secTLSRequired;
        const std::string name = std::string(required ? "required, " : "if offered, ") + c.reply;
        Secure d(c.security);
        ScriptedPeer& p = d.peer;
        // The refusal replaces "234", so no handshake takes place.
        p.Accept().Reply("220 (Envoi test server)").Expect("AUTH TLS").Reply(c.reply);
        if (required) {
            // Required: the client must close the connection within 3000 ms and send nothing more.
            p.WaitForClose(3000);
        } else {
            p.Expect(kUserLine)
                .Reply("331 Please specify the password.")
                .Expect(kPassLine)
                .Reply("230 Login successful.");
            // Offered but refused: the session goes on in the clear, with PASV since the peer is
            // on IPv4 and a data connection closed plainly rather than by DataEndTls.
            p.ExpectPasv().Expect("LIST").Reply("150 Here comes the directory listing.");
            p.DataAccept().DataSend(kListing).DataClose().Reply("226 Directory send OK.");
            p.Expect("QUIT").Reply("221 Goodbye.");
        }
        p.Start();

        const Outcome login = d.Run([&] { d.ftp->Connect(); });
        if (required) {
            // The message quotes the server's reply and says that no password was sent.
            EXPECT_EQ(login, (Outcome{"FTPException",
                                      std::string("Le serveur ne propose pas de connexion chiffrée (") +
                                          c.reply + ") : aucun mot de passe n'a été envoyé"}))
                << name;
            // "disconnect" comes before "failed", and "connect" is never reported.
            EXPECT_EQ(d.events, (std::vector<std::string>{"disconnect", "failed"})) << name;
            EXPECT_FALSE(d.ftp->Connected()) << name;
            EXPECT_EQ(d.Transcript(), std::vector<std::string>{"AUTH TLS"}) << name << ": no USER, no PASS";
        } else {
            ASSERT_EQ(login.type, "ok") << name << ": " << login.message;
            EXPECT_FALSE(d.ftp->Encrypted()) << name;
            EXPECT_FALSE(d.ftp->DataEncrypted()) << name;
            EXPECT_TRUE(d.SawStatus("Connexion NON chiffrée")) << name;
            d.ftp->SetPassive(true);
            EXPECT_EQ(d.Run([&] { d.ftp->List(); }).type, "ok") << name << "\n" << p.FailureText();
            EXPECT_EQ(d.Run([&] { d.ftp->Disconnect(); }).type, "ok") << name;
            // No PBSZ and no PROT are sent over a session that stayed in clear text.
            EXPECT_EQ(d.Transcript(),
                      (std::vector<std::string>{"AUTH TLS", kUserLine, kPassLine, "PASV", "LIST", "QUIT"}))
                << name << ": no PBSZ, no PROT";
        }
        ASSERT_TRUE(p.Wait(5000)) << name;
        EXPECT_TRUE(p.Ok()) << name << "\n" << p.FailureText();
        d.ExpectPasswordNowhere(name);
    }
}

TEST(FtpTlsDialogue, ImplicitTlsHandshakesBeforeTheGreeting) {
    const std::string file = Content(50 * 1000, 5);
    Folder folder;
    Secure d(NMFtp::secImplicitTLS, ScriptedPeer::Family::kIPv6);
    ScriptedPeer& p = d.peer;
    // The handshake comes before the greeting and no AUTH TLS is sent; IPv6 makes the data set-up
    // EPSV.
    p.Accept().StartTls().Reply("220 (Envoi test server)");
    p.Expect(kUserLine)
        .Reply("331 Please specify the password.")
        .Expect(kPassLine)
        .Reply("230 Login successful.");
    p.Expect("PBSZ 0").Reply("200 PBSZ set to 0.").Expect("PROT P").Reply("200 PROT now Private.");
    SecureData(p, true, "RETR f.bin", "150 Opening BINARY mode data connection.");
    p.DataSend(file).DataEndTls().Reply("226 Transfer complete.");
    p.Expect("QUIT").Reply("221 Goodbye.");
    p.Start();

    ASSERT_EQ(d.Run([&] { d.ftp->Connect(); }).type, "ok") << p.FailureText();
    // True right after Connect, as "PROT P" was accepted during the login.
    EXPECT_TRUE(d.ftp->DataEncrypted());
    d.ftp->SetPassive(true);
    EXPECT_EQ(d.Run([&] { d.ftp->Download("f.bin", folder.Local().string()); }).type, "ok")
        << p.FailureText();
    EXPECT_TRUE(ReadFile(folder.Local()) == file);
    EXPECT_EQ(d.Run([&] { d.ftp->Disconnect(); }).type, "ok");
    ASSERT_TRUE(p.Wait(5000));
    EXPECT_TRUE(p.Ok()) << p.FailureText();
    EXPECT_EQ(d.Transcript(), (std::vector<std::string>{kUserLine, kPassLine, "PBSZ 0", "PROT P", "EPSV",
                                                        "RETR f.bin", "QUIT"}));
    // The one data connection, for RETR, resumed the session.
    EXPECT_EQ(p.DataResumed(), std::vector<bool>{true});
    d.ExpectPasswordNowhere("implicit");
}

TEST(FtpTlsDialogue, ServerCertificateIsTrustedAskedAboutOrRefused) {
    const std::string fingerprint = testsupport::SelfSignedFingerprint();
    // 32 bytes as two hex digits each with 31 colons between them: 64 + 31 = 95.
    ASSERT_EQ(fingerprint.size(), 95u) << "32 bytes as AB:CD:...";
    const std::string refused = "Certificat du serveur refusé : ";
    const std::string unknown = "certificat auto-signé ou d'une autorité inconnue";
    enum class Handler { None, Accepts, Refuses };
    struct Case {
        const char* name;
        const char* certificate;
        bool caFile;
        Handler handler;
        std::string failure;  // the start of the ESockError message; empty: the login succeeds
        int asked;            // how often the handler was asked
        tls::TVerification verification = tls::TVerification::Checked;
    };
    // Only an unknown issuer goes to the handler and only it adds the fingerprint to the expected
    // start; a wrong name or an expired certificate fails even with a handler that would accept
    // and is never asked, and "expired" wins over an unknown authority.
    const Case cases[] = {
        {"self-signed, no handler", "selfsigned", false, Handler::None,
         refused + unknown + " (empreinte SHA-256 " + fingerprint + ")", 0},
        {"self-signed, accepted by the handler", "selfsigned", false, Handler::Accepts, "", 1},
        {"self-signed, refused by the handler", "selfsigned", false, Handler::Refuses,
         refused + unknown + " (empreinte SHA-256 " + fingerprint + ")", 1},
        {"the authority's, without the CA file", "server", false, Handler::None, refused + unknown, 0},
        {"the authority's, with the CA file: no question", "server", true, Handler::Refuses, "", 0},
        {"another host's, the handler would accept", "wronghost", true, Handler::Accepts,
         refused + "certificat établi pour un autre nom que « 127.0.0.1 »", 0},
        {"expired, the handler would accept", "expired", true, Handler::Accepts,
         refused + "certificat expiré (valable jusqu'au 2000-12-31 00:00 UTC)", 0},
        {"expired from an unknown authority, the handler would accept", "expired", false, Handler::Accepts,
         refused + "certificat expiré (valable jusqu'au 2000-12-31 00:00 UTC)", 0},
        // Verification off: any certificate is taken, without a question.
        {"self-signed, verification off", "selfsigned", false, Handler::Refuses, "", 0,
         tls::TVerification::Off},
        {"expired, verification off", "expired", true, Handler::None, "", 0, tls::TVerification::Off},
    };
    for (const Case& c : cases) {
        Secure d(NMFtp::secTLSRequired, ScriptedPeer::Family::kIPv4, c.certificate, c.caFile);
        // Read, change one field, write back: SetTlsOptions takes the whole set, so the CA file
        // read here stays in it.
        tls::TOptions options = d.ftp->TlsOptions();
        options.Verification = c.verification;
        d.ftp->SetTlsOptions(options);
        int asked = 0;
        if (c.handler != Handler::None) {
            // Each call must carry the unknown-issuer problem, the fingerprint of the self-signed
            // certificate and its subject, and its answer is the case's.
            d.ftp->OnUnknownCertificate = [&](const NMFtp::TCertificateInfo& info, const std::string& problem,
                                              bool& accept) {
                ++asked;
                EXPECT_EQ(problem, unknown) << c.name;
                EXPECT_EQ(info.Sha256, fingerprint) << c.name;
                EXPECT_EQ(info.Subject, "CN=localhost") << c.name;
                accept = c.handler == Handler::Accepts;
            };
        }
        ScriptedPeer& p = d.peer;
        // A success plays the full login and QUIT; a failure stops after the handshake and waits
        // for the client to close.
        if (c.failure.empty()) {
            SecureLogin(p);
            p.Expect("QUIT").Reply("221 Goodbye.");
        } else {
            p.Accept()
                .Reply("220 (Envoi test server)")
                .Expect("AUTH TLS")
                .Reply("234 Proceed with negotiation.");
            p.StartTls().WaitForClose(3000);
        }
        p.Start();

        const Outcome login = d.Run([&] { d.ftp->Connect(); });
        // 1 only for the two self-signed cases with a handler, 0 for all others.
        EXPECT_EQ(asked, c.asked) << c.name;
        if (c.failure.empty()) {
            EXPECT_EQ(login.type, "ok") << c.name << ": " << login.message;
            EXPECT_TRUE(d.ftp->Encrypted()) << c.name;
            EXPECT_EQ(d.Run([&] { d.ftp->Disconnect(); }).type, "ok") << c.name;
        } else {
            EXPECT_EQ(login.type, "ESockError") << c.name;
            EXPECT_TRUE(login.message.starts_with(c.failure)) << c.name << ": " << login.message;
            // Every refusal ends with the fingerprint of the certificate the server presented,
            // which the client still shows through ServerCertificate after failing.
            EXPECT_TRUE(
                login.message.ends_with(" (empreinte SHA-256 " + d.ftp->ServerCertificate().Sha256 + ")"))
                << c.name << ": " << login.message;
            EXPECT_FALSE(d.ftp->Connected()) << c.name;
            // The certificate is judged before the account is sent.
            EXPECT_EQ(d.Transcript(), std::vector<std::string>{"AUTH TLS"}) << c.name << ": no USER, no PASS";
        }
        ASSERT_TRUE(p.Wait(5000)) << c.name;
        EXPECT_TRUE(p.Ok()) << c.name << "\n" << p.FailureText();
        d.ExpectPasswordNowhere(c.name);
    }
}

// The lowest version is the options': a server that stops at TLS 1.2 fails the handshake of a client that
// asks for 1.3 at least, before the account is sent; the CA file set before stays in the options.
TEST(FtpTlsDialogue, TlsOptionsSetTheLowestVersion) {
    // The last argument caps the peer at TLS 1.2.
    Secure d(NMFtp::secTLSRequired, ScriptedPeer::Family::kIPv4, "server", true, true);
    tls::TOptions options = d.ftp->TlsOptions();
    // The CA file set by the Secure constructor is already in the options read here.
    EXPECT_EQ(options.CAFile, TestCertificate("ca"));
    options.MinVersion = tls::TVersion::Tls13;
    d.ftp->SetTlsOptions(options);
    // Still set after SetTlsOptions, since the options written back carried it.
    EXPECT_EQ(d.ftp->CAFile(), TestCertificate("ca"));
    ScriptedPeer& p = d.peer;
    p.Accept().Reply("220 (Envoi test server)").Expect("AUTH TLS").Reply("234 Proceed with negotiation.");
    p.StartTls();
    p.Start();
    // The handshake fails because the versions do not overlap.
    EXPECT_EQ(d.Run([&] { d.ftp->Connect(); }).type, "ESockError");
    EXPECT_FALSE(d.ftp->Connected());
    EXPECT_EQ(d.Transcript(), std::vector<std::string>{"AUTH TLS"}) << "no USER, no PASS";
    // Stopped with no Wait or Ok check: the handshake the peer was scripted to complete is the one
    // meant to fail.
    p.Stop();
    d.ExpectPasswordNowhere("TLS 1.3 at least");
}

TEST(FtpTlsDialogue, ProtectionRefusedEndsTheSessionBeforeAnyTransfer) {
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"PBSZ 0", "500 PBSZ not understood."},
        {"PROT P", "536 PROT P not supported."},
        {"PROT P", "534 Request denied for policy reasons."},
    };
    for (const Case& c : cases) {
        Secure d(NMFtp::secTLSRequired);
        ScriptedPeer& p = d.peer;
        // The login stops at "230"; for the PROT cases "PBSZ 0" is first accepted.
        SecureLogin(p, false);
        if (std::string(c.command) == "PROT P") p.Expect("PBSZ 0").Reply("200 PBSZ set to 0.");
        // After the refusal the client must end the session with QUIT.
        p.Expect(c.command).Reply(c.reply).Expect("QUIT").Reply("221 Goodbye.");
        p.Start();

        // The message names the refused command and quotes the reply.
        EXPECT_EQ(d.Run([&] { d.ftp->Connect(); }),
                  (Outcome{"FTPException", std::string("Le serveur refuse de chiffrer les transferts (") +
                                               c.command + " : " + c.reply + ")"}))
            << c.reply;
        EXPECT_FALSE(d.ftp->Connected()) << c.reply;
        EXPECT_FALSE(d.ftp->DataEncrypted()) << c.reply;
        d.ftp->SetPassive(true);
        // A transfer after the refused session raises, and the transcript below shows that nothing
        // was sent for it.
        EXPECT_NE(d.Run([&] { d.ftp->List(); }).type, "ok") << c.reply;
        ASSERT_TRUE(p.Wait(5000)) << c.reply;
        EXPECT_TRUE(p.Ok()) << c.reply << "\n" << p.FailureText();
        // AUTH TLS, USER, PASS and PBSZ 0, then PROT P only when it is the refused command, and
        // QUIT.
        std::vector<std::string> want = {"AUTH TLS", kUserLine, kPassLine, "PBSZ 0"};
        if (std::string(c.command) == "PROT P") want.push_back("PROT P");
        want.push_back("QUIT");
        EXPECT_EQ(d.Transcript(), want) << c.reply << ": no transfer";
        d.ExpectPasswordNowhere(c.reply);
    }
}

// A data connection that does not resume the session is taken only with the control connection's very
// certificate: another one means that another host answered on the data port.
TEST(FtpTlsDialogue, DataConnectionWithoutResumptionMustShowTheServersCertificate) {
    struct Case {
        const char* certificate;  // of the data connection
        Outcome outcome;
    };
    const Case cases[] = {
        {"server", {"ok", ""}},
        {"selfsigned",
         {"ESockError", "Connexion de données refusée : son certificat n'est pas celui du serveur"}},
    };
    for (const Case& c : cases) {
        Secure d(NMFtp::secTLSRequired);
        ScriptedPeer& p = d.peer;
        SecureLogin(p);
        // The data connection's handshake then does not resume, as DataResumed shows below, so
        // only the certificate it presents can be checked.
        p.RenewTls(TestCertificate(c.certificate), TestCertificate(c.certificate, true));
        p.ExpectPasv()
            .Expect("LIST")
            .Reply("150 Here comes the directory listing.")
            .DataAccept()
            .DataStartTls();
        // Only the accepted connection gets the listing; after a refusal the script goes straight
        // to QUIT.
        if (c.outcome.type == "ok") p.DataSend(kListing).DataEndTls().Reply("226 Directory send OK.");
        p.Expect("QUIT").Reply("221 Goodbye.");
        p.Start();

        ASSERT_EQ(d.Run([&] { d.ftp->Connect(); }).type, "ok") << p.FailureText();
        d.ftp->SetPassive(true);
        std::vector<std::string> items;
        d.ftp->OnListItem = [&](const std::string& line) { items.push_back(line); };
        EXPECT_EQ(d.Run([&] { d.ftp->List(); }), c.outcome) << c.certificate;
        // Nothing from a refused data connection reaches OnListItem.
        EXPECT_EQ(items.size(), c.outcome.type == "ok" ? 2u : 0u) << c.certificate;
        // The control connection survives a refused data connection, so the session still ends
        // with QUIT.
        EXPECT_EQ(d.Run([&] { d.ftp->Disconnect(); }).type, "ok") << c.certificate;
        ASSERT_TRUE(p.Wait(5000)) << c.certificate;
        EXPECT_TRUE(p.Ok()) << c.certificate << "\n" << p.FailureText();
        // One data connection in either case, never resumed.
        EXPECT_EQ(p.DataResumed(), std::vector<bool>{false}) << c.certificate;
    }
}

// After an encrypted upload the size that the server holds must be the size sent: a "226" alone does not
// say that the file arrived whole.
TEST(FtpTlsDialogue, StoredSizeIsCheckedAfterAnEncryptedUpload) {
    struct Case {
        std::string sizeReply;
        Outcome outcome;
        // Dialogue's ReportLevel of 8 shows these as well.
        std::string status;  // shown at level 1
    };
    Folder folder;
    const std::string size = std::to_string(folder.upload.size());
    // The matching size succeeds; "213 1000" raises; a refused SIZE or a "213" without a number is
    // not an error and only sets a status.
    const Case cases[] = {
        {"213 " + size, {"ok", ""}, ""},
        {"213 1000",
         {"FTPException", "Fichier incomplet sur le serveur : 1000 octets sur " + size + " envoyés"},
         ""},
        {"502 SIZE not implemented.",
         {"ok", ""},
         "Taille sur le serveur non vérifiable : 502 SIZE not implemented."},
        {"213 ", {"ok", ""}, "Taille sur le serveur non vérifiable : 213 "},
    };
    for (const Case& c : cases) {
        Secure d(NMFtp::secTLSRequired);
        ScriptedPeer& p = d.peer;
        SecureLogin(p);
        p.Expect("TYPE I").Reply("200 Switching to Binary mode.");
        SecureData(p, true, "STOR up.bin", "150 Ok to send data.");
        p.DataReceiveAll(5000).Reply("226 Transfer complete.").Expect("SIZE up.bin").Reply(c.sizeReply);
        p.Expect("QUIT").Reply("221 Goodbye.");
        p.Start();

        ASSERT_EQ(d.Run([&] { d.ftp->Connect(); }).type, "ok") << p.FailureText();
        d.ftp->SetPassive(true);
        EXPECT_EQ(d.Run([&] { d.ftp->Mode(2); }).type, "ok");
        // Cleared after Connect, so only the upload's events are compared.
        d.events.clear();
        EXPECT_EQ(d.Run([&] { d.ftp->Upload(folder.Up().string(), "up.bin"); }), c.outcome) << c.sizeReply;
        // OnSuccess with type 9 fires once for an accepted upload and not at all when the stored
        // size is short.
        EXPECT_EQ(d.events,
                  c.outcome.type == "ok" ? std::vector<std::string>{"success 9"} : std::vector<std::string>{})
            << c.sizeReply;
        if (!c.status.empty()) {
            EXPECT_TRUE(d.SawStatus(c.status)) << c.sizeReply;
        }
        // Even after a short file the session remains and ends with QUIT.
        EXPECT_EQ(d.Run([&] { d.ftp->Disconnect(); }).type, "ok") << c.sizeReply;
        ASSERT_TRUE(p.Wait(5000)) << c.sizeReply;
        EXPECT_TRUE(p.Ok()) << c.sizeReply << "\n" << p.FailureText();
    }
}

}  // namespace
