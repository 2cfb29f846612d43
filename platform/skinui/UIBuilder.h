// Builds a tree of controls from a layout file of the skin archive.
//
// The layout, in full:
//
//   <Window size="490,315">                      window size the layout is drawn for
//     <Font id="0" name="WenQuanYi Micro Hei" size="14" bold="true" default="true"/>
//     <Container bkimage="bg.png">                exactly one root control
//       <Label pos="20,10,200,30" text="..."/>
//       <Button name="btnClose" pos="460,0,490,30" tooltip="关闭" normalimage="close.png"/>
//       ...
//     </Container>
//   </Window>
//
// Elements: Window, Font (size in pixels), and the controls Control, Container, Label,
// Button, Option, Progress, Edit. Only a Container holds other controls.
//
// Attributes of every control: name, pos="left,top,right,bottom" (relative to the parent;
// without it the control fills its parent), float (accepted, all positions are float
// positions), visible, enabled, text, tooltip, bkcolor ("#AARRGGBB" or "#RRGGBB"),
// bkimage. Label and the controls below it: textcolor, disabledtextcolor, font (a Font id),
// align (left, center, right; the text is centred vertically). Button: normalimage,
// hotimage, pushedimage, disabledimage. Option: selected, selectedimage, selectedhotimage.
// Progress: min, max, value, foreimage. Pictures are file names in the skin archive, drawn
// over the whole control.
//
// Unknown attributes are ignored; an unknown element, a value that cannot be read or a
// document that is not well-formed XML fails the whole layout.
#pragma once

#include "UIControls.h"

namespace DuiLib {

class CDialogBuilder {
public:
    // Reads the layout `xml` from the resource archive and builds its tree for the manager;
    // the tree belongs to the caller until it is attached. The window size goes to the
    // manager. Throws CDuiException naming the archive's or the layout's fault. The type, the
    // callback and the parent are not used (pass null).
    CControlUI* Create(LPCTSTR xml, LPCTSTR type, void* callback, CPaintManagerUI* manager,
                       CControlUI* parent = nullptr);
    // The same from the layout's text.
    CControlUI* CreateFromText(const QByteArray& text, LPCTSTR name, CPaintManagerUI* manager);
};

}  // namespace DuiLib
