// Drives the real window in a test: makes Form1, clicks its buttons, and answers its modal dialogs
// (message boxes, questions, the input box, the file dialog) as a user would, recording what each one
// showed.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Unit1.h"

namespace windowtest {

// What the user does when a file dialog or an input box opens.
struct FileAnswer {
    std::string path;                     // empty: Cancel
    std::function<void()> afterChoosing;  // runs once the dialog has accepted the file
};
struct InputAnswer {
    bool ok = false;
    std::string text;
};
// A question box ("Oui" / "Non") as it opened.
struct Question {
    std::string title;
    std::string text;
    bool warning = false;       // the warning icon
    std::string defaultButton;  // the caption that Enter presses
};

class DialogAnswerer {
  public:
    DialogAnswerer() {
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { AnswerOpenDialog(); });
        FTimer.start();
    }

    std::deque<FileAnswer> files;
    std::deque<InputAnswer> inputs;
    // The answers to question boxes, in order: true for "Oui"; none left: "Non".
    std::deque<bool> answers;
    // Every dialog that opened, in order: "box: <text>", "question: <text>", "input: <caption> / <prompt>",
    // "file".
    std::vector<std::string> shown;
    std::vector<Question> questions;
    // The status text at the moment each dialog opened.
    std::vector<std::string> statusWhenShown;
    // What each dialog showed in words, in the order of `shown`: its title, and the texts and tool tips of
    // its visible labels, buttons, combo boxes (every item), column headers and fields.
    std::vector<std::vector<std::string>> texts;

  private:
    // Answers the open dialog; a dialog that is still open at the next tick (Qt's file dialog may not
    // take a selection at once) gets the same answer again.
    void AnswerOpenDialog() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        if (modal != FAnswered) {
            FAnswered = modal;
            Record(modal);
        }
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (box->button(QMessageBox::Yes))
                box->button(FAnswer ? QMessageBox::Yes : QMessageBox::No)->click();
            else
                box->button(QMessageBox::Ok)->click();
        } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
            if (FInput.ok) {
                input->setTextValue(QString::fromStdString(FInput.text));
                input->accept();
            } else {
                input->reject();
            }
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            if (FFile.path.empty()) {
                dialog->reject();
            } else {
                // The folder first, then the name in it: the dialog resolves a typed name in its folder.
                const QFileInfo chosen(QFile::decodeName(FFile.path.c_str()));
                // The name is typed into the dialog's name field (selectFile leaves a focused field alone).
                dialog->setDirectory(chosen.absolutePath());
                if (auto* nameField = dialog->findChild<QLineEdit*>("fileNameEdit"))
                    nameField->setText(chosen.fileName());
                else
                    dialog->selectFile(chosen.fileName());
                static_cast<QDialog*>(dialog)->accept();  // QFileDialog hides its accept()
                if (!dialog->isVisible() && FFile.afterChoosing) FFile.afterChoosing();
            }
        } else {
            modal->close();
        }
    }

    static std::vector<std::string> VisibleTexts(QWidget* dialog) {
        std::vector<std::string> found;
        auto add = [&](const QString& text) {
            if (!text.isEmpty()) found.push_back(text.toStdString());
        };
        add(dialog->windowTitle());
        for (QWidget* widget : dialog->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(dialog)) continue;
            add(widget->toolTip());
            if (auto* label = qobject_cast<QLabel*>(widget)) add(label->text());
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(button->text());
            if (auto* field = qobject_cast<QLineEdit*>(widget)) add(field->placeholderText());
            if (auto* combo = qobject_cast<QComboBox*>(widget))
                for (int i = 0; i < combo->count(); ++i) add(combo->itemText(i));
            if (auto* header = qobject_cast<QHeaderView*>(widget); header && header->model())
                for (int i = 0; i < header->count(); ++i)
                    add(header->model()->headerData(i, header->orientation()).toString());
        }
        return found;
    }

    void Record(QWidget* modal) {
        texts.push_back(VisibleTexts(modal));
        statusWhenShown.push_back(Form1 && Form1->StatusBar1 ? Form1->StatusBar1->SimpleText() : "");
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->button(QMessageBox::Yes)) {
            shown.push_back("question: " + box->text().toStdString());
            questions.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                                 box->icon() == QMessageBox::Warning,
                                 box->defaultButton() ? box->defaultButton()->text().toStdString() : ""});
            FAnswer = !answers.empty() && answers.front();
            if (!answers.empty()) answers.pop_front();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            shown.push_back("box: " + box->text().toStdString());
        } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
            shown.push_back("input: " + input->windowTitle().toStdString() + " / " +
                            input->labelText().toStdString());
            FInput = inputs.empty() ? InputAnswer{} : inputs.front();
            if (!inputs.empty()) inputs.pop_front();
        } else if (qobject_cast<QFileDialog*>(modal)) {
            shown.push_back("file");
            FFile = files.empty() ? FileAnswer{} : files.front();
            if (!files.empty()) files.pop_front();
        } else {
            shown.push_back("unknown dialog");
        }
    }

    InputAnswer FInput;
    FileAnswer FFile;
    bool FAnswer = false;
    QTimer FTimer;
    QPointer<QWidget> FAnswered;
};

// The user's settings (the trusted certificates) in a folder of the test's own, emptied at the end:
// XDG_CONFIG_HOME points there while it lives, so that no test reads or writes the real user's settings.
class TemporarySettings {
  public:
    TemporarySettings() {
        static int count = 0;
        FDir = std::filesystem::temp_directory_path() /
               ("envoi-window-config-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        std::filesystem::remove_all(FDir);
        std::filesystem::create_directories(FDir);
        if (const char* old = ::getenv("XDG_CONFIG_HOME")) FOld = old;
        ::setenv("XDG_CONFIG_HOME", FDir.c_str(), 1);
    }
    ~TemporarySettings() {
        if (FOld)
            ::setenv("XDG_CONFIG_HOME", FOld->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(FDir, ignored);
    }
    TemporarySettings(const TemporarySettings&) = delete;
    TemporarySettings& operator=(const TemporarySettings&) = delete;
    const std::filesystem::path& Dir() const { return FDir; }

  private:
    std::filesystem::path FDir;
    std::optional<std::string> FOld;
};

inline void Click(vcl::TButton* button) { QTest::mouseClick(button->Handle(), Qt::LeftButton); }

inline std::vector<std::string> MemoLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < Form1->Memo1->Lines().Count(); ++i) lines.push_back(Form1->Memo1->Lines().Strings(i));
    return lines;
}

// The memo's text field; the width that its lines have to fit in to show whole without scrolling (the
// viewport less the document's margins); and the width of a line in the memo's font.
inline QPlainTextEdit* MemoEdit() { return qobject_cast<QPlainTextEdit*>(Form1->Memo1->Handle()); }
inline double MemoRoom() {
    return MemoEdit()->viewport()->width() - 2 * MemoEdit()->document()->documentMargin();
}
inline double MemoLineWidth(const std::string& line) {
    return QFontMetricsF(MemoEdit()->font()).horizontalAdvance(QString::fromStdString(line));
}

// Lets the window process what is pending (activation after a dialog, repaints), for at most ms.
inline void Settle(int ms = 100) { QTest::qWait(ms); }

}  // namespace windowtest
