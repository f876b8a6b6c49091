// The window, driven by clicks against a scripted FTP peer: connection, listing, upload, and what the
// user sees when something fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontInfo>
#include <QMimeData>
#include <QProgressBar>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "WindowDriver.h"
#include "app/Unit1.h"
#include "support/ScriptedPeer.h"
#include "support/TestCertificates.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScriptedPeer;
using namespace windowtest;

constexpr char kUser[] = "u12345678";
constexpr char kPass[] = "s3cretpw";

// Listing lines as servers send them: UTF-8, Windows-1252 and plain ASCII.
const std::string kLineUtf8 = "-rw-r--r--   1 ftp ftp   5 Jan 01  2026 caf\xc3\xa9.txt";
const std::string kLineCp1252 = "-rw-r--r--   1 ftp ftp   7 Jan 01  2026 \xe9t\xe9 1999.txt";
const std::string kLineDir = "drwxr-xr-x   2 ftp ftp 4096 Jan 01  2026 photos";
const std::vector<std::string> kShownListing = {"-rw-r--r--   1 ftp ftp   5 Jan 01  2026 café.txt",
                                                "-rw-r--r--   1 ftp ftp   7 Jan 01  2026 été 1999.txt",
                                                kLineDir};

class WindowTest : public ::testing::Test {
  public:
    void SetUp() override {
        vcl::Application->CreateForm(Form1);
        Settle();
        Form1->NMFTP1->SetHost("127.0.0.1");
        Form1->NMFTP1->SetPort(peer.Port());
        Form1->NMFTP1->SetUserID(kUser);
        Form1->NMFTP1->SetPassword(kPass);
        Form1->NMFTP1->SetTimeOut(5000);
        // The scripted dialogues are in clear unless a test says otherwise.
        Form1->NMFTP1->SetSecurity(NMFtp::secNone);
        RecordStatuses();
    }
    void TearDown() override {
        delete Form1;
        Form1 = nullptr;
        peer.Stop();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Every status text that the window's handlers show, in order: recorded before and after each
    // handler of the FTP client's events (a handler may run others nested before it returns).
    void RecordStatuses() {
        auto record = [this] {
            const std::string text = Form1->StatusBar1->SimpleText();
            if (statuses.empty() || statuses.back() != text) statuses.push_back(text);
        };
        auto& ftp = *Form1->NMFTP1;
        auto wrap = [record](auto& event) {
            event = [original = event, record](auto&&... args) {
                record();
                original(args...);
                record();
            };
        };
        wrap(ftp.OnConnect);
        wrap(ftp.OnSuccess);
        wrap(ftp.OnPacketSent);
        wrap(ftp.OnDisconnect);
        wrap(ftp.OnTransactionStart);
        wrap(ftp.OnTransactionStop);
    }
    bool SawStatus(const std::string& text) const {
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }

    // The peer logs the window in and lists its folder with the given lines (active mode).
    void ScriptConnection(const std::vector<std::string>& lines) {
        peer.Accept().Reply("220 Ready").Expect(std::string("USER ") + kUser).Reply("331 Password");
        peer.Expect(std::string("PASS ") + kPass).Reply("230 Logged in");
        peer.Expect("CWD memoire").Reply("250 OK").Expect("CWD quil").Reply("250 OK");
        ScriptListing(lines);
    }
    void ScriptListing(const std::vector<std::string>& lines) {
        std::string bytes;
        for (const auto& line : lines) bytes += line + "\r\n";
        peer.ExpectPort().Expect("LIST").Reply("150 Here it comes");
        peer.DataConnect().DataSend(bytes).DataClose().Reply("226 Directory send OK.");
    }
    void Connect() {
        peer.Start();
        Click(Form1->connecter);
    }

    fs::path MakeFile(const std::string& name, std::size_t size) {
        const fs::path path = dir / name;
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
        std::ofstream(path, std::ios::binary) << content;
        contents[path] = content;
        return path;
    }

    TemporarySettings settings;
    ScriptedPeer peer;
    DialogAnswerer dialogs;
    std::vector<std::string> statuses;
    fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("envoi-window-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    std::map<fs::path, std::string> contents;
};

TEST_F(WindowTest, StartsWaitingWithTheFolderAndServerInItsCaption) {
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "En attente de commande...");
    EXPECT_EQ(Form1->Caption(), "Chargement des fichiers de la quil sur le serveur ftp.example.org");
    EXPECT_TRUE(Form1->connecter->Enabled());
    EXPECT_FALSE(Form1->Selection->Enabled());
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Etablissez votre connexion Internet puis,",
                                                     "Connectez-vous au serveur..."}));
    EXPECT_EQ(Form1->Label1->Caption(), "");
}

TEST_F(WindowTest, ConnectionListsTheFolderDecodingEachLine) {
    ScriptConnection({kLineUtf8, kLineCp1252, kLineDir});
    Connect();
    EXPECT_TRUE(peer.Wait(2000)) << peer.FailureText();
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
    EXPECT_EQ(Form1->Label1->Caption(), "Liste des fichiers présents sur le serveur");
    EXPECT_EQ(MemoLines(), kShownListing);
    EXPECT_FALSE(Form1->connecter->Enabled());
    EXPECT_TRUE(Form1->Selection->Enabled());
    EXPECT_TRUE(SawStatus("Connecté avec le serveur 127.0.0.1"));
    EXPECT_TRUE(dialogs.shown.empty());
}

// A listing line of 70 columns (an "ls -l" line with a short name) shows whole, without scrolling: the
// memo's stand-in for the raster terminal font takes the largest size at which 70 columns fit.
TEST_F(WindowTest, SeventyColumnListingLineShowsWhole) {
    const std::string line = "-rw-r--r--    1 ftp      ftp        123456 Dec 12 10:00 rapport-01.txt";
    ASSERT_EQ(line.size(), 70u);
    ScriptConnection({line, kLineDir});
    Connect();
    EXPECT_TRUE(peer.Wait(2000)) << peer.FailureText();
    ASSERT_EQ(MemoLines(), (std::vector<std::string>{line, kLineDir}));
    Settle();
    QPlainTextEdit* edit = MemoEdit();
    EXPECT_TRUE(QFontInfo(edit->font()).fixedPitch()) << edit->font().toString().toStdString();
    EXPECT_LE(MemoLineWidth(line), MemoRoom());
    EXPECT_EQ(edit->horizontalScrollBar()->maximum(), 0);
    // The largest such size: one pixel more and 70 columns would not fit.
    QFont larger = edit->font();
    larger.setPixelSize(larger.pixelSize() + 1);
    EXPECT_GT(QFontMetricsF(larger).horizontalAdvance(QString(70, QLatin1Char('0'))), MemoRoom());
}

TEST_F(WindowTest, UploadSendsTheFileUnderItsBareNameAndListsAgain) {
    const fs::path file = MakeFile("mon fichier d'\xc3\xa9t\xc3\xa9.txt", 150000);
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("200 Type set");
    peer.ExpectPort().Expect("STOR mon fichier d'\xc3\xa9t\xc3\xa9.txt").Reply("150 Ok to send data.");
    peer.DataConnect().DataReceiveAll(5000).Reply("226 Transfer complete.");
    ScriptListing(
        {kLineDir, "-rw-r--r--   1 ftp ftp 150000 Jan 01  2026 mon fichier d'\xc3\xa9t\xc3\xa9.txt"});
    Connect();
    dialogs.files.push_back({file.string(), nullptr});
    Click(Form1->Selection);

    EXPECT_TRUE(peer.Wait(2000)) << peer.FailureText();
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    EXPECT_TRUE(peer.DataBytes() == contents[file])
        << "the server got " << peer.DataBytes().size() << " bytes";
    EXPECT_EQ(dialogs.shown, std::vector<std::string>{"file"});
    // Progress comes once per pass of the upload (how many depends on the socket): the counts grow and
    // end at the whole file.
    long long last = 0;
    for (const std::string& status : statuses) {
        long long sent = -1;
        if (std::sscanf(status.c_str(), "Il y a %lld octets envoyés sur 150000", &sent) != 1) continue;
        EXPECT_GT(sent, last) << status;
        last = sent;
    }
    EXPECT_EQ(last, 150000);
    EXPECT_TRUE(SawStatus("Transmission réussie"));
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
    EXPECT_EQ(MemoLines(),
              (std::vector<std::string>{kLineDir,
                                        "-rw-r--r--   1 ftp ftp 150000 Jan 01  2026 mon fichier d'été.txt"}));
    EXPECT_TRUE(Form1->Selection->Enabled());
}

TEST_F(WindowTest, CancelledDialogUploadsNothingAndKeepsTheButton) {
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("200 Type set").DiscardUntilQuit(3000);
    Connect();
    Click(Form1->Selection);  // no answer queued: the dialog is cancelled
    EXPECT_EQ(dialogs.shown, std::vector<std::string>{"file"});
    EXPECT_TRUE(Form1->Selection->Enabled());
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "DoCommand success");
    Form1->NMFTP1->Disconnect();  // QUIT ends the peer's script
    ASSERT_TRUE(peer.Wait(2000));
    const auto received = peer.Received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const std::string& l) { return l.rfind("STOR", 0) == 0 || l == "PORT"; }),
              0);
    EXPECT_EQ(received.back(), "QUIT");
}

// A line break in a file name would end the STOR line early and send the rest as a command of its own.
TEST_F(WindowTest, FileNameWithALineBreakIsRefusedBeforeAnythingIsSent) {
    const fs::path file = MakeFile("rapport\r\nDELE index.html", 10);
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("200 Type set").DiscardUntilQuit(3000);
    Connect();
    dialogs.files.push_back({file.string(), nullptr});
    Click(Form1->Selection);
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].rfind("box: Le nom de ce fichier contient un retour chariot", 0), 0u)
        << dialogs.shown[1];
    EXPECT_TRUE(Form1->Selection->Enabled());
    Form1->NMFTP1->Disconnect();
    ASSERT_TRUE(peer.Wait(2000));
    const auto received = peer.Received();
    const auto type = std::find(received.begin(), received.end(), "TYPE L 8");
    ASSERT_NE(type, received.end());
    EXPECT_EQ(std::vector<std::string>(type + 1, received.end()), std::vector<std::string>{"QUIT"});
}

TEST_F(WindowTest, RefusedTypeShowsTheReplyAndOpensNoDialog) {
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("504 Type not implemented for that parameter.");
    Connect();
    Click(Form1->Selection);
    Settle();
    EXPECT_EQ(dialogs.shown, std::vector<std::string>{"box: 504 Type not implemented for that parameter."});
    // The connection is still up: the user may try again.
    EXPECT_TRUE(Form1->Selection->Enabled());
    // The box has closed: the window is active again and waits for the next command.
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "En attente de commande...");
}

TEST_F(WindowTest, UnresolvableHostAsksForAnotherOne) {
    Form1->NMFTP1->SetHost("no-such-host.invalid");
    dialogs.inputs.push_back({true, "127.0.0.1"});
    ScriptConnection({kLineDir});
    Connect();
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.shown[0], "input: Hôte invalide / Please Choose another host");
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
    EXPECT_EQ(MemoLines(), std::vector<std::string>{kLineDir});
}

// Qt's own words in the dialogs (the file dialog, the input box's buttons) are French, as the program's
// are; the program's own texts stay as they are. One flow opens the three kinds of dialog: the input box
// for an unknown host, the file dialog, and a message box for a file that vanished once chosen.
TEST_F(WindowTest, DialogsSpeakFrench) {
    Form1->NMFTP1->SetHost("no-such-host.invalid");
    dialogs.inputs.push_back({true, "127.0.0.1"});
    const fs::path file = MakeFile("disparu.txt", 10);
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("200 Type set").DiscardUntilQuit(3000);
    Connect();
    dialogs.files.push_back({file.string(), [file] { fs::remove(file); }});
    Click(Form1->Selection);
    Settle();
    ASSERT_EQ(dialogs.shown.size(), 3u) << ::testing::PrintToString(dialogs.shown);
    ASSERT_EQ(dialogs.texts.size(), 3u);
    EXPECT_EQ(dialogs.shown[0], "input: Hôte invalide / Please Choose another host");
    EXPECT_EQ(dialogs.shown[1], "file");
    EXPECT_EQ(dialogs.shown[2].rfind("box: Impossible d'ouvrir le fichier", 0), 0u) << dialogs.shown[2];

    // Qt's French words, as its translation file has them, in the dialog where each one shows.
    const std::pair<std::size_t, std::vector<std::string>> kFrench[] = {
        {0, {"OK", "Annuler"}},
        {1,
         {"Ouvrir", "Voir dans :", "&Nom de fichier :", "Fichiers de type :", "&Ouvrir", "Annuler",
          "Précédent", "Suivant", "Dossier parent", "Créer un nouveau dossier", "Vue en liste",
          "Vue détaillée", "Nom", "Taille"}},
        {2, {"envoi-ftp", "OK"}},
    };
    for (const auto& [index, words] : kFrench)
        for (const std::string& word : words)
            EXPECT_NE(std::find(dialogs.texts[index].begin(), dialogs.texts[index].end(), word),
                      dialogs.texts[index].end())
                << word << " in " << ::testing::PrintToString(dialogs.texts[index]);
    // Qt's English words, with their mnemonic marks and colons away: none is left in any dialog.
    const std::string kEnglish[] = {"Cancel",
                                    "Open",
                                    "Look in",
                                    "File name",
                                    "Files of type",
                                    "Back",
                                    "Forward",
                                    "Parent Directory",
                                    "Create New Folder",
                                    "List View",
                                    "Detail View",
                                    "Name",
                                    "Size",
                                    "Date Modified"};
    for (const auto& shown : dialogs.texts)
        for (std::string text : shown) {
            std::erase(text, '&');
            while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
            EXPECT_EQ(std::find(std::begin(kEnglish), std::end(kEnglish), text), std::end(kEnglish)) << text;
        }
    Form1->NMFTP1->Disconnect();
    ASSERT_TRUE(peer.Wait(2000));
}

// The file dialog's own columns: a folder's type, a file's size and date, in French too.
TEST(FileDialogTest, ListsAFoldersFilesInFrench) {
    const fs::path dir = fs::temp_directory_path() / ("envoi-dialog-" + std::to_string(::getpid()));
    fs::create_directories(dir / "photos");
    std::ofstream(dir / "un.txt") << "0123456789";
    fs::last_write_time(dir / "un.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
    std::vector<std::string> cells;
    QTimer look;
    QElapsedTimer waited;
    waited.start();
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        dialog->setDirectory(QString::fromStdString(dir.string()));
        auto* view = dialog->findChild<QTreeView*>("treeView");
        const QAbstractItemModel* model = view ? view->model() : nullptr;
        // The folder is read on a thread of Qt's: wait for both entries, for 3 s at most.
        if (model && model->rowCount(view->rootIndex()) == 2) {
            for (int row = 0; row < 2; ++row)
                for (int column = 0; column < model->columnCount(view->rootIndex()); ++column)
                    cells.push_back(
                        model->index(row, column, view->rootIndex()).data().toString().toStdString());
        } else if (waited.elapsed() < 3000) {
            return;
        }
        dialog->reject();
    });
    look.start(20);
    vcl::TOpenDialog chooser(nullptr);
    chooser.SetFilter("Tous les fichiers (*.*)|*.*");
    EXPECT_FALSE(chooser.Execute());
    fs::remove_all(dir);
    ASSERT_FALSE(cells.empty()) << "the dialog did not list the folder";
    const auto has = [&](const std::string& text) {
        return std::find(cells.begin(), cells.end(), text) != cells.end();
    };
    EXPECT_TRUE(has("Dossier")) << ::testing::PrintToString(cells);
    EXPECT_TRUE(has("10 octets")) << ::testing::PrintToString(cells);
    for (const std::string& cell : cells)
        for (const char* english : {"Folder", "bytes", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
                                    "Sep", "Oct", "Nov", "Dec"})
            EXPECT_EQ(cell.find(english), std::string::npos) << cell;
}

// What the user sees when the server or the network fails somewhere on the road of an upload.
struct FailureCase {
    const char* name;
    std::function<void(WindowTest&, ScriptedPeer&)> script;
    bool upload;                     // after connecting, choose a file and send it
    std::vector<std::string> boxes;  // the message boxes, in order ("*" matches any text)
};

class WindowFailureTest : public WindowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WindowFailureTest, EndsInMessageBoxesNeverInSuccess) {
    const FailureCase& c = GetParam();
    c.script(*this, peer);
    const fs::path file = MakeFile("rapport.txt", 70000);
    Connect();
    if (c.upload) {
        dialogs.files.push_back({file.string(), nullptr});
        Click(Form1->Selection);
    }
    Settle();
    ASSERT_EQ(dialogs.shown.size(), c.boxes.size()) << ::testing::PrintToString(dialogs.shown);
    for (std::size_t i = 0; i < c.boxes.size(); ++i) {
        if (c.boxes[i] != "*") {
            EXPECT_EQ(dialogs.shown[i], c.boxes[i]);
        }
    }
    EXPECT_FALSE(SawStatus("Transmission réussie"));
    if (!c.upload && c.boxes.front() == "box: Echec de la connexion") {
        EXPECT_FALSE(SawStatus("Connecté avec le serveur 127.0.0.1"));
    }
    // No dead end: a refused upload leaves the connection up and another file may be chosen; a failed
    // connection may be tried again.
    EXPECT_EQ(Form1->Selection->Enabled(), c.upload);
    EXPECT_EQ(Form1->connecter->Enabled(), !c.upload);
    EXPECT_FALSE(Form1->ProgressBar1->Visible());
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "En attente de commande...");
}

void LoginOnly(ScriptedPeer& p) {
    p.Accept().Reply("220 Ready").Expect(std::string("USER ") + kUser).Reply("331 Password");
    p.Expect(std::string("PASS ") + kPass);
}

// Logged in, listed, "TYPE L 8" accepted, and the store command of rapport.txt received.
void UpToStore(WindowTest& t, ScriptedPeer& p) {
    LoginOnly(p);
    p.Reply("230 In").Expect("CWD memoire").Reply("250 OK").Expect("CWD quil").Reply("250 OK");
    t.ScriptListing({kLineDir});
    p.Expect("TYPE L 8").Reply("200 Type set").ExpectPort().Expect("STOR rapport.txt");
}

const FailureCase kFailures[] = {
    {"ConnectionRefused",
     [](WindowTest&, ScriptedPeer&) { Form1->NMFTP1->SetPort(ScriptedPeer::UnusedPort()); },
     false,
     {"box: Echec de la connexion", "*"}},
    {"LoginRefused",
     [](WindowTest&, ScriptedPeer& p) {
         LoginOnly(p);
         p.Reply("530 Login incorrect.").DiscardUntilQuit(3000);
     },
     false,
     {"box: Echec de la connexion", "box: 530 Login incorrect."}},
    // A reply that RFC 959 does not allow after PASS is no login: the window never says "Connecté".
    {"PasswordAnsweredOddly",
     [](WindowTest&, ScriptedPeer& p) {
         LoginOnly(p);
         p.Reply("314 Odd.").DiscardUntilQuit(3000);
     },
     false,
     {"box: Echec de la connexion", "box: 314 Odd."}},
    {"AccountRequired",
     [](WindowTest&, ScriptedPeer& p) {
         LoginOnly(p);
         p.Reply("332 Need account for login.").DiscardUntilQuit(3000);
     },
     false,
     {"box: Echec de la connexion",
      "box: Le serveur demande un compte (ACCT), que ce client ne sait pas donner : 332 Need account for "
      "login."}},
    {"WebServerOnTheFtpPort",
     [](WindowTest&, ScriptedPeer& p) {
         p.Accept().Reply("HTTP/1.1 400 Bad Request").DiscardUntilQuit(3000);
     },
     false,
     {"box: Echec de la connexion", "box: HTTP/1.1 400 Bad Request"}},
    {"FolderMissing",
     [](WindowTest&, ScriptedPeer& p) {
         LoginOnly(p);
         p.Reply("230 In").Expect("CWD memoire").Reply("550 Failed to change directory.");
         p.DiscardUntilQuit(3000);
     },
     false,
     {"box: 550 Failed to change directory."}},
    {"ServerClosesDuringLogin",
     [](WindowTest&, ScriptedPeer& p) {
         LoginOnly(p);
         p.Close();
     },
     false,
     {"box: Echec de la connexion", "box: Connexion fermée par le serveur"}},
    {"StoreRefused",
     [](WindowTest& t, ScriptedPeer& p) {
         UpToStore(t, p);
         p.Reply("553 Could not create file.");
     },
     true,
     {"file", "box: 553 Could not create file."}},
    {"StoreUnknownToTheServer",
     [](WindowTest& t, ScriptedPeer& p) {
         UpToStore(t, p);
         p.Reply("502 Command not implemented.");
     },
     true,
     {"file", "box: Upload not supported", "box: 502 Command not implemented."}},
    {"QuotaFullOnCompletion",
     [](WindowTest& t, ScriptedPeer& p) {
         UpToStore(t, p);
         p.Reply("150 Ok to send data.").DataConnect().DataReceiveAll(5000);
         p.Reply("552 Requested file action aborted. Exceeded storage allocation.");
     },
     true,
     {"file", "box: 552 Requested file action aborted. Exceeded storage allocation."}},
};

INSTANTIATE_TEST_SUITE_P(Window, WindowFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, VanishedFileShowsTheFileErrorAndTheToolGoesOn) {
    const fs::path file = MakeFile("disparu.txt", 10);
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("200 Type set").DiscardUntilQuit(3000);
    Connect();
    dialogs.files.push_back({file.string(), [file] { fs::remove(file); }});
    Click(Form1->Selection);
    Settle();
    ASSERT_EQ(dialogs.shown.size(), 2u) << ::testing::PrintToString(dialogs.shown);
    // In French to the end, the system's reason included.
    EXPECT_EQ(dialogs.shown[1], "box: Impossible d'ouvrir le fichier \"" + file.string() +
                                    "\" : fichier ou dossier introuvable");
    EXPECT_FALSE(SawStatus("Transmission réussie"));
    // The connection is still there: the next command goes through.
    Form1->NMFTP1->Disconnect();
    ASSERT_TRUE(peer.Wait(2000));
    EXPECT_EQ(peer.Received().back(), "QUIT");
}

TEST_F(WindowTest, ClosingDuringAnUploadEndsCleanlyWithoutQuit) {
    const fs::path file = MakeFile("gros.bin", 32 << 20);
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("200 Type set").ExpectPort().Expect("STOR gros.bin");
    // The server takes the first bytes and then stops reading, so the upload is still running.
    peer.Reply("150 Ok to send data.").DataConnect().DataReadBytes(1 << 20, 5000);
    peer.DiscardUntilQuit(10000);
    Connect();
    // Closed at the first progress report: the upload has sent bytes and has more to send.
    int packets = 0;
    auto original = Form1->NMFTP1->OnPacketSent;
    Form1->NMFTP1->OnPacketSent = [&, original](vcl::TObject* s) {
        original(s);
        if (++packets == 1) Click(Form1->quitter);
    };
    dialogs.files.push_back({file.string(), nullptr});
    Click(Form1->Selection);  // returns once the upload has stopped

    EXPECT_EQ(packets, 1) << "the upload went on after the window closed";
    EXPECT_TRUE(vcl::Application->Terminated());
    EXPECT_FALSE(Form1->Visible());
    EXPECT_EQ(vcl::Application->Run(), 0);  // the message loop has nothing left to run
    EXPECT_FALSE(SawStatus("Transmission réussie"));
    delete Form1;  // as the program's end does: the connection closes
    Form1 = nullptr;
    ASSERT_TRUE(peer.Wait(3000)) << peer.FailureText();
    const auto received = peer.Received();
    EXPECT_EQ(std::find(received.begin(), received.end(), "QUIT"), received.end());
}

// The session's end (SIGTERM at logout, Ctrl+C) closes the window as "Quitter" does, through its OnClose:
// the message loop ends and the program goes on to its end, where the connection closes without "QUIT".
// The usual handling of the signal is back once the loop has ended.
TEST_F(WindowTest, TerminationSignalClosesTheWindowAsQuitterDoes) {
    ScriptConnection({kLineDir});
    peer.DiscardUntilQuit(5000);
    Connect();
    ASSERT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
    int closings = 0;
    auto original = Form1->OnClose;
    Form1->OnClose = [&, original](vcl::TObject* Sender) {
        ++closings;
        original(Sender);
    };
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    // Should the signal go unseen, the loop still ends, and the test fails on the closing count.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { vcl::Application->Terminate(); });
    guard.start(5000);
    EXPECT_EQ(vcl::Application->Run(), 0);
    EXPECT_TRUE(guard.isActive()) << "the loop ended by the guard, not by the signal";
    EXPECT_EQ(closings, 1);
    EXPECT_FALSE(Form1->Visible());
    EXPECT_TRUE(vcl::Application->Terminated());
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    delete Form1;
    Form1 = nullptr;
    ASSERT_TRUE(peer.Wait(3000)) << peer.FailureText();
    const auto received = peer.Received();
    EXPECT_EQ(std::find(received.begin(), received.end(), "QUIT"), received.end());
}

// The build's setting (ENVOI_FTP_SECURITY, "tls" unless configured otherwise): TLS required. Before any
// connection the status bar tells nothing of one.
TEST(WindowSecuritySettingTest, RequiresTlsAndShowsNoConnectionStateBeforeConnecting) {
    vcl::Application->CreateForm(Form1);
    EXPECT_EQ(Form1->NMFTP1->Security(), NMFtp::secTLSRequired);
    EXPECT_EQ(Form1->ConnectionState().Text, "");
    delete Form1;
    Form1 = nullptr;
}

// Each security setting against a server that knows no TLS: what is sent, what the user reads, and the
// connection's state in the status bar.
struct SecurityCase {
    const char* name;
    NMFtp::TFTPSecurity security;
    const char* authReply;           // the server's answer to "AUTH TLS"; null: none may be sent
    std::vector<std::string> boxes;  // empty: the login goes on and the folder is listed
};

void PrintTo(const SecurityCase& c, std::ostream* os) { *os << c.name; }

class WindowSecurityTest : public WindowTest, public ::testing::WithParamInterface<SecurityCase> {};

TEST_P(WindowSecurityTest, ServerWithoutTls) {
    const SecurityCase& c = GetParam();
    Form1->NMFTP1->SetSecurity(c.security);
    peer.Accept().Reply("220 Ready");
    if (c.authReply) peer.Expect("AUTH TLS").Reply(c.authReply);
    if (c.boxes.empty()) {
        peer.Expect(std::string("USER ") + kUser).Reply("331 Password");
        peer.Expect(std::string("PASS ") + kPass).Reply("230 Logged in");
        peer.Expect("CWD memoire").Reply("250 OK").Expect("CWD quil").Reply("250 OK");
        ScriptListing({kLineDir});
    }
    peer.DiscardUntilQuit(3000);
    Connect();
    Settle();
    EXPECT_EQ(dialogs.shown, c.boxes);
    const auto& state = Form1->ConnectionState();
    if (c.boxes.empty()) {
        EXPECT_EQ(MemoLines(), std::vector<std::string>{kLineDir});
        EXPECT_EQ(state.Text, "Connexion NON chiffrée");
        EXPECT_EQ(state.Sign, TLockSign::Open);
        EXPECT_EQ(state.Color, vcl::clMaroon);
        EXPECT_EQ(state.Hint, "Le mot de passe et les fichiers passent en clair sur le réseau");
        // What the status bar shows of it.
        EXPECT_TRUE(Form1->Cadenas->Visible());
        EXPECT_TRUE(Form1->EtatConnexion->Visible());
        EXPECT_EQ(Form1->EtatConnexion->Caption(), "Connexion NON chiffrée");
        EXPECT_EQ(Form1->EtatConnexion->Hint(), state.Hint);
        Form1->NMFTP1->Disconnect();
    } else {
        EXPECT_FALSE(SawStatus("Connecté avec le serveur 127.0.0.1"));
        EXPECT_FALSE(Form1->Selection->Enabled());
    }
    EXPECT_EQ(state.Text, "");
    EXPECT_FALSE(Form1->Cadenas->Visible());
    EXPECT_FALSE(Form1->EtatConnexion->Visible());
    ASSERT_TRUE(peer.Wait(3000)) << peer.FailureText();
    const auto received = peer.Received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front() == "AUTH TLS", c.authReply != nullptr);
    const bool userSent =
        std::find(received.begin(), received.end(), std::string("USER ") + kUser) != received.end();
    EXPECT_EQ(userSent, c.boxes.empty()) << ::testing::PrintToString(received);
}

const SecurityCase kSecurityCases[] = {
    // Refused TLS ends the session before the account's name, let alone its password, is sent.
    {"TlsRequired",
     NMFtp::secTLSRequired,
     "500 AUTH not understood",
     {"box: Echec de la connexion",
      "box: Le serveur ne propose pas de connexion chiffrée (500 AUTH not understood) : aucun mot de passe "
      "n'a été envoyé"}},
    {"TlsIfOffered", NMFtp::secTLSIfOffered, "502 Command not implemented.", {}},
    {"None", NMFtp::secNone, nullptr, {}},
};

INSTANTIATE_TEST_SUITE_P(Window, WindowSecurityTest, ::testing::ValuesIn(kSecurityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A self-signed certificate, as the demo server's: the user is asked, with the fingerprint that the build's
// openssl printed for it. "Oui": the login goes on and the folder is listed over TLS; "Non": nothing
// follows the handshake, not even the account's name.
class WindowSelfSignedTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowSelfSignedTest, AskedWithItsFingerprint) {
    const bool trusted = GetParam();
    Form1->NMFTP1->SetSecurity(NMFtp::secTLSRequired);
    dialogs.answers.push_back(trusted);
    peer.UseTls(testsupport::TestCertificate("selfsigned"), testsupport::TestCertificate("selfsigned", true));
    peer.Accept().Reply("220 Ready").Expect("AUTH TLS").Reply("234 Proceed with negotiation.").StartTls();
    if (trusted) {
        peer.Expect(std::string("USER ") + kUser).Reply("331 Password");
        peer.Expect(std::string("PASS ") + kPass).Reply("230 Logged in");
        peer.Expect("PBSZ 0").Reply("200 PBSZ set to 0.").Expect("PROT P").Reply("200 PROT now Private.");
        peer.Expect("CWD memoire").Reply("250 OK").Expect("CWD quil").Reply("250 OK");
        peer.ExpectPort().Expect("LIST").Reply("150 Here it comes").DataConnect().DataStartTls(true);
        peer.DataSend(kLineDir + "\r\n").DataEndTls().Reply("226 Directory send OK.");
        peer.DiscardUntilQuit(3000);
    } else {
        peer.DiscardUntilQuit(3000);  // records whatever the client would still send
    }
    Connect();
    Settle();

    const std::string fingerprint = testsupport::SelfSignedFingerprint();
    ASSERT_EQ(fingerprint.size(), 95u);
    ASSERT_FALSE(dialogs.questions.empty()) << ::testing::PrintToString(dialogs.shown);
    const std::string& question = dialogs.questions[0].text;
    EXPECT_NE(question.find(fingerprint.substr(0, 47) + "\n" + fingerprint.substr(48)), std::string::npos)
        << question;
    EXPECT_NE(question.find("Sujet : CN=localhost"), std::string::npos) << question;
    const auto& state = Form1->ConnectionState();
    if (trusted) {
        EXPECT_EQ(dialogs.shown.size(), 1u) << ::testing::PrintToString(dialogs.shown);
        EXPECT_EQ(MemoLines(), std::vector<std::string>{kLineDir});
        EXPECT_EQ(state.Text, "Connexion chiffrée");
        EXPECT_EQ(state.Sign, TLockSign::Closed);
        EXPECT_EQ(state.Color, vcl::clGreen);
        EXPECT_EQ(state.Hint, Form1->NMFTP1->TlsDescription());
        Form1->NMFTP1->Disconnect();
        EXPECT_EQ(state.Text, "");
    } else {
        EXPECT_EQ(dialogs.shown, (std::vector<std::string>{dialogs.shown[0], "box: Echec de la connexion",
                                                           "box: Certificat du serveur refusé : certificat "
                                                           "auto-signé ou d'une autorité inconnue (empreinte "
                                                           "SHA-256 " +
                                                               fingerprint + ")"}));
        EXPECT_EQ(state.Text, "");
    }
    ASSERT_TRUE(peer.Wait(3000)) << peer.FailureText();
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    if (!trusted) {
        EXPECT_EQ(peer.Received(), std::vector<std::string>{"AUTH TLS"});
    }
}

INSTANTIATE_TEST_SUITE_P(Window, WindowSelfSignedTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Trusted" : "Refused"); });

// ---- Beyond the road of an upload: reconnecting, progress, cancel, the overwrite question, drops.

TEST_F(WindowTest, RefusedLoginCanBeTriedAgainAndThenConnects) {
    LoginOnly(peer);
    peer.Reply("530 Login incorrect.").DiscardUntilQuit(3000);
    ScriptConnection({kLineDir});
    Connect();
    Settle();
    ASSERT_EQ(dialogs.shown.size(), 2u) << ::testing::PrintToString(dialogs.shown);
    ASSERT_TRUE(Form1->connecter->Enabled());
    EXPECT_FALSE(Form1->Selection->Enabled());
    Click(Form1->connecter);
    ASSERT_TRUE(peer.Wait(3000)) << peer.FailureText();
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    EXPECT_EQ(MemoLines(), std::vector<std::string>{kLineDir});
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
    EXPECT_FALSE(Form1->connecter->Enabled());
    EXPECT_TRUE(Form1->Selection->Enabled());
}

TEST_F(WindowTest, ServerThatHangsUpLeavesConnectingAgainAsTheWayOn) {
    ScriptConnection({kLineDir});
    // An idle time-out of the server, a while after the listing (a close that comes with the last reply is
    // found by the next command instead).
    peer.Stall(300).Close();
    Connect();
    ASSERT_TRUE(peer.Wait(3000)) << peer.FailureText();
    for (int i = 0; i < 100 && !Form1->connecter->Enabled(); ++i) Settle(20);
    EXPECT_TRUE(Form1->connecter->Enabled());
    EXPECT_FALSE(Form1->Selection->Enabled());
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Serveur Déconnecté");
}

// One record per progress report of the upload: what the status bar's progress bar says.
struct ProgressSeen {
    bool shown;
    int percent;
    std::string text;
    bool cancelShown;
    bool selectionShown;
};

TEST_F(WindowTest, UploadShowsPercentRateAndTimeLeftThenHidesTheBar) {
    // More than the kernel's send buffer on loopback (up to 4 MiB) takes at once.
    const std::size_t size = 10 << 20;
    const fs::path file = MakeFile("lent.bin", size);
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("200 Type set").ExpectPort().Expect("STOR lent.bin").Reply("150 Ok");
    // About three seconds at 4 MB/s: long enough for the rate to be told.
    peer.DataConnect().DataReceiveAllThrottled(4000000, 10000).Reply("226 Transfer complete.");
    ScriptListing({kLineDir});
    Connect();
    std::vector<ProgressSeen> seen;
    auto original = Form1->NMFTP1->OnPacketSent;
    Form1->NMFTP1->OnPacketSent = [&, original](vcl::TObject* s) {
        original(s);
        const auto& bar = *Form1->ProgressBar1;
        seen.push_back({bar.Visible(), bar.Position(), bar.Text(), Form1->AnnulerEnvoi->Visible(),
                        Form1->Selection->Visible()});
    };
    dialogs.files.push_back({file.string(), nullptr});
    Click(Form1->Selection);
    ASSERT_TRUE(peer.Wait(15000)) << peer.FailureText();
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    ASSERT_FALSE(seen.empty());
    int last = 0;
    bool toldRate = false;
    // "42 %", then "42 % · 1,5 Mo/s · reste 1 s" (or ko/s on a slower link).
    const std::regex format(R"(\d{1,3} %( · \d+(,\d)? (Mo|ko)/s · reste \d+ (s|min \d\d s|h \d\d min))?)");
    for (const ProgressSeen& p : seen) {
        EXPECT_TRUE(p.shown);
        EXPECT_TRUE(p.cancelShown);
        EXPECT_FALSE(p.selectionShown);
        EXPECT_GE(p.percent, last) << p.text;
        last = p.percent;
        EXPECT_TRUE(std::regex_match(p.text, format)) << p.text;
        EXPECT_EQ(p.text.rfind(std::to_string(p.percent) + " %", 0), 0u) << p.text;
        toldRate = toldRate || p.text.find("/s · reste ") != std::string::npos;
    }
    EXPECT_EQ(last, 100);
    EXPECT_TRUE(toldRate) << seen.back().text;
    EXPECT_FALSE(Form1->ProgressBar1->Visible());
    EXPECT_FALSE(Form1->AnnulerEnvoi->Visible());
    EXPECT_TRUE(Form1->Selection->Visible());
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
}

// However often a transfer reports, the bar is drawn at most once per frame (16 ms).
TEST_F(WindowTest, ProgressBarIsDrawnAtMostOncePerFrame) {
    auto* bar = Form1->StatusBar1->Handle()->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    int drawn = 0;
    QObject::connect(bar, &QProgressBar::valueChanged, [&] { ++drawn; });
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= 2000; ++i) {
        Form1->ProgressBar1->SetPosition(i % 100 + 1);
        Form1->ProgressBar1->SetText(std::to_string(i));
        if (i % 100 == 0) QCoreApplication::processEvents();
    }
    Settle(50);
    const qint64 elapsed = clock.elapsed();
    EXPECT_GE(drawn, 1);
    EXPECT_LE(drawn, 2 + elapsed / 16) << drawn << " drawings in " << elapsed << " ms";
    EXPECT_EQ(bar->format().toStdString(), "2000");
}

// A cancelled upload: the data stops, the server's answer is read, the listing comes again and the status
// tells what is left of the file on the server, by the button or by Escape.
class WindowCancelTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowCancelTest, StopsTheUploadAndTellsWhatIsLeftOnTheServer) {
    const bool byEscape = GetParam();
    const fs::path file = MakeFile("gros.bin", 30000000);
    const std::string partial = "-rw-r--r--   1 ftp ftp 1047040 Dec 12 10:00 gros.bin";
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("200 Type set").ExpectPort().Expect("STOR gros.bin").Reply("150 Ok");
    // A slow link: 30 MB would take 20 s; the client closes the data connection long before.
    peer.DataConnect().DataReceiveUntilCut(1500000, 10000);
    peer.Reply("426 Connection closed; transfer aborted.");
    ScriptListing({kLineDir, partial});
    Connect();
    using Clock = std::chrono::steady_clock;
    Clock::time_point cancelledAt{};
    Clock::time_point listingAt{};
    int reportsAfterCancel = 0;
    auto original = Form1->NMFTP1->OnPacketSent;
    Form1->NMFTP1->OnPacketSent = [&, original](vcl::TObject* s) {
        original(s);
        if (cancelledAt != Clock::time_point{}) {
            ++reportsAfterCancel;
            return;
        }
        if (Form1->NMFTP1->GetBytesSent() < 256 * 1024) return;
        cancelledAt = Clock::now();
        if (byEscape)
            QTest::keyClick(Form1->Handle(), Qt::Key_Escape);
        else
            Click(Form1->AnnulerEnvoi);
    };
    auto start = Form1->NMFTP1->OnTransactionStart;
    Form1->NMFTP1->OnTransactionStart = [&, start](vcl::TObject* s) {
        if (cancelledAt != Clock::time_point{} && listingAt == Clock::time_point{}) listingAt = Clock::now();
        start(s);
    };
    dialogs.files.push_back({file.string(), nullptr});
    Click(Form1->Selection);
    ASSERT_TRUE(peer.Wait(15000)) << peer.FailureText();
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    ASSERT_NE(cancelledAt, Clock::time_point{}) << "no progress report came";
    EXPECT_LT(peer.DataBytes().size(), 30000000u);
    EXPECT_EQ(reportsAfterCancel, 0);
    EXPECT_EQ(dialogs.shown, std::vector<std::string>{"file"});
    EXPECT_TRUE(SawStatus("Annulation de l'envoi...")) << ::testing::PrintToString(statuses);
    EXPECT_EQ(Form1->StatusBar1->SimpleText(),
              "Envoi annulé : 1 047 040 octets sur 30 000 000 restent sur le serveur");
    EXPECT_FALSE(SawStatus("Transmission réussie"));
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{kLineDir, partial}));
    EXPECT_FALSE(Form1->ProgressBar1->Visible());
    EXPECT_FALSE(Form1->AnnulerEnvoi->Visible());
    EXPECT_TRUE(Form1->Selection->Visible());
    EXPECT_TRUE(Form1->Selection->Enabled());
    // From the click to the listing's data connection: the data stopped, the server answered, and the
    // listing began. A hang guard here; the figure itself goes to the test's record.
    ASSERT_NE(listingAt, Clock::time_point{});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(listingAt - cancelledAt).count();
    RecordProperty("cancel_to_listing_ms", static_cast<int>(ms));
    EXPECT_LT(ms, 3000);
}

INSTANTIATE_TEST_SUITE_P(Window, WindowCancelTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Escape" : "Button"); });

TEST_F(WindowTest, EscapeOutsideAnUploadDoesNothing) {
    ScriptConnection({kLineDir});
    peer.DiscardUntilQuit(3000);
    Connect();
    QTest::keyClick(Form1->Handle(), Qt::Key_Escape);
    Settle();
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
    EXPECT_FALSE(Form1->AnnulerEnvoi->Visible());
    EXPECT_TRUE(Form1->Selection->Enabled());
    Form1->NMFTP1->Disconnect();
    ASSERT_TRUE(peer.Wait(2000));
}

// A file of the chosen name in the listing: the user is asked, and "Non" sends nothing.
class WindowOverwriteTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowOverwriteTest, AsksBeforeReplacingAFileOfTheListing) {
    const bool replace = GetParam();
    const fs::path file = MakeFile("rapport.txt", 1000);
    ScriptConnection({kLineDir, "-rw-r--r--   1 ftp ftp 150000 Dec 12 10:00 rapport.txt"});
    peer.Expect("TYPE L 8").Reply("200 Type set");
    if (replace) {
        peer.ExpectPort().Expect("STOR rapport.txt").Reply("150 Ok");
        peer.DataConnect().DataReceiveAll(5000).Reply("226 Transfer complete.");
        ScriptListing({kLineDir, "-rw-r--r--   1 ftp ftp 1000 Dec 12 10:05 rapport.txt"});
    }
    peer.DiscardUntilQuit(3000);
    Connect();
    dialogs.answers.push_back(replace);
    dialogs.files.push_back({file.string(), nullptr});
    Click(Form1->Selection);
    Settle();
    ASSERT_EQ(dialogs.questions.size(), 1u) << ::testing::PrintToString(dialogs.shown);
    EXPECT_EQ(dialogs.questions[0].text,
              "Le fichier « rapport.txt » existe déjà sur le serveur (150 000 octets, 12 déc. 10:00). Le "
              "remplacer ?");
    EXPECT_EQ(dialogs.questions[0].defaultButton, "Non");
    EXPECT_TRUE(Form1->Selection->Enabled());
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), replace ? "Affichage actualisé" : "En attente de commande...");
    Form1->NMFTP1->Disconnect();
    ASSERT_TRUE(peer.Wait(3000)) << peer.FailureText();
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    const auto received = peer.Received();
    const bool stored = std::find(received.begin(), received.end(), "STOR rapport.txt") != received.end();
    EXPECT_EQ(stored, replace);
    if (replace) {
        EXPECT_EQ(peer.DataBytes(), contents[file]);
    }
}

INSTANTIATE_TEST_SUITE_P(Window, WindowOverwriteTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Oui" : "Non"); });

// Drags addresses onto the window and drops them there, as a file manager does.
bool DropOnWindow(const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QWidget* window = Form1->Handle();
    const QPoint at(100, 100);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    return true;
}

TEST_F(WindowTest, DroppedFileIsUploadedAsIfChosen) {
    const fs::path file = MakeFile("d\xc3\xa9pos\xc3\xa9.txt", 5000);
    ScriptConnection({kLineDir});
    peer.Expect("TYPE L 8").Reply("200 Type set").ExpectPort().Expect("STOR d\xc3\xa9pos\xc3\xa9.txt");
    peer.Reply("150 Ok").DataConnect().DataReceiveAll(5000).Reply("226 Transfer complete.");
    ScriptListing({kLineDir, "-rw-r--r--   1 ftp ftp 5000 Dec 12 10:00 d\xc3\xa9pos\xc3\xa9.txt"});
    Connect();
    ASSERT_TRUE(DropOnWindow({QUrl::fromLocalFile(QFile::decodeName(file.c_str()))}));
    ASSERT_TRUE(peer.Wait(3000)) << peer.FailureText();
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    EXPECT_EQ(peer.DataBytes(), contents[file]);
    EXPECT_TRUE(dialogs.shown.empty()) << ::testing::PrintToString(dialogs.shown);
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Affichage actualisé");
}

// What cannot go is refused with its reason, and nothing is sent.
struct RefusedDrop {
    const char* name;
    bool connected;
    std::function<QList<QUrl>(const fs::path& dir)> urls;
    const char* box;
};

class WindowRefusedDropTest : public WindowTest, public ::testing::WithParamInterface<RefusedDrop> {};

TEST_P(WindowRefusedDropTest, TellsWhyAndSendsNothing) {
    const RefusedDrop& c = GetParam();
    MakeFile("un.txt", 10);
    MakeFile("deux.txt", 10);
    fs::create_directories(dir / "photos");
    if (c.connected) {
        ScriptConnection({kLineDir});
        peer.DiscardUntilQuit(3000);
        Connect();
    }
    ASSERT_TRUE(DropOnWindow(c.urls(dir)));
    Settle();
    EXPECT_EQ(dialogs.shown, std::vector<std::string>{std::string("box: ") + c.box});
    EXPECT_EQ(Form1->Selection->Enabled(), c.connected);
    if (!c.connected) return;
    Form1->NMFTP1->Disconnect();
    ASSERT_TRUE(peer.Wait(3000)) << peer.FailureText();
    const auto received = peer.Received();
    EXPECT_EQ(std::find(received.begin(), received.end(), "TYPE L 8"), received.end());
}

QUrl LocalUrl(const fs::path& path) { return QUrl::fromLocalFile(QFile::decodeName(path.c_str())); }

const RefusedDrop kRefusedDrops[] = {
    {"BeforeConnecting", false, [](const fs::path& d) { return QList<QUrl>{LocalUrl(d / "un.txt")}; },
     "Connectez-vous d'abord au serveur (« Connexion au serveur »), puis déposez le fichier."},
    {"TwoFiles", true,
     [](const fs::path& d) {
         return QList<QUrl>{LocalUrl(d / "un.txt"), LocalUrl(d / "deux.txt")};
     },
     "Déposez un seul fichier à la fois : les fichiers s'envoient un par un."},
    {"Folder", true, [](const fs::path& d) { return QList<QUrl>{LocalUrl(d / "photos")}; },
     "« photos » est un dossier : seuls des fichiers peuvent être envoyés, un par un."},
    {"WebAddress", true, [](const fs::path&) { return QList<QUrl>{QUrl("https://example.org/a.txt")}; },
     "Seul un fichier de cet ordinateur peut être envoyé."},
};

INSTANTIATE_TEST_SUITE_P(Window, WindowRefusedDropTest, ::testing::ValuesIn(kRefusedDrops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(BareFileNameTest, TakesTheTextAfterTheLastSeparatorOfEitherKind) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/marie/mon fichier d'été.txt", "mon fichier d'été.txt"},
        {"C:\\Documents\\rapport.doc", "rapport.doc"},
        {"C:\\Documents/mixte\\dernier.txt", "dernier.txt"},
        {"seul.txt", "seul.txt"},
        {"/dossier/", ""},
    };
    for (const auto& [path, bare] : cases) EXPECT_EQ(BareFileName(path), bare) << path;
}

}  // namespace
