// The window against a real FTP server (the local vsftpd that scripts/servers starts, in clear and with
// TLS required): the listing it shows is the server's, a file chosen in the dialog arrives byte for byte
// under its bare name, and a certificate that no trusted authority vouches for is the user's to accept,
// once per server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "WindowDriver.h"
#include "app/TrustedCertificates.h"
#include "ftp/FtpServers.h"

namespace {

namespace fs = std::filesystem;
using namespace windowtest;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// vsftpd on the host ("127.0.0.1" or "::1"): its plain instance, or the one that requires TLS.
ftpservers::Server Vsftpd(const std::string& host, bool tls) {
    for (const auto& s : tls ? ftpservers::TlsServers() : ftpservers::Servers())
        if (s.name == "VSFTPD" && s.host == host) return s;
    ADD_FAILURE() << "vsftpd" << (tls ? " with TLS" : "") << " is not running on " << host;
    return {};
}

// The folder's listing as a plain client of the same server sees it (through the plain instance, which
// shares the TLS instance's root).
std::vector<std::string> ReferenceListing(const ftpservers::Server& server) {
    auto ftp = ftpservers::Client(Vsftpd(server.host, false));
    std::vector<std::string> lines;
    ftp->OnListItem = [&](const std::string& line) { lines.push_back(line); };
    ftp->Connect();
    ftp->ChangeDir("memoire");
    ftp->ChangeDir("quil");
    ftp->List();
    ftp->Disconnect();
    return lines;
}

// Makes Form1 for the server, with the window's host written as given ("[::1]" for an IPv6 address).
void MakeWindow(const std::string& host, const ftpservers::Server& server, NMFtp::TFTPSecurity security) {
    vcl::Application->CreateForm(Form1);
    Form1->NMFTP1->SetHost(host);
    Form1->NMFTP1->SetPort(server.port);
    Form1->NMFTP1->SetUserID(ftpservers::Env("FTP_USER"));
    Form1->NMFTP1->SetPassword(ftpservers::Env("FTP_PASS"));
    Form1->NMFTP1->SetSecurity(security);
}

void CloseWindow() {
    delete Form1;
    Form1 = nullptr;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The fingerprint as the window shows it, on two lines of 16 bytes.
bool ShowsFingerprint(const std::string& text, const std::string& sha256) {
    return sha256.size() == 95 && Contains(text, sha256.substr(0, 47) + "\n" + sha256.substr(48));
}

// The window's host as its settings may give it (an IPv4 address, or an IPv6 one in brackets), in clear
// or over TLS.
struct UploadCase {
    const char* name;
    const char* host;
    bool tls;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class WindowServerTest : public ::testing::TestWithParam<UploadCase> {
  protected:
    TemporarySettings settings;
};

TEST_P(WindowServerTest, ListsTheFolderAndUploadsAFileByteForByte) {
    const UploadCase& c = GetParam();
    const std::string host = c.host;
    const std::string bare = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    const ftpservers::Server server = Vsftpd(bare, c.tls);
    ASSERT_EQ(server.name, "VSFTPD");

    // Each case its own file: the cases may run side by side in the same folder (a server's instances
    // share its root), and each ignores the others' files.
    const std::string kind = "rapport d'\xc3\xa9t\xc3\xa9 2026 (final) ";
    const std::string name = kind + c.name + ".txt";
    auto ours = [&](std::vector<std::string> lines) {
        std::erase_if(lines, [&](const std::string& l) {
            return l.find(kind) != std::string::npos && l.find(name) == std::string::npos;
        });
        return lines;
    };
    const fs::path local = fs::temp_directory_path() / ("envoi-window-server-" + std::to_string(::getpid()));
    fs::create_directories(local);
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 997) & 0xFF);
    std::ofstream(local / name, std::ios::binary) << content;
    const fs::path remote = server.root / "memoire" / "quil" / name;
    fs::remove(remote);

    DialogAnswerer dialogs;
    MakeWindow(host, server, c.tls ? NMFtp::secTLSRequired : NMFtp::secNone);
    // The test CA vouches for the TLS instance's certificate: no question.
    if (c.tls) Form1->NMFTP1->SetCAFile(ftpservers::TlsCaFile());

    Click(Form1->connecter);
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
    EXPECT_EQ(Form1->Label1->Caption(), "Liste des fichiers présents sur le serveur");
    EXPECT_EQ(ours(MemoLines()), ours(ReferenceListing(server)));
    const auto& state = Form1->ConnectionState();
    if (c.tls) {
        EXPECT_EQ(state.Text, "Connexion chiffrée");
        EXPECT_EQ(state.Sign, TLockSign::Closed);
        EXPECT_EQ(state.Hint, Form1->NMFTP1->TlsDescription());
        EXPECT_EQ(state.Hint.rfind("TLS 1.", 0), 0u) << state.Hint;
    } else {
        EXPECT_EQ(state.Text, "Connexion NON chiffrée");
        EXPECT_EQ(state.Sign, TLockSign::Open);
    }

    dialogs.files.push_back({(local / name).string(), nullptr});
    Click(Form1->Selection);
    EXPECT_EQ(dialogs.shown, std::vector<std::string>{"file"});
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
    ASSERT_TRUE(fs::exists(remote)) << remote;
    EXPECT_TRUE(ReadAll(remote) == content) << "the server holds " << fs::file_size(remote) << " bytes";
    const auto shown = MemoLines();
    EXPECT_EQ(ours(shown), ours(ReferenceListing(server)));
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                            [&](const std::string& l) {
                                return l.size() > name.size() &&
                                       l.compare(l.size() - name.size(), name.size(), name) == 0;
                            }),
              1);
    EXPECT_TRUE(Form1->Selection->Enabled());

    CloseWindow();
    fs::remove(remote);
    fs::remove_all(local);
}

const UploadCase kUploadCases[] = {
    {"IPv4", "127.0.0.1", false},
    {"IPv6", "[::1]", false},
    {"IPv4OverTls", "127.0.0.1", true},
    {"IPv6OverTls", "[::1]", true},
};

INSTANTIATE_TEST_SUITE_P(Hosts, WindowServerTest, ::testing::ValuesIn(kUploadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each server's listing line of a file with a short name shows whole in the memo: its name (which starts
// at column 55 to 57, depending on the server) is not cut at the memo's right edge.
TEST(WindowListingTest, ShortNameLineShowsWholeForEachServer) {
    TemporarySettings settings;
    DialogAnswerer dialogs;
    const std::string name = "c" + std::to_string(::getpid() % 100000) + ".txt";
    for (const ftpservers::Server& server : ftpservers::Servers()) {
        if (server.host != "127.0.0.1") continue;
        SCOPED_TRACE(server.name);
        const fs::path file = server.root / "memoire" / "quil" / name;
        std::ofstream(file) << "court\n";
        MakeWindow(server.host, server, NMFtp::secNone);
        Click(Form1->connecter);
        EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
        Settle();
        const std::vector<std::string> lines = MemoLines();
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.size() > name.size() &&
                   l.compare(l.size() - name.size() - 1, std::string::npos, " " + name) == 0;
        });
        if (line == lines.end()) {
            ADD_FAILURE() << "no line of " << name << " in " << ::testing::PrintToString(lines);
        } else {
            EXPECT_LE(MemoLineWidth(*line), MemoRoom()) << *line;
        }
        CloseWindow();
        fs::remove(file);
    }
}

// The TLS instance's certificate comes from the test CA, which the window does not know: to the window it
// is a certificate of an unknown authority, as a self-signed one is.
class WindowCertificateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = Vsftpd("127.0.0.1", true);
        ASSERT_EQ(server.name, "VSFTPD");
    }
    void TearDown() override { CloseWindow(); }

    // A new window connects, as the program started anew would.
    void Connect() {
        CloseWindow();
        MakeWindow("127.0.0.1", server, NMFtp::secTLSRequired);
        Click(Form1->connecter);
    }
    bool Connected() const {
        return Form1->StatusBar1->SimpleText() == "Affichage actualisé" &&
               Form1->ConnectionState().Text == "Connexion chiffrée";
    }
    std::string Remembered() const {
        const auto known = TTrustedCertificates::Find("127.0.0.1", server.port);
        return known ? known->Sha256 : "";
    }

    TemporarySettings settings;
    DialogAnswerer dialogs;
    ftpservers::Server server{};
};

TEST_F(WindowCertificateTest, UnknownCertificateIsAskedOnceThenTrustedForThatServer) {
    dialogs.answers.push_back(true);
    Connect();
    ASSERT_EQ(dialogs.questions.size(), 1u) << ::testing::PrintToString(dialogs.shown);
    const Question& q = dialogs.questions[0];
    const NMFtp::TCertificateInfo& cert = Form1->NMFTP1->ServerCertificate();
    EXPECT_FALSE(q.warning);
    EXPECT_EQ(q.title, "Confirmation");
    EXPECT_EQ(q.defaultButton, "Non");
    EXPECT_TRUE(ShowsFingerprint(q.text, cert.Sha256)) << q.text;
    for (const std::string& part :
         {"Le certificat du serveur 127.0.0.1 (port " + std::to_string(server.port) + ")",
          "Sujet : " + cert.Subject, "Émetteur : " + cert.Issuer,
          "Valable du " + cert.ValidFrom + " au " + cert.ValidUntil,
          std::string("Faire confiance à ce certificat ?")})
        EXPECT_TRUE(Contains(q.text, part)) << part << "\nnot in\n" << q.text;
    EXPECT_TRUE(Connected()) << Form1->StatusBar1->SimpleText();
    EXPECT_EQ(dialogs.shown.size(), 1u) << ::testing::PrintToString(dialogs.shown);
    EXPECT_EQ(Remembered(), cert.Sha256);
    // The settings file, the test's own, names the server and its port.
    EXPECT_EQ(TTrustedCertificates::SettingsFile(),
              (settings.Dir() / "envoi-ftp" / "envoi-ftp.conf").string());
    EXPECT_TRUE(Contains(ReadAll(TTrustedCertificates::SettingsFile()),
                         "127.0.0.1%3A" + std::to_string(server.port) + "\\Sha256=" + cert.Sha256));

    Connect();
    EXPECT_EQ(dialogs.questions.size(), 1u) << "asked again: " << dialogs.questions.back().text;
    EXPECT_TRUE(Connected()) << Form1->StatusBar1->SimpleText();
}

// What the user answers when the server shows a certificate other than the one remembered (or none was).
struct TrustCase {
    const char* name;
    bool remembered;  // another certificate was accepted for this server before
    bool answer;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class WindowTrustTest : public WindowCertificateTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(WindowTrustTest, AnswerDecidesAndOnlyYesIsRemembered) {
    const TrustCase& c = GetParam();
    NMFtp::TCertificateInfo old;
    old.Sha256 =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
    old.ValidUntil = "2026-01-31 12:00 UTC";
    if (c.remembered) {
        ASSERT_TRUE(TTrustedCertificates::Remember("127.0.0.1", server.port, old));
    }
    dialogs.answers.push_back(c.answer);
    Connect();
    ASSERT_EQ(dialogs.questions.size(), 1u) << ::testing::PrintToString(dialogs.shown);
    const Question& q = dialogs.questions[0];
    const std::string sha256 = Form1->NMFTP1->ServerCertificate().Sha256;
    EXPECT_EQ(q.defaultButton, "Non");
    EXPECT_TRUE(ShowsFingerprint(q.text, sha256)) << q.text;
    EXPECT_EQ(q.warning, c.remembered);
    EXPECT_EQ(q.title, c.remembered ? "Avertissement" : "Confirmation");
    if (c.remembered) {
        EXPECT_TRUE(Contains(q.text, "ATTENTION : le certificat du serveur 127.0.0.1")) << q.text;
        EXPECT_TRUE(Contains(q.text, "a changé")) << q.text;
        EXPECT_TRUE(ShowsFingerprint(q.text, old.Sha256)) << q.text;
        EXPECT_TRUE(Contains(q.text, "valable jusqu'au 2026-01-31 12:00 UTC")) << q.text;
    }
    if (c.answer) {
        EXPECT_TRUE(Connected()) << Form1->StatusBar1->SimpleText();
        EXPECT_EQ(dialogs.shown.size(), 1u) << ::testing::PrintToString(dialogs.shown);
        EXPECT_EQ(Remembered(), sha256);
    } else {
        // Refused: the connection fails with the component's message, and nothing of the login is sent.
        EXPECT_EQ(dialogs.shown, (std::vector<std::string>{dialogs.shown[0], "box: Echec de la connexion",
                                                           "box: Certificat du serveur refusé : certificat "
                                                           "auto-signé ou d'une autorité inconnue (empreinte "
                                                           "SHA-256 " +
                                                               sha256 + ")"}));
        EXPECT_NE(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
        EXPECT_EQ(Form1->ConnectionState().Text, "");
        EXPECT_FALSE(Form1->NMFTP1->Connected());
        EXPECT_EQ(Remembered(), c.remembered ? old.Sha256 : "");
    }
}

const TrustCase kTrustCases[] = {
    {"UnknownRefused", false, false},
    {"ChangedRefused", true, false},
    {"ChangedAccepted", true, true},
};

INSTANTIATE_TEST_SUITE_P(Window, WindowTrustTest, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
