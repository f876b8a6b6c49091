/*
 * Runs the program's modal dialogs on Qt: the file-open dialog, plain and typed message boxes, and
 * the input box. Each dialog is parented to the main form's window while that form is shown, and
 * runs through detail::RunModal, which then makes the main form the active window again. Texts
 * cross between std::string and QString through detail::ToQString and FromQString, and file names
 * through QFile's encodeName and decodeName.
 */
#include "platform/vcl/Dialogs.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include "platform/vcl/Forms.h"
#include "platform/vcl/WidgetsSupport.h"

namespace vcl {
namespace {

// A missing or hidden main form gives a null parent, so no dialog is placed under a window that is
// not on screen.
QWidget* MainWindow() {
    TForm* form = Application->MainForm();
    return form && form->Visible() ? form->Handle() : nullptr;
}

QString ProgramTitle() { return QStringLiteral("envoi-ftp"); }

// "Tous les fichiers (*.*)|*.*" to Qt's filters. The description shows as it is (the masks in
// parentheses after it are hidden); "*.*" means every file, also those without a dot.
QStringList QtFilters(const std::string& filter) {
    QStringList parts = detail::ToQString(filter).split('|');
    QStringList filters;
    // Parts are taken in description/mask pairs: "Tous les fichiers (*.*)|*.*" splits into two
    // parts and gives "Tous les fichiers (*.*) (*)". A last description with no masks after it
    // fails the i + 1 test and is dropped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList masks = parts[i + 1].split(';', Qt::SkipEmptyParts);
        for (QString& mask : masks) {
            mask = mask.trimmed();
            if (mask == "*.*") mask = "*";
        }
        filters << parts[i] + " (" + masks.join(' ') + ")";
    }
    return filters;
}

}  // namespace

namespace detail {
// Error boxes get the critical icon and plain messages none; both carry the program's title.
void ShowMessageBox(const std::string& text, bool isError) {
    // A server's reply line keeps its line end; the box shows the line without it.
    QString shown = ToQString(text);
    while (shown.endsWith('\n') || shown.endsWith('\r')) shown.chop(1);
    QMessageBox box(isError ? QMessageBox::Critical : QMessageBox::NoIcon, ProgramTitle(), shown,
                    QMessageBox::Ok, MainWindow());
    RunModal(box);
}
}  // namespace detail

TOpenDialog::TOpenDialog(TComponent* AOwner) : TComponent(AOwner) {}

bool TOpenDialog::Execute() {
    QFileDialog dialog(MainWindow());
    // Qt's own dialog: the same on every desktop, and one that a test can answer.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList filters = QtFilters(FFilter);
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    if (!FDefaultExt.empty() && FDefaultExt.find_first_of("*?") == std::string::npos)
        dialog.setDefaultSuffix(detail::ToQString(FDefaultExt));
    // Selecting the previous choice makes a repeated Execute start at the file chosen last time.
    if (!FFileName.empty()) dialog.selectFile(QFile::decodeName(FFileName.c_str()));
    // A cancelled or empty choice returns before FFileName is assigned, so the earlier name stays.
    if (detail::RunModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    FFileName = QFile::encodeName(dialog.selectedFiles().first()).toStdString();
    return true;
}

void ShowMessage(const std::string& Msg) { detail::ShowMessageBox(Msg, false); }

TModalResult MessageDlg(const std::string& Msg, TMsgDlgType DlgType,
                        std::initializer_list<TMsgDlgBtn> Buttons, TMsgDlgBtn DefaultButton) {
    struct Kind {
        QMessageBox::Icon icon;
        const char* title;
    };
    static constexpr Kind kKinds[] = {{QMessageBox::Warning, "Avertissement"},
                                      {QMessageBox::Critical, "Erreur"},
                                      {QMessageBox::Information, "Information"},
                                      {QMessageBox::Question, "Confirmation"}};
    struct Button {
        QMessageBox::StandardButton standard;
        const char* caption;
        TModalResult result;
    };
    static constexpr Button kButtons[] = {{QMessageBox::Yes, "Oui", mrYes},
                                          {QMessageBox::No, "Non", mrNo},
                                          {QMessageBox::Ok, "OK", mrOk},
                                          {QMessageBox::Cancel, "Annuler", mrCancel}};
    // DlgType and each TMsgDlgBtn index these tables directly, so each enum's order must match its
    // table's order.
    const Kind& kind = kKinds[DlgType];
    QMessageBox box(kind.icon, QString::fromUtf8(kind.title), detail::ToQString(Msg), QMessageBox::NoButton,
                    MainWindow());
    // Standard buttons with French captions: Qt then knows which one Escape presses.
    for (TMsgDlgBtn b : Buttons)
        box.addButton(kButtons[b].standard)->setText(QString::fromUtf8(kButtons[b].caption));
    // A DefaultButton that is not among Buttons has no button in the box, so the null check leaves
    // the choice of default to Qt.
    if (QAbstractButton* preferred = box.button(kButtons[DefaultButton].standard))
        box.setDefaultButton(static_cast<QPushButton*>(preferred));
    const int pressed = detail::RunModal(box);
    // The pressed standard button is mapped back to a result: the "Non" button gives
    // QMessageBox::No and returns mrNo (7). A value that matches no table entry returns mrNone.
    for (const Button& b : kButtons)
        if (pressed == b.standard) return b.result;
    return mrNone;
}

bool InputQuery(const std::string& ACaption, const std::string& APrompt, std::string& Value) {
    QInputDialog dialog(MainWindow());
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle(detail::ToQString(ACaption));
    dialog.setLabelText(detail::ToQString(APrompt));
    dialog.setTextValue(detail::ToQString(Value));
    // Cancelling leaves Value exactly as the caller passed it.
    if (detail::RunModal(dialog) != QDialog::Accepted) return false;
    Value = detail::FromQString(dialog.textValue());
    return true;
}

}  // namespace vcl
