// The window on screens of several sizes and scales: where it goes, and whether the logo keeps its
// detail at the screen's device pixels. The screen comes from the environment (tests/CMakeLists.txt runs
// these tests once per screen of tests/app/screens, on Qt's offscreen platform).
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <cstdlib>

#include "WindowDriver.h"
#include "app/Unit1.h"
#include "platform/vcl/WidgetsSupport.h"

namespace {

using windowtest::Settle;

struct Placement {
    const char* name;
    QPoint wanted;
    QSize frame;
    QRect available;
    QPoint expected;
};

// A frame of the window's size (682 x 234 and a title bar) asked for at its stored position, 250, 174.
const QSize kFrame(690, 262);

TEST(PlaceInside, KeepsAFittingFrameAndMovesTheOthersTheLeast) {
    const Placement cases[] = {
        {"1280 x 800: fits, kept", {250, 174}, kFrame, {0, 0, 1280, 800}, {250, 174}},
        {"1280 x 800 at scale 2 (640 x 400): too wide, too low",
         {250, 174},
         kFrame,
         {0, 0, 640, 400},
         {0, 138}},
        {"640 x 480: too wide, fits in height", {250, 174}, kFrame, {0, 0, 640, 480}, {0, 174}},
        {"smaller than the frame both ways", {250, 174}, kFrame, {0, 0, 600, 200}, {0, 0}},
        {"past the right and bottom edges", {700, 600}, kFrame, {0, 0, 1280, 800}, {590, 538}},
        {"area starting at 300, 200", {250, 174}, kFrame, {300, 200, 800, 600}, {300, 200}},
        {"area left of the origin", {-100, 700}, kFrame, {-1024, 0, 1024, 768}, {-690, 506}},
        {"exactly the area's size", {250, 174}, kFrame, {10, 20, 690, 262}, {10, 20}},
    };
    for (const Placement& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vcl::detail::PlaceInside(c.wanted, c.frame, c.available), c.expected);
    }
}

// Mean difference per colour channel of two pictures of the same size.
double MeanDifference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            sum +=
                std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * x.width() * x.height());
}

class WindowOnScreen : public ::testing::Test {
  public:
    void SetUp() override {
        vcl::Application->CreateForm(Form1);
        Settle();
    }
    void TearDown() override {
        delete Form1;
        Form1 = nullptr;
    }
};

TEST_F(WindowOnScreen, FrameLiesInsideTheAvailableArea) {
    const QWidget& window = *Form1->Handle();
    ASSERT_TRUE(window.isVisible());
    const QRect frame = window.frameGeometry();
    const QRect area = window.screen()->availableGeometry();
    SCOPED_TRACE(QString("frame %1,%2 %3x%4 in %5,%6 %7x%8")
                     .arg(frame.x())
                     .arg(frame.y())
                     .arg(frame.width())
                     .arg(frame.height())
                     .arg(area.x())
                     .arg(area.y())
                     .arg(area.width())
                     .arg(area.height())
                     .toStdString());
    // Along each axis: inside when the frame fits the area, else from the area's start.
    if (frame.width() <= area.width()) {
        EXPECT_GE(frame.left(), area.left());
        EXPECT_LE(frame.right(), area.right());
    } else {
        EXPECT_EQ(frame.left(), area.left());
    }
    if (frame.height() <= area.height()) {
        EXPECT_GE(frame.top(), area.top());
        EXPECT_LE(frame.bottom(), area.bottom());
    } else {
        EXPECT_EQ(frame.top(), area.top());
    }
    // The stored position stays when the frame fits there.
    const QRect stored(QPoint(250, 174), frame.size());
    if (area.contains(stored)) {
        EXPECT_EQ(frame.topLeft(), stored.topLeft());
    }
}

TEST_F(WindowOnScreen, LogoHasTheDetailOfTheScreensDevicePixels) {
    QWidget& window = *Form1->Handle();
    const qreal ratio = window.screen()->devicePixelRatio();
    const QPixmap shot = window.grab();
    // The grab holds the window's device pixels.
    EXPECT_EQ(shot.devicePixelRatio(), ratio);
    EXPECT_EQ(shot.size(), window.size() * ratio);

    const QRect logo = Form1->Image1->Handle()->geometry();
    const QSize devicePixels = logo.size() * ratio;
    const QImage shown = shot.toImage().copy(QRect(logo.topLeft() * ratio, devicePixels));
    const QImage picture(":/logo.png");
    ASSERT_FALSE(picture.isNull());
    ASSERT_GE(picture.width(), devicePixels.width()) << "the logo has fewer pixels than the screen shows";
    ASSERT_GE(picture.height(), devicePixels.height()) << "the logo has fewer pixels than the screen shows";
    // The picture scaled once, from its own pixels to the device pixels...
    const QImage sharp = picture.scaled(devicePixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(MeanDifference(shown, sharp), 1.0);
    if (ratio > 1) {
        // ...and not scaled to the logical size first, then blown up: that loses the detail.
        const QImage blurry = picture.scaled(logo.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                  .scaled(devicePixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_GT(MeanDifference(shown, blurry), 3.0);
    }
}

TEST_F(WindowOnScreen, PadlockHasTheDetailOfTheScreensDevicePixels) {
    QWidget& window = *Form1->Handle();
    const int ratio = static_cast<int>(window.screen()->devicePixelRatio());
    Form1->SetConnectionState({"Connexion chiffrée", TLockSign::Closed, vcl::clGreen, "TLS"});
    Settle();
    const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect bar(Form1->StatusBar1->Handle()->geometry().topLeft() * ratio,
                    Form1->StatusBar1->Handle()->size() * ratio);
    // The padlock: the green pixels of the bar from the leftmost one, over the padlock's width (10 of its
    // 12 pixels; the text, green too, starts further right).
    auto green = [&shot](int x, int y) {
        const QRgb p = shot.pixel(x, y);
        return qGreen(p) > 90 && qRed(p) < 60 && qBlue(p) < 60;
    };
    int left = bar.right() + 1;
    for (int y = bar.top(); y <= bar.bottom(); ++y)
        for (int x = bar.left(); x < left; ++x)
            if (green(x, y)) left = x;
    QRect padlock;
    for (int y = bar.top(); y <= bar.bottom(); ++y)
        for (int x = left; x < left + 10 * ratio && x <= bar.right(); ++x)
            if (green(x, y)) padlock |= QRect(x, y, 1, 1);
    ASSERT_FALSE(padlock.isNull()) << "no padlock in the status bar";
    // Its edges are smoothed at the device pixels: a padlock drawn at one pixel to one and blown up would
    // show only uniform blocks of ratio x ratio pixels.
    const QRect area = padlock.adjusted(-ratio, -ratio, ratio, ratio);
    int mixedBlocks = 0;
    for (int y = area.top() / ratio * ratio; y + ratio <= area.bottom() + 1; y += ratio)
        for (int x = area.left() / ratio * ratio; x + ratio <= area.right() + 1; x += ratio) {
            bool mixed = false;
            for (int dy = 0; dy < ratio; ++dy)
                for (int dx = 0; dx < ratio; ++dx) mixed |= shot.pixel(x + dx, y + dy) != shot.pixel(x, y);
            mixedBlocks += mixed;
        }
    if (ratio > 1) {
        EXPECT_GE(mixedBlocks, 10);
    }
}

}  // namespace
