#include "app/Padlock.h"

void DrawPadlock(vcl::TCanvas& Canvas, TLockSign Sign, vcl::TColor Color) {
    if (Sign == TLockSign::None) return;
    // The shackle: a half ring over the body, its right leg out of the body when open.
    vcl::TPath shackle;
    if (Sign == TLockSign::Closed)
        shackle.MoveTo(3.5, 7).LineTo(3.5, 4.5).ArcTo(3.5, 2, 5, 5, 180, -180).LineTo(8.5, 7);
    else
        shackle.MoveTo(3.5, 7).LineTo(3.5, 3.3).ArcTo(3.5, 0.8, 5, 5, 180, -180).LineTo(8.5, 4.3);
    Canvas.Pen = {Color, 1.6, vcl::psSolid};
    Canvas.StrokePath(shackle);
    // The body.
    Canvas.Pen.Style = vcl::psClear;
    Canvas.Brush = {Color, vcl::bsSolid};
    Canvas.RoundRect(1, 6.5, 10, 7.5, 1.2);
}
