#pragma once
// Small child controls drawn by the layer: push button, check box, combo box
// (drop-down list), read-only multi-line edit with its own vertical scroll
// bar, and static text. Create them with CreateWindowEx and the class names
// below; they talk to their parent with the usual notifications (WM_COMMAND
// with BN_CLICKED or CBN_SELCHANGE) and ask it for their background with
// WM_CTLCOLORBTN / WM_CTLCOLORSTATIC.

#include <string>

#include "host/platform/windowing/win_types.h"

namespace tavora::win {

inline const wchar_t* const WC_BUTTON = L"BUTTON";
inline const wchar_t* const WC_COMBOBOX = L"COMBOBOX";
inline const wchar_t* const WC_EDIT = L"EDIT";
inline const wchar_t* const WC_STATIC = L"STATIC";

// Button styles.
inline constexpr DWORD BS_PUSHBUTTON = 0x0000;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
inline constexpr DWORD BS_CHECKBOX = 0x0002;
inline constexpr DWORD BS_AUTOCHECKBOX = 0x0003;
inline constexpr DWORD BS_TYPEMASK = 0x000F;
// Button messages and notifications.
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr WPARAM BST_UNCHECKED = 0;
inline constexpr WPARAM BST_CHECKED = 1;
inline constexpr WORD BN_CLICKED = 0;

// Combo box styles, messages and notifications.
inline constexpr DWORD CBS_DROPDOWN = 0x0002;
inline constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
inline constexpr UINT CB_ADDSTRING = 0x0143;
inline constexpr UINT CB_DELETESTRING = 0x0144;
inline constexpr UINT CB_GETCOUNT = 0x0146;
inline constexpr UINT CB_GETCURSEL = 0x0147;
inline constexpr UINT CB_GETLBTEXT = 0x0148;
inline constexpr UINT CB_GETLBTEXTLEN = 0x0149;
inline constexpr UINT CB_RESETCONTENT = 0x014B;
inline constexpr UINT CB_SETCURSEL = 0x014E;
inline constexpr UINT CB_SHOWDROPDOWN = 0x014F;
inline constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
inline constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
inline constexpr LRESULT CB_ERR = -1;
inline constexpr WORD CBN_SELCHANGE = 1;
inline constexpr WORD CBN_DROPDOWN = 7;
inline constexpr WORD CBN_CLOSEUP = 8;

// Edit styles and messages.
inline constexpr DWORD ES_LEFT = 0x0000;
inline constexpr DWORD ES_MULTILINE = 0x0004;
inline constexpr DWORD ES_AUTOVSCROLL = 0x0040;
inline constexpr DWORD ES_AUTOHSCROLL = 0x0080;
inline constexpr DWORD ES_READONLY = 0x0800;
inline constexpr UINT EM_GETLINECOUNT = 0x00BA;
inline constexpr UINT EM_LINESCROLL = 0x00B6;
inline constexpr UINT EM_SCROLL = 0x00B5;
inline constexpr UINT EM_GETFIRSTVISIBLELINE = 0x00CE;
inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_SCROLLCARET = 0x00B7;

// Static styles.
inline constexpr DWORD SS_LEFT = 0x0000;
inline constexpr DWORD SS_CENTER = 0x0001;

// Registers the control classes once per process; CreateWindowEx does it
// on its own when it meets one of the names above.
void EnsureControlClasses();

// What a user does, for tests and for the pointer path alike: a click on a
// button (checks a check box, then BN_CLICKED), picking a combo box entry
// (selection, then CBN_SELCHANGE when it changed), scrolling an edit by
// lines. FALSE for a window of another kind or an index out of range.
BOOL UserClickButton(HWND button);
BOOL UserSelectComboItem(HWND combo, int index);
BOOL UserScrollEdit(HWND edit, int lines);

}  // namespace tavora::win
