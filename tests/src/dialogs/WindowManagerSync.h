// Waiting for the window manager without waiting on the clock.
#pragma once

// Returns once the window manager has handled everything that reached it before this call
// (it answers a frame-extents request for a window of ours, which it takes after those), and
// Qt has taken every event the X server sent it before then; false when no answer came
// within ms.
bool WindowManagerRoundTrip(int ms);
