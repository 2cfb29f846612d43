// The skinned-UI layer: windows whose face is a tree of controls read from a skin archive.
#pragma once

#include "UIBase.h"
#include "UIBuilder.h"
#include "UIControls.h"
#include "UIManager.h"
#include "QvUiThread.h"
#include "UIWindow.h"
