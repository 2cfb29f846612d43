// The controller behind the program's windows: the main window and the floating toolbar
// turn the user's clicks into small action codes and hand them to it, and they show the
// connection state it holds. The codes' meaning belongs to the controller.
#pragma once

class CDuiActionTarget {
public:
    // The action codes; their numbers are fixed. The controller acts on 0 to 11; anything
    // else, the main window's ACTION_SEARCH included, does nothing.
    enum Action : int {
        ACTION_HIDE = 0,            // the main window hides (it lives on in the tray)
        ACTION_MINIMISE = 1,
        ACTION_ABOUT = 2,
        ACTION_SETTINGS = 3,
        ACTION_START_SHARING = 4,   // ask the receiver to start the mirror
        ACTION_STOP_SHARING = 5,
        ACTION_CONNECT = 6,
        ACTION_DISCONNECT = 7,
        ACTION_FULL_SIZE = 8,
        ACTION_COMPACT = 9,
        ACTION_EXIT = 10,           // asks first
        ACTION_SOUND_ON_OFF = 11,   // sound sending on or off
        ACTION_SEARCH = 12,         // the "sharing" mark under the stop button
    };

    // The connection state the controller holds and every window shows; its numbers are
    // fixed as well.
    enum ConnectionState : int {
        STATE_IDLE = 0,       // no media connection
        STATE_CALLING = 1,    // the receiver asked, the connect thread runs
        STATE_CONNECTED = 2,  // the media connection is up, nothing is sent
        STATE_CASTING = 3,    // the receiver asked for the mirror, picture and sound are sent
    };

    virtual ~CDuiActionTarget() = default;
    // Called on the user interface thread, synchronously.
    virtual void OnDuiAction(int code) = 0;
};

// The numbers are fixed: the windows and the controller are built apart.
static_assert(CDuiActionTarget::ACTION_HIDE == 0 && CDuiActionTarget::ACTION_MINIMISE == 1 &&
              CDuiActionTarget::ACTION_ABOUT == 2 && CDuiActionTarget::ACTION_SETTINGS == 3 &&
              CDuiActionTarget::ACTION_START_SHARING == 4 && CDuiActionTarget::ACTION_STOP_SHARING == 5 &&
              CDuiActionTarget::ACTION_CONNECT == 6 && CDuiActionTarget::ACTION_DISCONNECT == 7 &&
              CDuiActionTarget::ACTION_FULL_SIZE == 8 && CDuiActionTarget::ACTION_COMPACT == 9 &&
              CDuiActionTarget::ACTION_EXIT == 10 && CDuiActionTarget::ACTION_SOUND_ON_OFF == 11 &&
              CDuiActionTarget::ACTION_SEARCH == 12);
static_assert(CDuiActionTarget::STATE_IDLE == 0 && CDuiActionTarget::STATE_CALLING == 1 &&
              CDuiActionTarget::STATE_CONNECTED == 2 && CDuiActionTarget::STATE_CASTING == 3);
