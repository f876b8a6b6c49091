#include "platform/vcl/Controls.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QHBoxLayout>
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

// The form frees its controls before its own window, so the control's window is still there.
TControl::~TControl() { delete FWidget; }

QWidget* TControl::ParentWindow() const {
    auto* form = dynamic_cast<TForm*>(Owner());
    return form ? form->Handle() : nullptr;
}

void TControl::Attach(QWidget* widget) {
    FWidget = widget;
    FWidget->setFocusPolicy(Qt::NoFocus);
    // A size of its own before it shows: a widget without one is sized to its size hint when shown, text
    // measured for nothing, since the control's bounds are always set next.
    FWidget->resize(0, 0);
    FWidget->show();
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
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

// The status bar's progress bar, paced the same way; hidden until the first progress.
class StatusProgress : public QProgressBar {
  public:
    explicit StatusProgress(QWidget* parent) : QProgressBar(parent) {
        setRange(0, 100);
        setTextVisible(true);
        setAlignment(Qt::AlignCenter);
        hide();
    }
    void Show(int percent, const std::string& text) {
        FPercent = percent;
        FText = text;
        FShown = true;
        FPacer.Changed();
    }
    void Hide() {
        FShown = false;
        FPacer.Changed();
    }

  private:
    int FPercent = 0;
    std::string FText;
    bool FShown = false;
    FramePacer FPacer{[this] {
        setValue(FPercent);
        setFormat(detail::ToQString(FText));
        setVisible(FShown);
    }};
};

// The sign before the side panel's text, drawn here: no picture file, and it takes the text's colour.
// A padlock, closed or with its shackle lifted open. Drawn when painted, so at the device pixels of the
// screen the window is on now, whatever its scale.
class StatusGlyph : public QWidget {
  public:
    explicit StatusGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(12, 14); }
    void Show(TStatusGlyph glyph, const QColor& color) {
        FGlyph = glyph;
        FColor = color;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(FColor, 1.6));
        QPainterPath shackle;
        if (FGlyph == sgLock) {
            shackle.moveTo(3.5, 7);
            shackle.lineTo(3.5, 4.5);
            shackle.arcTo(QRectF(3.5, 2, 5, 5), 180, -180);
            shackle.lineTo(8.5, 7);
        } else {
            shackle.moveTo(3.5, 7);
            shackle.lineTo(3.5, 3.3);
            shackle.arcTo(QRectF(3.5, 0.8, 5, 5), 180, -180);
            shackle.lineTo(8.5, 4.3);
        }
        painter.drawPath(shackle);
        painter.setPen(Qt::NoPen);
        painter.setBrush(FColor);
        painter.drawRoundedRect(QRectF(1, 6.5, 10, 7.5), 1.2, 1.2);
    }

  private:
    TStatusGlyph FGlyph = sgLock;
    QColor FColor;
};
}  // namespace

TStatusBar::TStatusBar(TComponent* AOwner) : TControl(AOwner) {
    // One text area, a label in a status bar (which keeps it, unlike a passing message), and a side panel.
    auto* bar = new QStatusBar(ParentWindow());
    bar->setSizeGripEnabled(false);
    FText = new StatusText(bar);
    bar->addWidget(FText, 1);
    // The progress bar, between them: wide enough for "100 % · 999,9 Mo/s · reste 59 min 59 s".
    FProgress = new StatusProgress(bar);
    FProgress->setFixedWidth(250);
    FProgress->setMaximumHeight(15);
    bar->addPermanentWidget(FProgress);
    // The side panel: a sign and a text, at the right end; hidden while its text is empty.
    FSide = new QWidget(bar);
    auto* layout = new QHBoxLayout(FSide);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(4);
    layout->addWidget(new StatusGlyph(FSide));
    layout->addWidget(new QLabel(FSide));
    bar->addPermanentWidget(FSide);
    FSide->hide();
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

void TStatusBar::SetProgress(int Percent, const std::string& Text) {
    FProgressShown = true;
    FProgressPercent = std::clamp(Percent, 0, 100);
    FProgressText = Text;
    static_cast<StatusProgress*>(FProgress)->Show(FProgressPercent, Text);
}

void TStatusBar::HideProgress() {
    FProgressShown = false;
    static_cast<StatusProgress*>(FProgress)->Hide();
}

void TStatusBar::SetSidePanel(const std::string& Text, TStatusGlyph Glyph, TColor Color,
                              const std::string& Hint) {
    FSideText = Text;
    FSideGlyph = Glyph;
    FSideColor = Color;
    FSideHint = Hint;
    // The panel's layout holds the sign, then the text.
    auto* glyph = static_cast<StatusGlyph*>(FSide->layout()->itemAt(0)->widget());
    auto* text = static_cast<QLabel*>(FSide->layout()->itemAt(1)->widget());
    const QColor color = detail::ToQColor(Color);
    glyph->Show(Glyph, color);
    glyph->setVisible(Glyph != sgNone);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, color);
    text->setPalette(palette);
    text->setText(detail::ToQString(Text));
    FSide->setToolTip(detail::ToQString(Hint));
    FSide->setVisible(!Text.empty());
}

}  // namespace vcl
