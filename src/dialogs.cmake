# The small windows of the sender: shadow, floating toolbar, message box, about and
# settings dialogs, with their pictures rendered from src/res/*.svg and compiled in as
# Qt resources named by id (":/res/155.png").
find_package(Qt6 REQUIRED COMPONENTS Widgets)

set(_art ${CMAKE_CURRENT_LIST_DIR}/res)
qv_render_art(QV_DIALOG_ART DEST ${CMAKE_CURRENT_BINARY_DIR}/dialogs-art/res ITEMS
  # the program's icon (window, tray)
  res/app_icon.svg 32x32 128.png
  # floating toolbar: connected, calling x4, idle, casting x4
  res/float_connected.svg 60x60 150.png
  res/float_calling1.svg 60x60 151.png
  res/float_calling2.svg 60x60 152.png
  res/float_calling3.svg 60x60 153.png
  res/float_calling4.svg 60x60 154.png
  res/float_idle.svg 60x60 155.png
  res/float_casting1.svg 60x60 156.png
  res/float_casting2.svg 60x60 157.png
  res/float_casting3.svg 60x60 158.png
  res/float_casting4.svg 60x60 159.png
  # menu items: tray settings and exit, toolbar connect, stop, disconnect, start
  res/menu_settings.svg 16x16 141.png
  res/menu_exit.svg 16x16 142.png
  res/menu_connect.svg 16x16 145.png
  res/menu_share_stop.svg 16x16 146.png
  res/menu_disconnect.svg 16x16 147.png
  res/menu_share_start.svg 16x16 148.png
  # close buttons: about (30) and message box (18); settings
  res/close.svg 30x30 164.png
  res/close.svg 18x18 164_18.png
  res/close.svg 30x30 171.png
  # about dialog: logo and background
  res/about_logo.svg 120x120 167.png
  res/about_background.svg 492x312 170.png
  # message box: background and buttons
  res/msg_background.svg 412x162 172.png
  res/msg_cancel.svg 55x25 173.png
  res/msg_ok.svg 55x25 174.png
  res/msg_no.svg 55x25 175.png
  res/msg_yes.svg 55x25 176.png
  res/msg_confirm.svg 55x25 177.png)

add_library(qvdialogs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/BorderlessDlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WndShadow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MsgDlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FloatDlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AboutDlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SetDlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WindowSystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BorderlessDlg.h
  ${CMAKE_CURRENT_LIST_DIR}/WndShadow.h
  ${CMAKE_CURRENT_LIST_DIR}/MsgDlg.h
  ${CMAKE_CURRENT_LIST_DIR}/FloatDlg.h
  ${CMAKE_CURRENT_LIST_DIR}/AboutDlg.h
  ${CMAKE_CURRENT_LIST_DIR}/SetDlg.h)
set_target_properties(qvdialogs PROPERTIES AUTOMOC ON)
target_include_directories(qvdialogs PUBLIC ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(QV_DIALOGS_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(qvdialogs PUBLIC qvbase qvduiaction qvuithread Qt6::Widgets PRIVATE qvversion PkgConfig::QV_DIALOGS_X11)
qt_add_resources(qvdialogs dialogs_art
  PREFIX /res
  BASE ${CMAKE_CURRENT_BINARY_DIR}/dialogs-art/res
  FILES ${QV_DIALOG_ART})
