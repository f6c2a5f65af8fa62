// OS/2's own values that the server's requests and its window manager use: return codes, PM error
// ids, and the window, message and key constants of PM. They are OS/2's, not the server's.
#pragma once

#include "draw.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace os2server {

constexpr uint32_t NO_ERROR = 0, ERROR_INVALID_FUNCTION = 1, ERROR_FILE_NOT_FOUND = 2,
                   ERROR_TOO_MANY_OPEN_FILES = 4, ERROR_ACCESS_DENIED = 5,
                   ERROR_NOT_ENOUGH_MEMORY = 8, ERROR_NOT_SUPPORTED = 50,
                   ERROR_INVALID_PARAMETER = 87, ERROR_INVALID_NAME = 123,
                   ERROR_ALREADY_EXISTS = 183, ERROR_INVALID_PROCID = 303,
                   ERROR_QUE_PROC_NOT_OWNED = 330, ERROR_QUE_DUPLICATE = 332,
                   ERROR_QUE_ELEMENT_NOT_EXIST = 333, ERROR_QUE_NO_MEMORY = 334,
                   ERROR_QUE_INVALID_NAME = 335, ERROR_QUE_INVALID_PRIORITY = 336,
                   ERROR_QUE_INVALID_HANDLE = 337, ERROR_QUE_EMPTY = 342,
                   ERROR_QUE_NAME_NOT_EXIST = 343, ERROR_INVALID_ADDRESS = 487;

constexpr uint32_t HWND_DESKTOP = 1, HWND_OBJECT = 2, HWND_TOP = 3, HWND_BOTTOM = 4;
constexpr uint32_t WS_VISIBLE = 0x80000000u, WS_DISABLED = 0x40000000u;
constexpr uint32_t SWP_SIZE = 0x1, SWP_MOVE = 0x2, SWP_ZORDER = 0x4, SWP_SHOW = 0x8,
                   SWP_HIDE = 0x10, SWP_ACTIVATE = 0x80;
constexpr uint32_t QW_NEXT = 0, QW_PREV = 1, QW_TOP = 2, QW_BOTTOM = 3, QW_OWNER = 4, QW_PARENT = 5,
                   QW_FRAMEOWNER = 8;
constexpr uint32_t WM_PAINT = 0x23, WM_TIMER = 0x24, WM_QUIT = 0x2A, WM_MOUSEMOVE = 0x70,
                   WM_BUTTON1DOWN = 0x71, WM_CHAR = 0x7A, WM_BEGINDRAG = 0x420,
                   WM_BUTTON2MOTIONSTART = 0x414, WM_VSCROLL = 0x31, WM_HSCROLL = 0x32;
constexpr uint32_t KC_SHIFT = 0x8, KC_CTRL = 0x10, KC_ALT = 0x20;
constexpr uint32_t PMERR_INVALID_HWND = 0x1001, PMERR_PARAMETER_OUT_OF_RANGE = 0x1003,
                   PMERR_NO_MSG_QUEUE = 0x1036, PMERR_MSG_QUEUE_ALREADY_EXISTS = 0x1052,
                   PMERR_INVALID_PARAMETERS = 0x1208, PMERR_INVALID_FLAG = 0x1019,
                   PMERR_CALL_FROM_WRONG_THREAD = 0x1009, PMERR_HEAP_OUT_OF_MEMORY = 0x1011,
                   PMERR_INVALID_HPTR = 0x101B, PMERR_INVALID_RESOURCE_FORMAT = 0x1034;
constexpr uint32_t kErrorSeverity = 0x00080000u; // SEVERITY_ERROR in the high word

// A PM error id as the calls return it: with SEVERITY_ERROR.
constexpr uint32_t pmError(uint32_t code) {
    return kErrorSeverity | code;
}

// A guest's window positions and sizes are kept within the range drawing works in, and sums
// along a chain of parents are made wide, so no chain, however deep, overflows a coordinate.
inline int32_t clampPosition(int32_t v) {
    return os2wire::draw::clampCoord(v);
}

inline int32_t clampExtent(int32_t v) {
    return std::clamp(v, 0, os2wire::draw::kCoordLimit);
}

inline int32_t saturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

} // namespace os2server
