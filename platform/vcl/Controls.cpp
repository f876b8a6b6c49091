#include "platform/vcl/Controls.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "platform/vcl/Forms.h"
#include "platform/vcl/SysUtils.h"
#include "platform/vcl/WidgetsSupport.h"

namespace vcl {

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

// The form frees its controls before its own window, so the control's window is still there, unless it
// went with a status bar that held it (see Attach).
TControl::~TControl() {
    QWidget* widget = FWidget;
    FWidget = nullptr;
    delete widget;
}

QWidget* TControl::ParentWindow() const {
    auto* form = dynamic_cast<TForm*>(Owner());
    return form ? form->Handle() : nullptr;
}

void TControl::Attach(QWidget* widget) {
    FWidget = widget;
    // A window freed with its parent's (a status bar's) is not freed again by the control.
    QObject::connect(widget, &QObject::destroyed, [this] { FWidget = nullptr; });
    FWidget->setFocusPolicy(Qt::NoFocus);
    // A size of its own before it shows: a widget without one is sized to its size hint when shown, text
    // measured for nothing, since the control's bounds are always set next.
    FWidget->resize(0, 0);
    FWidget->show();
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    // In a status bar, the bar places the control: only its size is kept.
    if (qobject_cast<QStatusBar*>(FWidget->parentWidget()))
        FWidget->setFixedSize(AWidth, AHeight);
    else
        FWidget->setGeometry(ALeft, ATop, AWidth, AHeight);
}
int TControl::Left() const { return FWidget->x(); }
int TControl::Top() const { return FWidget->y(); }
int TControl::Width() const { return FWidget->width(); }
int TControl::Height() const { return FWidget->height(); }
bool TControl::Enabled() const { return FWidget->isEnabled(); }
void TControl::SetEnabled(bool Value) { FWidget->setEnabled(Value); }
bool TControl::Visible() const { return !FWidget->isHidden(); }
void TControl::SetVisible(bool Value) { FWidget->setVisible(Value); }

void TControl::SetHint(const std::string& Value) {
    FHint = Value;
    ApplyHint();
}
void TControl::SetShowHint(bool Value) {
    FShowHint = Value;
    ApplyHint();
}
void TControl::ApplyHint() { FWidget->setToolTip(FShowHint ? detail::ToQString(FHint) : QString()); }

void TControl::SetFont(const TFont& Value) {
    FWidget->setFont(detail::ToQFont(Value));
    QPalette palette = FWidget->palette();
    const QColor color = detail::ToQColor(Value.Color);
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    FWidget->setPalette(palette);
}

void TControl::SetFontColor(TColor Value) {
    QPalette palette = FWidget->palette();
    const QColor color = detail::ToQColor(Value);
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    FWidget->setPalette(palette);
}

TButton::TButton(TComponent* AOwner) : TControl(AOwner) {
    auto* button = new QPushButton(ParentWindow());
    QObject::connect(button, &QPushButton::clicked, button, [this] {
        detail::Guard(this, [this] {
            if (OnClick) OnClick(this);
        });
    });
    Attach(button);
}

void TButton::SetCancel(bool Value) {
    FCancel = Value;
    delete FEscape;
    FEscape = nullptr;
    if (!Value) return;
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), ParentWindow());
    QObject::connect(escape, &QShortcut::activated, Handle(), [this] {
        if (Handle()->isVisible() && Handle()->isEnabled()) static_cast<QPushButton*>(Handle())->click();
    });
    FEscape = escape;
}

void TButton::SetCaption(const std::string& Value) {
    FCaption = Value;
    static_cast<QPushButton*>(Handle())->setText(detail::ToQString(Value));
}

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner) {
    auto* label = new QLabel(ParentWindow());
    label->setAutoFillBackground(false);
    Attach(label);
}

void TLabel::SetCaption(const std::string& Value) {
    FCaption = Value;
    auto* label = static_cast<QLabel*>(Handle());
    label->setText(detail::ToQString(Value));
    label->adjustSize();
}

namespace {
QPlainTextEdit* EditOf(TMemo& memo) { return static_cast<QPlainTextEdit*>(memo.Handle()); }
}  // namespace

void TMemoLines::Add(const std::string& S) { EditOf(FMemo)->appendPlainText(detail::ToQString(S)); }
void TMemoLines::Clear() { EditOf(FMemo)->clear(); }

int TMemoLines::Count() const {
    // An empty memo has one empty block and no line.
    QTextDocument* document = EditOf(FMemo)->document();
    return document->isEmpty() ? 0 : document->blockCount();
}

std::string TMemoLines::Strings(int Index) const {
    if (Index < 0 || Index >= Count())
        throw Exception("Index de liste hors limites (" + IntToStr(Index) + ")");
    return detail::FromQString(EditOf(FMemo)->document()->findBlockByNumber(Index).text());
}

namespace {
// The memo's text field. The raster terminal font that a layout asks for is 8 px wide at 15 px high, and a
// listing line (an "ls -l" line of 70 columns) showed whole; the fixed-pitch font that stands in for it is
// wider at the same height. With such a stand-in (marked by the typewriter style hint) the field takes the
// largest pixel size, up to the one asked, at which 70 columns fit its visible width: the viewport, which
// the scroll bar and the frame have left, less the document's margins. It is fitted again when it
// changes size.
class MemoEdit : public QPlainTextEdit {
  public:
    static constexpr int kColumns = 70;
    static constexpr int kSmallestPixelSize = 6;
    using QPlainTextEdit::QPlainTextEdit;

  protected:
    void changeEvent(QEvent* event) override {
        QPlainTextEdit::changeEvent(event);
        if (event->type() != QEvent::FontChange || FFitting) return;
        FAsked = font();
        Fit();
    }
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        Fit();
    }

  private:
    void Fit() {
        if (FAsked.styleHint() != QFont::TypeWriter || FAsked.pixelSize() <= 0) return;
        const qreal room = viewport()->width() - 2 * document()->documentMargin();
        // Not laid out yet: the size it is given next decides.
        if (room <= 0) return;
        const QString columns(kColumns, QLatin1Char('0'));
        const auto width = [&](const QFont& f) { return QFontMetricsF(f).horizontalAdvance(columns); };
        // A fixed-pitch font's width grows with its size: the asked size's width tells the size that fits,
        // and the check below corrects what hinting rounds. Each size tried loads the font anew, which
        // costs at start-up.
        QFont fitted = FAsked;
        const qreal asked = width(FAsked);
        int size = FAsked.pixelSize();
        if (asked > room) size = std::max(kSmallestPixelSize, static_cast<int>(size * room / asked));
        for (; size >= kSmallestPixelSize; --size) {
            fitted.setPixelSize(size);
            if (size == FAsked.pixelSize() ? asked <= room : width(fitted) <= room) break;
        }
        if (fitted == font()) return;
        FFitting = true;
        setFont(fitted);
        FFitting = false;
    }

    QFont FAsked;
    bool FFitting = false;
};
}  // namespace

TMemo::TMemo(TComponent* AOwner) : TControl(AOwner), FLines(*this) {
    auto* edit = new MemoEdit(ParentWindow());
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setUndoRedoEnabled(false);
    Attach(edit);
}

void TMemo::SetReadOnly(bool Value) { EditOf(*this)->setReadOnly(Value); }

void TMemo::SetScrollBars(TScrollStyle Value) {
    const bool horizontal = Value == ssHorizontal || Value == ssBoth;
    const bool vertical = Value == ssVertical || Value == ssBoth;
    EditOf(*this)->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    EditOf(*this)->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

TImage::TImage(TComponent* AOwner) : TControl(AOwner) { Attach(new QLabel(ParentWindow())); }

void TImage::LoadPicture(const std::string& ResourceName) {
    // The format named from the extension, and no guessing: a reader that may guess loads every image
    // plugin (and the libraries they need) to ask each one first, even with the format given, which
    // costs the start-up about half a millisecond for a picture that QtGui reads itself.
    const std::size_t dot = ResourceName.rfind('.');
    const std::string format = dot == std::string::npos ? std::string() : ResourceName.substr(dot + 1);
    QImageReader reader(QString::fromStdString(":/" + ResourceName), QByteArray::fromStdString(format));
    reader.setAutoDetectImageFormat(format.empty());
    QImage picture = reader.read();
    if (picture.isNull()) throw Exception("Image introuvable : " + ResourceName);
    // Stretched, the label scales it to its size in device pixels: a picture with more pixels than the
    // control stays sharp on a screen at twice the scale.
    static_cast<QLabel*>(Handle())->setPixmap(QPixmap::fromImage(std::move(picture)));
}

void TImage::SetStretch(bool Value) { static_cast<QLabel*>(Handle())->setScaledContents(Value); }

namespace {
// A transfer changes the status bar for every pass it makes, up to hundreds of times a second; drawing
// each change would cost the transfer much of its speed. The pacer draws a change at once when the last
// drawing is a frame (16 ms) old, else at the end of that frame: what the user sees lags by a frame at
// most.
class FramePacer {
  public:
    explicit FramePacer(std::function<void()> draw) : FDraw(std::move(draw)) {
        FPending.setSingleShot(true);
        QObject::connect(&FPending, &QTimer::timeout, [this] { DrawNow(); });
    }
    void Changed() {
        if (!FShown.isValid() || FShown.elapsed() >= kFrameMs)
            DrawNow();
        else if (!FPending.isActive())
            FPending.start(static_cast<int>(kFrameMs - FShown.elapsed()));
    }

  private:
    static constexpr qint64 kFrameMs = 16;
    void DrawNow() {
        FPending.stop();
        FDraw();
        FShown.start();
    }
    std::function<void()> FDraw;
    QElapsedTimer FShown;
    QTimer FPending;
};

// The status bar's text field; the text is converted to Qt's only when drawn.
class StatusText : public QLabel {
  public:
    explicit StatusText(QWidget* parent) : QLabel(parent) {}
    void Show(const std::string& text) {
        FText = text;
        FPacer.Changed();
    }

  private:
    std::string FText;
    FramePacer FPacer{[this] { setText(detail::ToQString(FText)); }};
};

class ProgressWidget : public QProgressBar {
  public:
    explicit ProgressWidget(QWidget* parent) : QProgressBar(parent) {
        setRange(0, 100);
        setTextVisible(true);
        setAlignment(Qt::AlignCenter);
    }
    void Show(int percent, const std::string& text) {
        FPercent = percent;
        FText = text;
        FPacer.Changed();
    }

  private:
    int FPercent = 0;
    std::string FText;
    FramePacer FPacer{[this] {
        setValue(FPercent);
        setFormat(detail::ToQString(FText));
    }};
};

class PaintWidget : public QWidget {
  public:
    PaintWidget(QWidget* parent, TPaintBox& box) : QWidget(parent), FBox(box) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        detail::Guard(&FBox, [this, &painter] { FBox.Paint(painter); });
    }

  private:
    TPaintBox& FBox;
};
}  // namespace

TStatusBar::TStatusBar(TComponent* AOwner) : TControl(AOwner) {
    // One text area, a label in a status bar (which keeps it, unlike a passing message); the controls
    // inserted later go to its right.
    auto* bar = new QStatusBar(ParentWindow());
    bar->setSizeGripEnabled(false);
    FText = new StatusText(bar);
    bar->addWidget(FText, 1);
    // The inserted controls keep off the bar's right end by a few pixels.
    bar->setContentsMargins(0, 0, 4, 0);
    // Button face, like every status bar, whatever the form's colour.
    QPalette palette = bar->palette();
    palette.setColor(QPalette::Window, detail::ToQColor(clBtnFace));
    bar->setPalette(palette);
    bar->setAutoFillBackground(true);
    Attach(bar);
}

void TStatusBar::SetSimpleText(const std::string& Value) {
    FSimpleText = Value;
    static_cast<StatusText*>(FText)->Show(Value);
}

void TStatusBar::InsertControl(TControl* AControl) {
    QWidget* widget = AControl->Handle();
    const QSize size = widget->size();
    static_cast<QStatusBar*>(Handle())->addPermanentWidget(widget);
    // A size set before keeps; a label's follows its text.
    if (!qobject_cast<QLabel*>(widget) && !size.isEmpty()) widget->setFixedSize(size);
}

TPath& TPath::MoveTo(double X, double Y) {
    FSteps.push_back({skMove, {X, Y}});
    return *this;
}

TPath& TPath::LineTo(double X, double Y) {
    FSteps.push_back({skLine, {X, Y}});
    return *this;
}

TPath& TPath::ArcTo(double Left, double Top, double Width, double Height, double StartAngle,
                    double SweepAngle) {
    FSteps.push_back({skArc, {Left, Top, Width, Height, StartAngle, SweepAngle}});
    return *this;
}

namespace {
QPen ToQPen(const TPen& pen) {
    return pen.Style == psClear ? QPen(Qt::NoPen) : QPen(detail::ToQColor(pen.Color), pen.Width);
}
QBrush ToQBrush(const TBrush& brush) {
    return brush.Style == bsClear ? QBrush(Qt::NoBrush) : QBrush(detail::ToQColor(brush.Color));
}
}  // namespace

void TCanvas::StrokePath(const TPath& Path) {
    QPainterPath path;
    for (const TPath::TStep& step : Path.Steps()) {
        const double* v = step.Values;
        switch (step.Kind) {
            case TPath::skMove:
                path.moveTo(v[0], v[1]);
                break;
            case TPath::skLine:
                path.lineTo(v[0], v[1]);
                break;
            case TPath::skArc:
                path.arcTo(QRectF(v[0], v[1], v[2], v[3]), v[4], v[5]);
                break;
        }
    }
    Painter->setPen(ToQPen(Pen));
    Painter->setBrush(Qt::NoBrush);
    Painter->drawPath(path);
}

void TCanvas::RoundRect(double Left, double Top, double Width, double Height, double Radius) {
    Painter->setPen(ToQPen(Pen));
    Painter->setBrush(ToQBrush(Brush));
    Painter->drawRoundedRect(QRectF(Left, Top, Width, Height), Radius, Radius);
}

TPaintBox::TPaintBox(TComponent* AOwner) : TControl(AOwner) {
    Attach(new PaintWidget(ParentWindow(), *this));
}

void TPaintBox::Invalidate() { Handle()->update(); }

void TPaintBox::Paint(QPainter& Painter) {
    FCanvas = TCanvas();
    FCanvas.Painter = &Painter;
    if (OnPaint) OnPaint(this);
    FCanvas.Painter = nullptr;
}

TProgressBar::TProgressBar(TComponent* AOwner) : TControl(AOwner) {
    Attach(new ProgressWidget(ParentWindow()));
}

void TProgressBar::SetPosition(int Value) {
    FPosition = std::clamp(Value, 0, 100);
    static_cast<ProgressWidget*>(Handle())->Show(FPosition, FText);
}

void TProgressBar::SetText(const std::string& Value) {
    FText = Value;
    static_cast<ProgressWidget*>(Handle())->Show(FPosition, FText);
}

}  // namespace vcl
