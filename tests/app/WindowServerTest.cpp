// The window against a real FTP server (the local vsftpd that scripts/servers starts, in clear and with
// TLS required): the listing it shows is the server's, and a file chosen in the dialog arrives byte for
// byte under its bare name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "WindowDriver.h"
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
    const auto& bar = *Form1->StatusBar1;
    if (c.tls) {
        EXPECT_EQ(bar.SideText(), "Connexion chiffrée");
        EXPECT_EQ(bar.SideGlyph(), vcl::sgLock);
        EXPECT_EQ(bar.SideHint(), Form1->NMFTP1->TlsDescription());
        EXPECT_EQ(bar.SideHint().rfind("TLS 1.", 0), 0u) << bar.SideHint();
    } else {
        EXPECT_EQ(bar.SideText(), "Connexion NON chiffrée");
        EXPECT_EQ(bar.SideGlyph(), vcl::sgOpenLock);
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

}  // namespace
