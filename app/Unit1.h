// The upload tool's one window: connect to the fixed server and folder, list its files, send a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/Padlock.h"
#include "app/UploadProgress.h"
#include "net/ftp/NMFtp.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"

class TForm1 : public vcl::TForm {
  public:
    explicit TForm1(vcl::TComponent* Owner);
    ~TForm1() override;

    // The components, in creation order; a field is null once its component is gone.
    vcl::TImage* Image1 = nullptr;
    vcl::TLabel* Label1 = nullptr;
    vcl::TButton* connecter = nullptr;
    vcl::TStatusBar* StatusBar1 = nullptr;
    vcl::TButton* Selection = nullptr;
    vcl::TButton* quitter = nullptr;
    vcl::TMemo* Memo1 = nullptr;
    NMFtp::TNMFTP* NMFTP1 = nullptr;
    vcl::TOpenDialog* ChoisirFichier = nullptr;
    // Shown in the place of Selection while an upload runs; Escape presses it.
    vcl::TButton* AnnulerEnvoi = nullptr;
    // In the status bar, right of its text: the upload's progress (shown while an upload runs), then the
    // connection's state, a padlock and a text (shown while connected).
    vcl::TProgressBar* ProgressBar1 = nullptr;
    vcl::TPaintBox* Cadenas = nullptr;
    vcl::TLabel* EtatConnexion = nullptr;

    // The connection's state as the status bar shows it: an empty text while disconnected.
    struct TConnectionState {
        std::string Text;
        TLockSign Sign = TLockSign::None;
        vcl::TColor Color = vcl::clWindowText;
        std::string Hint;  // the tool tip
    };
    const TConnectionState& ConnectionState() const { return FConnectionState; }
    // Shows the state: the padlock and the text in the state's colour, its hint as their tool tip; an
    // empty text hides both.
    void SetConnectionState(const TConnectionState& State);

    // Handlers, wired by the stored layout.
    void FormActivate(vcl::TObject* Sender);
    void FormClose(vcl::TObject* Sender);
    void connecterClick(vcl::TObject* Sender);
    void SelectionClick(vcl::TObject* Sender);
    void quitterClick(vcl::TObject* Sender);
    void AnnulerEnvoiClick(vcl::TObject* Sender);
    void FormDropFiles(vcl::TObject* Sender, const std::vector<std::string>& Files);
    void NMFTP1Connect(vcl::TObject* Sender);
    void NMFTP1ListItem(const std::string& Listing);
    void NMFTP1Success(NMFtp::TCmdType Trans_Type);
    void NMFTP1UnSupportedFunction(NMFtp::TCmdType Trans_Type);
    void NMFTP1TransactionStart(vcl::TObject* Sender);
    void NMFTP1TransactionStop(vcl::TObject* Sender);
    void NMFTP1PacketSent(vcl::TObject* Sender);
    void NMFTP1PacketRecvd(vcl::TObject* Sender);
    void NMFTP1HostResolved(vcl::TComponent* Sender);
    void NMFTP1InvalidHost(bool& Handled);
    void NMFTP1ConnectionFailed(vcl::TObject* Sender);
    void NMFTP1Error(vcl::TComponent* Sender, std::uint16_t Errno, const std::string& Errmsg);
    void NMFTP1Disconnect(vcl::TObject* Sender);
    void NMFTP1Status(vcl::TComponent* Sender, const std::string& Status);
    void NMFTP1UnknownCertificate(const NMFtp::TCertificateInfo& Certificate, const std::string& Problem,
                                  bool& Accept);
    void CadenasPaint(vcl::TObject* Sender);

  protected:
    void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;

  private:
    // Builds the components from the stored layout and wires their events (Unit1Layout.cpp).
    void LoadLayout();
    void SetStatus(const std::string& Text);
    // The connection's state at the status bar's right end: encrypted, in clear, or nothing.
    void ShowConnectionState();
    // After a failure: the way on that is left. On a live connection another file may be chosen; once
    // disconnected, the user may connect again.
    void OfferWayOn();
    // Empties the listing, in the memo and as kept for the overwrite question.
    void ClearListing();

    // The road of an upload after the click or the drop: "TYPE L 8", then the file (Dropped, or chosen in
    // the dialog when there is none).
    void SendFile(const std::optional<std::string>& Dropped);
    void SendChosenFile(const std::string& Path);
    // True when nothing of that name is in the listing, or the user agrees to replace it.
    bool MayReplace(const std::string& Name);
    // While an upload runs: the cancel button in the place of Selection, and the progress bar.
    void ShowUploading(bool Uploading);
    // The upload's progress on the progress bar, which shows.
    void ShowProgress();
    // After a cancelled upload: the server's answer, the listing again, and what remains on the server.
    void ReportCancelledUpload(const std::string& Name, std::int64_t Total);

    // The listing's lines as the server sent them (the memo shows them decoded).
    std::vector<std::string> FListing;
    bool FConnecting = false;
    bool FUploading = false;
    bool FCancelRequested = false;
    TUploadProgress FProgress;
    TConnectionState FConnectionState;
};

extern TForm1* Form1;

// The bare file name: the text after the last "\" or "/" (the whole path when it holds neither).
std::string BareFileName(const std::string& Path);
