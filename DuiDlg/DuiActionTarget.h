// The controller behind the program's windows: the main window and the floating toolbar
// turn the user's clicks into small action codes and hand them to it. The codes' meaning
// belongs to the controller (0 hide, 1 minimise, 2 about, 3 settings, 4 start sharing,
// 5 stop sharing, 6 connect, 7 disconnect, 8 full size, 9 compact, 10 exit, 11 sound on/off;
// anything else does nothing).
#pragma once

class CDuiActionTarget {
public:
    virtual ~CDuiActionTarget() = default;
    // Called on the user interface thread, synchronously.
    virtual void OnDuiAction(int code) = 0;
};
