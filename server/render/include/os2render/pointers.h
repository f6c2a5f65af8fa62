// The system pointers and icons (WinQuerySysPointer's SPTR_*), drawn here as pixel art and small
// vector pictures, as images the server hands out under their SPTR_ values.
#pragma once

#include "os2render/image.h"

#include <span>

namespace os2render {

namespace sptr {
constexpr int kArrow = 1;
constexpr int kText = 2;
constexpr int kWait = 3;
constexpr int kSize = 4;
constexpr int kMove = 5;
constexpr int kSizeNWSE = 6;
constexpr int kSizeNESW = 7;
constexpr int kSizeWE = 8;
constexpr int kSizeNS = 9;
constexpr int kAppIcon = 10;
constexpr int kIconInformation = 11;
constexpr int kIconQuestion = 12;
constexpr int kIconError = 13;
constexpr int kIconWarning = 14;
constexpr int kIllegal = 18;
constexpr int kFile = 19;
constexpr int kFolder = 20;
constexpr int kMultFile = 21;
constexpr int kProgram = 22;
} // namespace sptr

// Every id systemPointer() knows.
std::span<const int> systemPointerIds();
bool isSystemPointer(int id);
// Pointers (arrow to illegal) are pointers; the rest are icons.
bool isSystemIcon(int id);
// The size an id is drawn at when none is asked for: 32 for pointers, 40 for icons (the
// 1024x768 system icon size).
int defaultSystemSize(int id);

// The image of a system pointer or icon, size x size pixels (0 = its default size, otherwise
// clamped to 8..256); an empty image for an id that is none. Pointers carry their hotspot.
Image systemPointer(int id, int size = 0);

} // namespace os2render
