#pragma once
// Drawing in the shape of GDI over cairo image surfaces: device contexts for
// windows, memory contexts with selected bitmaps, brushes, pens, fonts, and
// the operations the desktop views use. Pixels are 32-bit BGRA (cairo
// ARGB32), always opaque. Fonts map the Windows faces to DejaVu ones:
// "Segoe UI" and "Arial" to DejaVu Sans, "Consolas" and "Courier New" to
// DejaVu Sans Mono.

#include <cstddef>
#include <string>

#include "host/platform/windowing/win_types.h"

namespace tavora::win {

struct PAINTSTRUCT {
  HDC hdc = nullptr;
  BOOL fErase = FALSE;
  RECT rcPaint;
};

// Sends WM_ERASEBKGND when the invalid area asks for it, validates the
// window, and gives a context clipped to the invalid area.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// A context on the window's client area; null window: the screen (for
// compatible contexts and bitmaps).
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
// A bitmap of width x height, black. Null for sizes outside 1..32767 or
// when memory runs out.
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height);
// A bitmap holding a copy of BGRA pixels (`stride` bytes per row, top row first).
HBITMAP CreateBitmapFromBgra(int width, int height, const void* pixels, int stride);

// SelectObject returns the object it replaced (null on a bad handle).
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
// Stock objects are never deleted; an object selected into a context is kept
// until it is selected out (as GDI does, deleting it then fails).
BOOL DeleteObject(HGDIOBJ object);

inline constexpr int WHITE_BRUSH = 0;
inline constexpr int LTGRAY_BRUSH = 1;
inline constexpr int GRAY_BRUSH = 2;
inline constexpr int DKGRAY_BRUSH = 3;
inline constexpr int BLACK_BRUSH = 4;
inline constexpr int NULL_BRUSH = 5;
inline constexpr int WHITE_PEN = 6;
inline constexpr int BLACK_PEN = 7;
inline constexpr int NULL_PEN = 8;
inline constexpr int DEFAULT_GUI_FONT = 17;
HGDIOBJ GetStockObject(int which);

HBRUSH CreateSolidBrush(COLORREF color);
inline constexpr int HS_HORIZONTAL = 0;
inline constexpr int HS_VERTICAL = 1;
inline constexpr int HS_FDIAGONAL = 2;
inline constexpr int HS_BDIAGONAL = 3;
inline constexpr int HS_CROSS = 4;
inline constexpr int HS_DIAGCROSS = 5;
// Hatch lines in `color` over the context's background colour (opaque mode)
// or over what is there (transparent mode).
HBRUSH CreateHatchBrush(int style, COLORREF color);
inline constexpr int PS_SOLID = 0;
inline constexpr int PS_NULL = 5;
HPEN CreatePen(int style, int width, COLORREF color);

inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_SEMIBOLD = 600;
inline constexpr int FW_BOLD = 700;
inline constexpr DWORD DEFAULT_CHARSET = 1;
inline constexpr DWORD OUT_DEFAULT_PRECIS = 0;
inline constexpr DWORD CLIP_DEFAULT_PRECIS = 0;
inline constexpr DWORD DEFAULT_QUALITY = 0;
inline constexpr DWORD CLEARTYPE_QUALITY = 5;
inline constexpr DWORD DEFAULT_PITCH = 0;
inline constexpr DWORD FIXED_PITCH = 1;
inline constexpr DWORD FF_DONTCARE = 0x00;
inline constexpr DWORD FF_SWISS = 0x20;
inline constexpr DWORD FF_MODERN = 0x30;
// Negative height: the character height in pixels; positive: the cell height.
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                 DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                 DWORD quality, DWORD pitchAndFamily, const wchar_t* faceName);

// What a font handle was made with and the family drawn in its place.
struct FontDescription {
  int height = 0;
  int weight = FW_NORMAL;
  bool italic = false;
  std::wstring faceName;
  std::string family;  // the DejaVu family used
};
bool DescribeFont(HFONT font, FontDescription* out);

struct BITMAP {
  LONG bmType = 0;
  LONG bmWidth = 0;
  LONG bmHeight = 0;
  LONG bmWidthBytes = 0;
  WORD bmPlanes = 1;
  WORD bmBitsPixel = 32;
  void* bmBits = nullptr;
};
// For bitmaps: fills a BITMAP and returns its size; 0 otherwise.
int GetObject(HGDIOBJ object, int size, void* out);

COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF SetBkColor(HDC hdc, COLORREF color);
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
int SetBkMode(HDC hdc, int mode);

// The drawing area of the context (the paint rectangle under BeginPaint,
// the bitmap or the client area otherwise); returns SIMPLEREGION (2).
int GetClipBox(HDC hdc, RECT* rect);

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush);
// Outline with the selected pen, inside with the selected brush; right and
// bottom are exclusive, as in GDI.
BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int ellipseWidth, int ellipseHeight);
BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom);
BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous);
BOOL LineTo(HDC hdc, int x, int y);
inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// Text with its top-left corner at (x, y), one line, in the selected font.
BOOL TextOut(HDC hdc, int x, int y, const wchar_t* text, int length);
BOOL GetTextExtentPoint32(HDC hdc, const wchar_t* text, int length, SIZE* size);
struct TEXTMETRIC {
  LONG tmHeight = 0;
  LONG tmAscent = 0;
  LONG tmDescent = 0;
  LONG tmAveCharWidth = 0;
};
BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* tm);
inline constexpr UINT DT_LEFT = 0x0000;
inline constexpr UINT DT_TOP = 0x0000;
inline constexpr UINT DT_CENTER = 0x0001;
inline constexpr UINT DT_RIGHT = 0x0002;
inline constexpr UINT DT_VCENTER = 0x0004;
inline constexpr UINT DT_BOTTOM = 0x0008;
inline constexpr UINT DT_WORDBREAK = 0x0010;
inline constexpr UINT DT_SINGLELINE = 0x0020;
inline constexpr UINT DT_NOCLIP = 0x0100;
inline constexpr UINT DT_CALCRECT = 0x0400;
inline constexpr UINT DT_NOPREFIX = 0x0800;
inline constexpr UINT DT_END_ELLIPSIS = 0x8000;
// Lines split at '\n' (one line with DT_SINGLELINE); returns the text height.
int DrawText(HDC hdc, const wchar_t* text, int length, RECT* rect, UINT format);

inline constexpr DWORD SRCCOPY = 0x00CC0020;
// Copies pixels between contexts (only SRCCOPY).
BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop);
BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, int srcWidth,
                int srcHeight, DWORD rop);

struct BITMAPINFOHEADER {
  DWORD biSize = sizeof(BITMAPINFOHEADER);
  LONG biWidth = 0;
  LONG biHeight = 0;  // negative: top row first
  WORD biPlanes = 1;
  WORD biBitCount = 32;
  DWORD biCompression = 0;
  DWORD biSizeImage = 0;
  LONG biXPelsPerMeter = 0;
  LONG biYPelsPerMeter = 0;
  DWORD biClrUsed = 0;
  DWORD biClrImportant = 0;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  DWORD bmiColors[1] = {0};
};
inline constexpr DWORD BI_RGB = 0;
inline constexpr UINT DIB_RGB_COLORS = 0;
// 32-bit BGRA rows into the bitmap (alpha is ignored); returns the rows copied.
int SetDIBits(HDC hdc, HBITMAP bitmap, UINT startScan, UINT lines, const void* bits, const BITMAPINFO* info,
              UINT usage);

// The bitmap's pixels written as PNG (tests look at back buffers this way).
bool WriteBitmapPng(HBITMAP bitmap, const std::string& path);
// The pixel of a bitmap as a COLORREF, or CLR_INVALID outside it.
COLORREF BitmapPixel(HBITMAP bitmap, int x, int y);

}  // namespace tavora::win
