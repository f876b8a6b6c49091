// The sign before the connection's state in the status bar: a padlock, closed for an encrypted connection,
// its shackle lifted open for one in clear. Drawn on a paint box (12 x 14 logical pixels), no picture file:
// it takes the text's colour and the device pixels of the screen the window is on, whatever its scale.
#pragma once

#include "platform/vcl/Controls.h"

enum class TLockSign { None, Closed, Open };

constexpr int kPadlockWidth = 12;
constexpr int kPadlockHeight = 14;

// Draws the sign in the colour on the canvas of a paint box of the padlock's size; None draws nothing.
void DrawPadlock(vcl::TCanvas& Canvas, TLockSign Sign, vcl::TColor Color);
