// Scripting a session as a person would: message boxes, keys, the pointer and its buttons.
#pragma once

#include "session.h"

#include <chrono>
#include <optional>
#include <string>

namespace os2ctl {

// The message boxes shown and not yet closed, oldest first: [{hwnd, pid, title, text}].
nlohmann::json openBoxes(const Session &s);
// Waits for a box whose text contains `text` (any box for ""); the box's journal entry.
std::optional<nlohmann::json> waitBox(const Session &s, const std::string &text,
                                      std::chrono::milliseconds timeout);
// Closes the newest box (or the newest whose text contains `text`) as its OK button would.
bool dismissBox(Session &s, const std::string &text = "");
// Waits for a window whose text contains `text`; its listing entry.
std::optional<nlohmann::json> waitWindow(Session &s, const std::string &text,
                                         std::chrono::milliseconds timeout);

// Waits until the window is listed, shown, sized and runs no timer; its listing entry then.
std::optional<nlohmann::json> waitSettled(Session &s, uint32_t hwnd,
                                          std::chrono::milliseconds timeout);
// Waits until every window of class `windowClass` has read all its thread's messages.
bool waitClassIdle(Session &s, const std::string &windowClass);

// Keys by name, in any case: see keyNames(); false for a name that is none.
std::string keyNames();
bool isKeyName(const std::string &name);
bool pressKey(Session &s, const std::string &name, bool alt = false, bool ctrl = false,
              bool shift = false);
// A shift key ("Ctrl", "Shift" or "Alt") pressed or let go on its own, as during a drag.
bool keyEvent(Session &s, const std::string &modifier, bool down);
bool movePointer(Session &s, int x, int y);
bool buttonEvent(Session &s, int button, bool down);
bool click(Session &s, int x, int y, int button = 1);
// Turns the mouse wheel `notches` (positive: away from the user) with the pointer at (x, y).
bool wheel(Session &s, int x, int y, int notches);
// Presses the button at (x1, y1), moves in steps to (x2, y2) and releases it there; unpaced, the
// events follow each other as fast as the server takes them.
bool drag(Session &s, int x1, int y1, int x2, int y2, int button = 2, bool paced = true);

} // namespace os2ctl
