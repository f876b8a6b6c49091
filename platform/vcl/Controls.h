// The controls that a form holds: push button, label, memo, image, paint box, progress bar and status
// bar. Each one is a component owned by its form and shown inside the form's window (or inside its status
// bar, see TStatusBar::InsertControl).
#pragma once

#include <string>
#include <vector>

#include "platform/vcl/Classes.h"
#include "platform/vcl/Graphics.h"

class QObject;
class QPainter;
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
    // The colour of the control's text, its font otherwise unchanged.
    void SetFontColor(TColor Value);
    // Position in the form's keyboard focus order; -1 when the control takes no part in it.
    int TabOrder() const { return FTabOrder; }
    void SetTabOrder(int Value) { FTabOrder = Value; }

    // The control's window, a child of its form's window (or of its status bar's).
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

enum TPenStyle { psSolid, psClear };
enum TBrushStyle { bsSolid, bsClear };

struct TPen {
    TColor Color = clBlack;
    double Width = 1;  // in logical pixels; fractions allowed
    TPenStyle Style = psSolid;
};

struct TBrush {
    TColor Color = clWhite;
    TBrushStyle Style = bsSolid;
};

// A figure of lines and arcs, drawn at once by TCanvas::StrokePath (its joins drawn as one line's).
class TPath {
  public:
    // Starts a new part of the figure at the point.
    TPath& MoveTo(double X, double Y);
    // A line from the current point to this one.
    TPath& LineTo(double X, double Y);
    // An arc of the ellipse inside the rectangle, from StartAngle over SweepAngle (degrees, counter-
    // clockwise from three o'clock; a negative sweep turns clockwise), joined to the current point by a
    // line; the current point becomes the arc's end.
    TPath& ArcTo(double Left, double Top, double Width, double Height, double StartAngle, double SweepAngle);

    enum TStepKind { skMove, skLine, skArc };
    struct TStep {
        TStepKind Kind;
        double Values[6];
    };
    const std::vector<TStep>& Steps() const { return FSteps; }

  private:
    std::vector<TStep> FSteps;
};

// Drawing on a paint box while it paints. Coordinates are logical pixels (fractions allowed); the drawing
// is made at the screen's device pixels with smoothed edges, so it stays sharp at any scale.
class TCanvas {
  public:
    TPen Pen;
    TBrush Brush;
    // The figure's lines in the pen (nothing with psClear).
    void StrokePath(const TPath& Path);
    // A rectangle with rounded corners of the radius, filled with the brush and outlined with the pen.
    void RoundRect(double Left, double Top, double Width, double Height, double Radius);

    // The painter of the paint event being handled (the paint box sets it).
    QPainter* Painter = nullptr;
};

// A control that the program draws itself: OnPaint draws on Canvas() each time the control is painted.
class TPaintBox : public TControl {
  public:
    explicit TPaintBox(TComponent* AOwner);
    // Valid during OnPaint only.
    TCanvas& Canvas() { return FCanvas; }
    // Paints the control again (soon, from the event loop).
    void Invalidate();
    TNotifyEvent OnPaint;

    // The painting seen by the control's window, handed on to OnPaint.
    void Paint(QPainter& Painter);

  private:
    TCanvas FCanvas;
};

// A bar filled to Position (0 to 100), with Text written on it. However often they change, it is drawn at
// most once per frame (16 ms): a transfer may report hundreds of times a second.
class TProgressBar : public TControl {
  public:
    explicit TProgressBar(TComponent* AOwner);
    int Position() const { return FPosition; }
    void SetPosition(int Value);
    const std::string& Text() const { return FText; }
    void SetText(const std::string& Value);

  private:
    int FPosition = 0;
    std::string FText;
};

class TStatusBar : public TControl {
  public:
    explicit TStatusBar(TComponent* AOwner);
    // The text at the bar's left; like a progress bar, drawn at most once per frame however often it
    // changes.
    const std::string& SimpleText() const { return FSimpleText; }
    void SetSimpleText(const std::string& Value);
    // Moves a control of the same form into the bar, at its right end, after those inserted before; the
    // bar lays them out in a row (a control keeps the size given by SetBounds; a label, its text's). The
    // control stays its form's component; hiding it gives its room back to the simple text.
    void InsertControl(TControl* AControl);

  private:
    QWidget* FText = nullptr;  // the simple text's field
    std::string FSimpleText;
};

}  // namespace vcl
