// The modal dialogs that the window uses: the file-open dialog, the message boxes and the input box.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/vcl/Classes.h"

namespace vcl {

class TOpenDialog : public TComponent {
  public:
    explicit TOpenDialog(TComponent* AOwner);
    // Entries "Description|mask;mask|Description|mask..."; "*.*" stands for every file.
    void SetFilter(const std::string& Value) { FFilter = Value; }
    const std::string& Filter() const { return FFilter; }
    // Added to a typed name that has no extension; a mask such as "*.*" adds nothing.
    void SetDefaultExt(const std::string& Value) { FDefaultExt = Value; }
    // Shows the dialog; true when the user chose a file.
    bool Execute();
    // The chosen file's full path, as the file system's bytes.
    const std::string& FileName() const { return FFileName; }

  private:
    std::string FFilter;
    std::string FDefaultExt;
    std::string FFileName;
};

// A message box with the text and an OK button.
void ShowMessage(const std::string& Msg);
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel };
// What a modal dialog answers: the button that closed it.
using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;

// A message box with the type's icon and title ("Avertissement", "Erreur", "Information",
// "Confirmation") and the buttons, captioned in French ("Oui", "Non", "OK", "Annuler"). DefaultButton is
// the one that Enter presses; closing the box (Escape) answers as "Non" or "Annuler" would. Returns the
// modal result of the button pressed.
TModalResult MessageDlg(const std::string& Msg, TMsgDlgType DlgType,
                        std::initializer_list<TMsgDlgBtn> Buttons, TMsgDlgBtn DefaultButton);
// A box with a caption, a prompt and an edit field holding Value; true and the edited text in Value when
// the user pressed OK.
bool InputQuery(const std::string& ACaption, const std::string& APrompt, std::string& Value);

}  // namespace vcl
