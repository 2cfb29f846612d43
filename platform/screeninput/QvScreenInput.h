// The screen as an FFmpeg input device: on this platform the registered screen-capture
// source is FFmpeg's x11grab input, opened on the X display's primary screen.
#pragma once

#include <string>

struct AVInputFormat;

// Registers FFmpeg's input devices (once per process; later calls do nothing).
void QvRegisterInputDevices();
// The input device that reads the screen ("x11grab").
const char* QvScreenInputName();
// An input format by name, after registering the devices; null when FFmpeg has none.
const AVInputFormat* QvFindInputFormat(const char* name);
// Whether the screen input is there.
bool QvScreenInputAvailable();
// The input's address of the X display's primary screen (DISPLAY, with "+x,y" when the
// primary screen does not start at the origin) and its size; size 0 x 0 without a display.
void QvPrimaryScreenSource(std::string* url, int* width, int* height);
