/*
 * Runs the upload window: it connects to the configured server, enters the folder "memoire" and
 * then kFolder, lists that folder and sends one file at a time, chosen in a dialog or dropped on
 * the window. A click or a drop goes through SendFile, SendChosenFile and the client's Upload,
 * while the client's events update the status bar, the progress bar and the listing. The flags
 * FConnecting, FUploading and FCancelRequested are shared between these synchronous calls and the
 * event handlers. They decide whether a disconnection or an abort is reported by a handler or by
 * the call that threw. An unknown certificate is checked against TTrustedCertificates before the
 * user is asked.
 */
#include "app/Unit1.h"

#include <filesystem>
#include <optional>

#include "app/FrenchText.h"
#include "app/ListedFile.h"
#include "app/Settings.h"
#include "app/TrustedCertificates.h"
#include "platform/vcl/SysUtils.h"

using NMFtp::TCmdType;
using vcl::IntToStr;

TForm1* Form1 = nullptr;

namespace {

// The folder that the window works in, under "memoire".
constexpr char kFolder[] = "quil";

struct OperationTexts {
    const char* success;      // status text; null leaves it unchanged
    const char* unsupported;  // message box; null shows none
};

// Gives the texts for a finished or a refused command. cmdCurrentDir, and any value outside the
// cases, gets two nulls, so the status stays unchanged and no box is shown.
OperationTexts TextsOf(TCmdType Trans_Type) {
    switch (Trans_Type) {
        case NMFtp::cmdChangeDir:
            return {"ChangeDir success", "ChangeDir not supported"};
        case NMFtp::cmdMakeDir:
            return {"MakeDir success", "MakeDir not supported"};
        case NMFtp::cmdDelete:
            return {"Delete success", "Delete not supported"};
        case NMFtp::cmdRemoveDir:
            return {"RemoveDir success", "RemoveDir not supported"};
        case NMFtp::cmdList:
            return {"Affichage actualisé", "List not supported"};
        case NMFtp::cmdRename:
            return {"Rename success", "Rename not supported"};
        case NMFtp::cmdUpRestore:
            return {"UploadRestore success", "UploadRestore not supported"};
        case NMFtp::cmdDownRestore:
            return {"DownloadRestore success", "DownloadRestore not supported"};
        case NMFtp::cmdDownload:
            return {"Download success", "Download not supported"};
        case NMFtp::cmdUpload:
            return {"Transmission réussie", "Upload not supported"};
        case NMFtp::cmdAppend:
            return {"UploadAppend success", "UploadAppend not supported"};
        case NMFtp::cmdReInit:
            return {"ReInit success", "ReInit not supported"};
        case NMFtp::cmdAllocate:
            return {"Allocate success", "Allocate not supported"};
        case NMFtp::cmdNList:
            return {"Affichage correct", "NList not supported"};
        case NMFtp::cmdDoCommand:
            return {"DoCommand success", "DoCommand not supported"};
        case NMFtp::cmdCurrentDir:
            return {nullptr, nullptr};
    }
    return {nullptr, nullptr};
}

// "3A:0F:...": 32 bytes on two lines of 16, so that the box stays narrow and the eye can compare them.
std::string FingerprintLines(const std::string& Sha256) {
    // Each byte takes three characters with its colon, so a line of 16 bytes is 48 characters. A
    // 95-character fingerprint becomes its first 47 characters (the 16th colon dropped), then a
    // line break, then the 47 characters from index 48. A fingerprint of 48 characters or fewer
    // stays on one line.
    constexpr std::size_t kLine = 16 * 3;  // "3A:" per byte
    return Sha256.size() > kLine ? Sha256.substr(0, kLine - 1) + "\n" + Sha256.substr(kLine) : Sha256;
}

std::string CertificateText(const NMFtp::TCertificateInfo& Certificate) {
    return "Sujet : " + Certificate.Subject + "\nÉmetteur : " + Certificate.Issuer + "\nValable du " +
           Certificate.ValidFrom + " au " + Certificate.ValidUntil + "\nEmpreinte SHA-256 :\n" +
           FingerprintLines(Certificate.Sha256);
}

std::string ServerText(const std::string& Host, int Port) {
    return "du serveur " + Host + " (port " + IntToStr(Port) + ")";
}

}  // namespace

// Either separator counts, whatever the platform: "C:\dossier\a.txt" and "/home/a.txt" both give
// "a.txt", and a path ending in a separator gives an empty name.
std::string BareFileName(const std::string& Path) {
    const std::size_t separator = Path.find_last_of("\\/");
    return separator == std::string::npos ? Path : Path.substr(separator + 1);
}

TForm1::TForm1(vcl::TComponent* Owner) : vcl::TForm(Owner) {
    // LoadLayout runs first: it creates NMFTP1 with the layout's settings, and the lines that
    // follow override them with those of Settings, the port included.
    LoadLayout();
    NMFTP1->SetHost(Settings::kHost);
    NMFTP1->SetPort(Settings::kPort);
    NMFTP1->SetUserID(Settings::kUserID);
    NMFTP1->SetPassword(Settings::kPassword);
    NMFTP1->SetSecurity(Settings::kSecurity);
    NMFTP1->SetTlsOptions(Settings::kTls);
}

// The components go while the window is whole: the FTP client's last events still find their handlers.
TForm1::~TForm1() {
    Destroying();
    DestroyComponents();
}

void TForm1::Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) {
    vcl::TForm::Notification(AComponent, Operation);
    // Clears the field of a component being removed, so that the methods testing for null
    // (SetStatus, OfferWayOn, ShowUploading, ShowProgress, SetConnectionState) stop using it.
    if (Operation != vcl::opRemove) return;
    if (AComponent == Image1) Image1 = nullptr;
    if (AComponent == Label1) Label1 = nullptr;
    if (AComponent == connecter) connecter = nullptr;
    if (AComponent == StatusBar1) StatusBar1 = nullptr;
    if (AComponent == Selection) Selection = nullptr;
    if (AComponent == quitter) quitter = nullptr;
    if (AComponent == Memo1) Memo1 = nullptr;
    if (AComponent == NMFTP1) NMFTP1 = nullptr;
    if (AComponent == ChoisirFichier) ChoisirFichier = nullptr;
    if (AComponent == AnnulerEnvoi) AnnulerEnvoi = nullptr;
    if (AComponent == ProgressBar1) ProgressBar1 = nullptr;
    if (AComponent == Cadenas) Cadenas = nullptr;
    if (AComponent == EtatConnexion) EtatConnexion = nullptr;
}

void TForm1::SetStatus(const std::string& Text) {
    if (StatusBar1) StatusBar1->SetSimpleText(Text);
}

void TForm1::FormActivate(vcl::TObject*) {
    // Runs at each activation, and the caption takes the client's host at that moment, so a host
    // replaced in NMFTP1InvalidHost appears here at the next activation.
    SetCaption(std::string("Chargement des fichiers de la ") + kFolder + " sur le serveur " + NMFTP1->Host());
    SetStatus("En attente de commande...");
}

// Closing the window stops what the FTP client is doing, so that a transfer does not go on unseen; the
// client's destructor then closes the connection without "QUIT".
void TForm1::FormClose(vcl::TObject*) {
    if (!NMFTP1) return;
    NMFTP1->Abort();
    NMFTP1->Cancel();
}

void TForm1::connecterClick(vcl::TObject*) {
    // The button is disabled before connecting so that no second connection can start; only
    // OfferWayOn enables it again.
    connecter->SetEnabled(false);
    ClearListing();
    SetStatus("Connexion en cours...");
    // While FConnecting is set, NMFTP1Disconnect leaves the buttons alone: a failing Connect
    // offers the way on once, from the catch below, before the exception goes on to the caller.
    FConnecting = true;
    try {
        NMFTP1->Connect();
    } catch (...) {
        FConnecting = false;
        OfferWayOn();
        throw;
    }
    FConnecting = false;
}

void TForm1::OfferWayOn() {
    // Does nothing once any of the three components is gone. When connected, Selection is enabled
    // and connecter disabled; otherwise it is the reverse.
    if (!NMFTP1 || !Selection || !connecter) return;
    const bool connected = NMFTP1->Connected();
    Selection->SetEnabled(connected);
    connecter->SetEnabled(!connected);
}

void TForm1::ClearListing() {
    // The memo and FListing are emptied together, so that MayReplace and ReportCancelledUpload
    // only see the lines of the latest listing.
    Memo1->Lines().Clear();
    FListing.clear();
}

void TForm1::ShowConnectionState() {
    // When disconnected, the state is empty, which hides the padlock and the text. When connected,
    // DataEncrypted alone decides: the closed green sign with the client's TLS description as its
    // hint, or the open maroon one.
    if (!NMFTP1 || !NMFTP1->Connected())
        SetConnectionState({});
    else if (NMFTP1->DataEncrypted())
        SetConnectionState({"Connexion chiffrée", TLockSign::Closed, vcl::clGreen, NMFTP1->TlsDescription()});
    else
        SetConnectionState({"Connexion NON chiffrée", TLockSign::Open, vcl::clMaroon,
                            "Le mot de passe et les fichiers passent en clair sur le réseau"});
}

void TForm1::SetConnectionState(const TConnectionState& State) {
    // The state is stored before the repaint is asked for, because CadenasPaint draws from
    // FConnectionState and not from the argument. The padlock shows only with a non-empty text and
    // a sign other than None.
    FConnectionState = State;
    const bool shown = !State.Text.empty();
    if (Cadenas) {
        Cadenas->SetHint(State.Hint);
        Cadenas->SetVisible(shown && State.Sign != TLockSign::None);
        Cadenas->Invalidate();
    }
    if (EtatConnexion) {
        EtatConnexion->SetCaption(State.Text);
        EtatConnexion->SetFontColor(State.Color);
        EtatConnexion->SetHint(State.Hint);
        EtatConnexion->SetVisible(shown);
    }
}

void TForm1::CadenasPaint(vcl::TObject*) {
    DrawPadlock(Cadenas->Canvas(), FConnectionState.Sign, FConnectionState.Color);
}

void TForm1::NMFTP1Connect(vcl::TObject*) {
    SetStatus("Connecté avec le serveur " + NMFTP1->Host());
    ShowConnectionState();
    // Two relative folder changes, "memoire" then kFolder, lead to the working folder. The listing
    // is emptied just before List, so the lines it brings through NMFTP1ListItem are not added to
    // older ones.
    NMFTP1->ChangeDir("memoire");
    NMFTP1->ChangeDir(kFolder);
    Selection->SetEnabled(true);
    ClearListing();
    Label1->SetCaption("Liste des fichiers présents sur le serveur");
    NMFTP1->List();
}

void TForm1::NMFTP1ListItem(const std::string& Listing) {
    // Each line goes unchanged to the memo and to FListing, whose raw lines FindListedFile parses.
    Memo1->Lines().Add(Listing);
    FListing.push_back(Listing);
}

void TForm1::SelectionClick(vcl::TObject*) { SendFile(std::nullopt); }

void TForm1::SendFile(const std::optional<std::string>& Dropped) {
    // Selection stays disabled after this call, a cancelled dialog included, until a success of
    // the client enables it (NMFTP1Success) or OfferWayOn runs after an exception.
    Selection->SetEnabled(false);
    try {
        // "TYPE L 8"; its success enables the button again.
        NMFTP1->Mode(3);
        // A dropped path skips the dialog, and a cancelled dialog sends nothing.
        if (Dropped)
            SendChosenFile(*Dropped);
        else if (ChoisirFichier->Execute())
            SendChosenFile(ChoisirFichier->FileName());
    } catch (...) {
        OfferWayOn();
        throw;
    }
}

void TForm1::SendChosenFile(const std::string& Path) {
    // Only the bare name is checked and looked up in the listing, as it is the one that goes into
    // the command sent to the server.
    const std::string name = BareFileName(Path);
    // The name goes into a command line: a line break in it could smuggle a second command.
    if (!NMFtp::TNMFTP::IsCommandText(name)) {
        vcl::ShowMessage(
            "Le nom de ce fichier contient un retour chariot, un saut de ligne ou un octet nul : "
            "il ne peut pas être envoyé. Renommez-le, puis choisissez-le de nouveau.");
        Selection->SetEnabled(true);
        return;
    }
    // A refused replacement leaves the window ready for another choice, with the waiting status
    // back.
    if (!MayReplace(name)) {
        Selection->SetEnabled(true);
        SetStatus("En attente de commande...");
        return;
    }
    Selection->SetEnabled(false);
    // Reset before each upload, so that the cancellation of an earlier upload is not taken for one
    // of this upload.
    FCancelRequested = false;
    ShowUploading(true);
    try {
        NMFTP1->Upload(Path, name);
    } catch (const Psock::EAbortError&) {
        // Both are read before ShowUploading(false). The flag tells a cancel from
        // AnnulerEnvoiClick apart from any other abort, which is rethrown, and the total is the
        // client's byte count for this upload.
        const bool cancelled = FCancelRequested;
        const std::int64_t total = NMFTP1 ? NMFTP1->BytesTotal() : 0;
        ShowUploading(false);
        if (!cancelled) throw;
        ReportCancelledUpload(name, total);
        return;
    } catch (...) {
        ShowUploading(false);
        throw;
    }
    // The success event may already have hidden the upload controls; hiding them again leaves the
    // same state.
    ShowUploading(false);
}

bool TForm1::MayReplace(const std::string& Name) {
    // Looks only in FListing, the last listing received; with no file of that name no question is
    // asked. The dialog defaults to No, so Enter does not replace, e.g. "Le fichier « a.txt »
    // existe déjà sur le serveur (30 000 000 octets, 5 déc. 10:00). Le remplacer ?".
    const std::optional<TListedFile> listed = FindListedFile(FListing, Name);
    if (!listed) return true;
    return vcl::MessageDlg("Le fichier « " + Name + " » existe déjà sur le serveur (" +
                               FrenchText::Grouped(listed->Size) + " octets, " + listed->Date +
                               "). Le remplacer ?",
                           vcl::mtConfirmation, {vcl::mbYes, vcl::mbNo}, vcl::mbNo) == vcl::mrYes;
}

void TForm1::ShowUploading(bool Uploading) {
    // FUploading is read by the drop, cancel, progress and disconnect handlers. The cancel button
    // is enabled again each time, because AnnulerEnvoiClick disables it. The progress bar is only
    // hidden here; ShowProgress shows it.
    FUploading = Uploading;
    if (AnnulerEnvoi) {
        AnnulerEnvoi->SetEnabled(true);
        AnnulerEnvoi->SetVisible(Uploading);
    }
    if (Selection) Selection->SetVisible(!Uploading);
    if (ProgressBar1 && !Uploading) ProgressBar1->SetVisible(false);
}

// The data connection is closed: the server answers the cut store ("426" or "226"), and that answer must
// be read before the next command, or it would be taken for that command's.
void TForm1::ReportCancelledUpload(const std::string& Name, std::int64_t Total) {
    NMFTP1->Flush();
    ClearListing();
    NMFTP1->List();
    // FListing is looked up as List left it. With 1048576 bytes kept of a 30000000-byte upload,
    // the status reads "Envoi annulé : 1 048 576 octets sur 30 000 000 restent sur le serveur".
    const std::optional<TListedFile> left = FindListedFile(FListing, Name);
    SetStatus(left ? "Envoi annulé : " + FrenchText::Grouped(left->Size) + " octets sur " +
                         FrenchText::Grouped(Total) + " restent sur le serveur"
                   : "Envoi annulé : rien de « " + Name + " » ne reste sur le serveur");
}

void TForm1::AnnulerEnvoiClick(vcl::TObject*) {
    // Ignored outside an upload and once a cancel has been asked, so that Escape pressed twice
    // sends one abort. SendChosenFile treats an EAbortError from Upload as a cancellation only
    // while FCancelRequested is set.
    if (!FUploading || FCancelRequested) return;
    FCancelRequested = true;
    AnnulerEnvoi->SetEnabled(false);
    SetStatus("Annulation de l'envoi...");
    NMFTP1->Abort();
    NMFTP1->Cancel();
}

// A file dropped on the window goes the road of a chosen one; what cannot go is refused with the reason.
void TForm1::FormDropFiles(vcl::TObject*, const std::vector<std::string>& Files) {
    // The checks go from the most telling reason down: an upload under way, then no connection or
    // a disabled Selection, then the number of files, then an empty path, then a folder.
    if (FUploading) {
        vcl::ShowMessage(
            "Un envoi est déjà en cours : attendez qu'il se termine avant de déposer un autre fichier.");
        return;
    }
    if (!NMFTP1->Connected() || !Selection->Enabled()) {
        vcl::ShowMessage(
            "Connectez-vous d'abord au serveur (« Connexion au serveur »), puis déposez le fichier.");
        return;
    }
    if (Files.size() != 1) {
        vcl::ShowMessage("Déposez un seul fichier à la fois : les fichiers s'envoient un par un.");
        return;
    }
    const std::string& path = Files.front();
    if (path.empty()) {
        vcl::ShowMessage("Seul un fichier de cet ordinateur peut être envoyé.");
        return;
    }
    std::error_code error;
    // The error_code form does not throw: a path that cannot be checked is not taken for a folder
    // and goes on to SendFile.
    if (std::filesystem::is_directory(path, error)) {
        vcl::ShowMessage("« " + BareFileName(path) +
                         " » est un dossier : seuls des fichiers peuvent être envoyés, un par un.");
        return;
    }
    SendFile(path);
}

void TForm1::NMFTP1Success(TCmdType Trans_Type) {
    // The status text comes first. For an upload, the upload controls are then hidden and a new
    // List is asked, so that the memo and FListing show the file sent. Selection is enabled after
    // any success.
    if (const char* text = TextsOf(Trans_Type).success) SetStatus(text);
    if (Trans_Type == NMFtp::cmdUpload) {
        ShowUploading(false);
        ClearListing();
        NMFTP1->List();
    }
    Selection->SetEnabled(true);
}

void TForm1::NMFTP1UnSupportedFunction(TCmdType Trans_Type) {
    if (const char* text = TextsOf(Trans_Type).unsupported) vcl::ShowMessage(text);
}

void TForm1::NMFTP1TransactionStart(vcl::TObject*) {
    SetStatus("Début de transmission");
    // The upload's data begins to move, its total known: the progress bar counts from here.
    if (!FUploading) return;
    FProgress.Start(NMFTP1->BytesTotal(), TUploadProgress::Clock::now());
    ShowProgress();
}

void TForm1::ShowProgress() {
    if (!ProgressBar1) return;
    ProgressBar1->SetPosition(FProgress.Percent());
    ProgressBar1->SetText(FProgress.Text());
    ProgressBar1->SetVisible(true);
}

void TForm1::NMFTP1TransactionStop(vcl::TObject*) { SetStatus("Chargement terminé"); }

void TForm1::NMFTP1PacketSent(vcl::TObject*) {
    // The status counts the bytes for any packet sent, but FProgress and the progress bar move
    // only during an upload.
    const std::int64_t sent = NMFTP1->GetBytesSent();
    SetStatus("Il y a " + IntToStr(sent) + " octets envoyés sur " + IntToStr(NMFTP1->BytesTotal()));
    if (!FUploading) return;
    FProgress.Sent(sent, TUploadProgress::Clock::now());
    ShowProgress();
}

void TForm1::NMFTP1PacketRecvd(vcl::TObject*) {
    SetStatus(IntToStr(NMFTP1->GetBytesRcvd()) + " bytes of " + IntToStr(NMFTP1->BytesTotal()) + " received");
}

void TForm1::NMFTP1HostResolved(vcl::TComponent*) { SetStatus("Serveur trouvé"); }

void TForm1::NMFTP1InvalidHost(bool& Handled) {
    std::string host;
    // Cancelling the question leaves Handled as it came and the host unchanged; an answer replaces
    // the host and sets Handled.
    if (!vcl::InputQuery("Hôte invalide", "Please Choose another host", host)) return;
    NMFTP1->SetHost(host);
    Handled = true;
}

void TForm1::NMFTP1ConnectionFailed(vcl::TObject*) { vcl::ShowMessage("Echec de la connexion"); }

void TForm1::NMFTP1Error(vcl::TComponent*, std::uint16_t Errno, const std::string& Errmsg) {
    vcl::ShowMessage("Error " + IntToStr(Errno) + ": " + Errmsg);
}

void TForm1::NMFTP1Disconnect(vcl::TObject*) {
    SetStatus("Serveur Déconnecté");
    ShowConnectionState();
    // A connection that the server ended: connecting again is the way on. A failing connection or upload
    // offers it once its exception has passed.
    if (!FConnecting && !FUploading) OfferWayOn();
}

void TForm1::NMFTP1Status(vcl::TComponent*, const std::string& Status) { SetStatus(Status); }

// A certificate that no trusted authority vouches for: the user decides, once per server. The one that the
// user accepted is taken again without a question; another one for the same server is announced loudly,
// since it may be someone else answering in the server's place to read the password and the files.
void TForm1::NMFTP1UnknownCertificate(const NMFtp::TCertificateInfo& Certificate, const std::string& Problem,
                                      bool& Accept) {
    // Host and port are taken from the client, so the key matches the one that Remember writes
    // below.
    const std::string host = NMFTP1->Host();
    const int port = NMFTP1->Port();
    const std::optional<NMFtp::TCertificateInfo> known = TTrustedCertificates::Find(host, port);
    // Only the fingerprints are compared: a matching fingerprint is accepted silently, whatever
    // the other fields say.
    if (known && known->Sha256 == Certificate.Sha256) {
        Accept = true;
        return;
    }
    vcl::TModalResult answer;
    // With no remembered certificate the user gets a confirmation; with a different one, a warning
    // showing both fingerprints. Both dialogs default to No, which leaves Accept as it came.
    if (!known) {
        answer = vcl::MessageDlg(
            "Le certificat " + ServerText(host, port) + " n'est garanti par aucune autorité de confiance (" +
                Problem + ").\n\n" + CertificateText(Certificate) +
                "\n\nComparez cette empreinte avec celle que l'administrateur du serveur "
                "vous a donnée.\nFaire confiance à ce certificat ? Il sera ensuite accepté "
                "sans question pour ce serveur.",
            vcl::mtConfirmation, {vcl::mbYes, vcl::mbNo}, vcl::mbNo);
    } else {
        answer = vcl::MessageDlg(
            "ATTENTION : le certificat " + ServerText(host, port) +
                " a changé depuis que vous lui avez fait confiance.\n\nCertificat accepté jusqu'ici (valable "
                "jusqu'au " +
                known->ValidUntil + ") :\nEmpreinte SHA-256 :\n" + FingerprintLines(known->Sha256) +
                "\n\nNouveau certificat :\n" + CertificateText(Certificate) +
                "\n\nCe peut être un renouvellement normal, ou un autre ordinateur qui se fait passer pour "
                "le serveur afin de lire votre mot de passe et vos fichiers. N'acceptez que si "
                "l'administrateur du serveur vous a confirmé ce changement.\nFaire confiance au nouveau "
                "certificat ?",
            vcl::mtWarning, {vcl::mbYes, vcl::mbNo}, vcl::mbNo);
    }
    if (answer != vcl::mrYes) return;
    Accept = true;
    // Remember replaces the earlier certificate for the server. A failed write still accepts this
    // connection, and the next connection asks again.
    if (!TTrustedCertificates::Remember(host, port, Certificate))
        vcl::ShowMessage(
            "Le certificat est accepté pour cette connexion, mais il n'a pas pu être enregistré dans " +
            TTrustedCertificates::SettingsFile() + " : la question reviendra à la prochaine connexion.");
}

void TForm1::quitterClick(vcl::TObject*) { Close(); }
