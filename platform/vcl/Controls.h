// The controls that a form holds: push button, label, memo, image and status bar. Each one is a
// component owned by its form and shown inside the form's window.
#pragma once

#include <string>

#include "platform/vcl/Classes.h"
#include "platform/vcl/Graphics.h"

class QObject;
class QWidget;

namespace vcl {

class TControl : public TComponent {
  public:
    ~TControl() override;

    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
    int Left() const;
    int Top() const;
    int Width() const;
    int Height() const;
    bool Enabled() const;
    void SetEnabled(bool Value);
    bool Visible() const;
    void SetVisible(bool Value);
    const std::string& Hint() const { return FHint; }
    void SetHint(const std::string& Value);
    // The hint shows as a tool tip only while ShowHint is set.
    void SetShowHint(bool Value);
    void SetFont(const TFont& Value);
    // Position in the form's keyboard focus order; -1 when the control takes no part in it.
    int TabOrder() const { return FTabOrder; }
    void SetTabOrder(int Value) { FTabOrder = Value; }

    // The control's window, a child of its form's window.
    QWidget* Handle() const { return FWidget; }

  protected:
    // The owner must be a form: the control's window becomes a child of the form's window.
    explicit TControl(TComponent* AOwner);
    QWidget* ParentWindow() const;
    void Attach(QWidget* widget);

  private:
    void ApplyHint();

    QWidget* FWidget = nullptr;
    std::string FHint;
    bool FShowHint = false;
    int FTabOrder = -1;
};

class TButton : public TControl {
  public:
    explicit TButton(TComponent* AOwner);
    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& Value);
    // A cancel button: the Escape key in its form presses it while it is shown and enabled.
    bool Cancel() const { return FCancel; }
    void SetCancel(bool Value);
    TNotifyEvent OnClick;

  private:
    std::string FCaption;
    bool FCancel = false;
    QObject* FEscape = nullptr;  // the form's Escape shortcut, while Cancel is set
};

class TLabel : public TControl {
  public:
    explicit TLabel(TComponent* AOwner);
    const std::string& Caption() const { return FCaption; }
    // The label takes the size of its text.
    void SetCaption(const std::string& Value);

  private:
    std::string FCaption;
};

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TMemo;

// The lines of a memo. Texts are bytes: shown as UTF-8 when they are valid UTF-8, else as Windows-1252.
class TMemoLines {
  public:
    explicit TMemoLines(TMemo& memo) : FMemo(memo) {}
    void Add(const std::string& S);
    void Clear();
    int Count() const;
    // The line as shown, in UTF-8.
    std::string Strings(int Index) const;

  private:
    TMemo& FMemo;
};

class TMemo : public TControl {
  public:
    explicit TMemo(TComponent* AOwner);
    void SetReadOnly(bool Value);
    void SetScrollBars(TScrollStyle Value);
    TMemoLines& Lines() { return FLines; }

  private:
    TMemoLines FLines;
};

class TImage : public TControl {
  public:
    explicit TImage(TComponent* AOwner);
    // Loads the picture from a resource built into the program; Exception when there is none.
    void LoadPicture(const std::string& ResourceName);
    void SetStretch(bool Value);
};

// A sign drawn before the text of a status bar's side panel.
enum TStatusGlyph { sgNone, sgLock, sgOpenLock };

class TStatusBar : public TControl {
  public:
    explicit TStatusBar(TComponent* AOwner);
    const std::string& SimpleText() const { return FSimpleText; }
    void SetSimpleText(const std::string& Value);

    // The side panel, at the bar's right end: a text that lasts while the simple text changes with every
    // step (the state of a connection, say), with a sign before it, its colour and its tool tip. An empty
    // text shows nothing there.
    void SetSidePanel(const std::string& Text, TStatusGlyph Glyph, TColor Color, const std::string& Hint);
    const std::string& SideText() const { return FSideText; }
    TStatusGlyph SideGlyph() const { return FSideGlyph; }
    TColor SideColor() const { return FSideColor; }
    const std::string& SideHint() const { return FSideHint; }

    // A progress bar between the simple text and the side panel: Percent (0 to 100) filled, with Text
    // written on it. Shown from the first SetProgress until HideProgress. Like the simple text, it is
    // drawn at most once per frame however often it changes.
    void SetProgress(int Percent, const std::string& Text);
    void HideProgress();
    bool ProgressShown() const { return FProgressShown; }
    int ProgressPercent() const { return FProgressPercent; }
    const std::string& ProgressText() const { return FProgressText; }

  private:
    QWidget* FText = nullptr;      // the simple text's field
    QWidget* FProgress = nullptr;  // the progress bar
    QWidget* FSide = nullptr;      // the side panel
    bool FProgressShown = false;
    int FProgressPercent = 0;
    std::string FProgressText;
    std::string FSimpleText;
    std::string FSideText;
    TStatusGlyph FSideGlyph = sgNone;
    TColor FSideColor = clWindowText;
    std::string FSideHint;
};

}  // namespace vcl
