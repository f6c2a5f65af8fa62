// What the screen shows: every window's surface, painted from the batches its process sends and
// composed in z-order with the drag image and the mouse pointer on top.
#pragma once

#include "os2render/compositor.h"
#include "os2render/palette.h"
#include "os2render/renderer.h"
#include "os2render/text.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <unordered_set>
#include <span>
#include <string>

namespace os2server {

class WindowManager;
class Pointers;

class Display {
  public:
    Display(WindowManager &wm, Pointers &pointers, int width, int height);

    // A batch for a window; false when the window is unknown, or (*overBudget set) when its
    // process has no room left for the window's surface.
    bool paint(uint32_t hwnd, uint32_t flags, std::span<const uint8_t> batch,
               bool *overBudget = nullptr);
    // The most surface memory the windows of one process may hold together.
    void setSurfaceBudget(uint64_t bytes) { budget_ = bytes; }
    os2render::TextLayout layoutText(const os2render::Rect &rect, std::string_view cp850,
                                     uint32_t flags);
    // The windows are gone: their surfaces are freed now, not at the next composition.
    void forget(const std::vector<uint32_t> &hwnds);
    // Recomposes what changed; the screen is then current.
    void compose();
    bool screenshot(const std::string &path, uint32_t hwnd, std::string *error);
    uint32_t pixel(int x, int y);
    nlohmann::json stats() const;
    // The composed screen shared with viewers: a memory file of width × height ARGB32 pixels,
    // top row first. recompose() copies what changed into it and returns those rectangles.
    int screenFd();
    std::vector<os2wire::DeviceRect> recomposeForViewers();

  private:
    os2render::PointerLookup lookup();
    WindowManager &wm_;
    Pointers &pointers_;
    os2render::TextEngine text_;
    os2render::Palette palette_;
    os2render::Renderer renderer_;
    os2render::Compositor compositor_;
    struct WindowSurface {
        os2render::Surface surface;
        os2render::DrawState state;
        uint32_t pid = 0;   // the window's process, whose budget the surface counts against
        uint64_t bytes = 0; // what it counts
    };
    static uint64_t surfaceBytes(int32_t cx, int32_t cy);
    // The window's surface at its size, made or resized within its process's budget; null when
    // the budget does not allow it.
    WindowSurface *surfaceFor(uint32_t hwnd, int32_t cx, int32_t cy);
    std::map<uint32_t, WindowSurface> surfaces_;
    std::map<uint32_t, uint64_t> usage_; // pid → bytes of its surfaces
    uint64_t budget_ = UINT64_MAX;
    uint64_t overBudget_ = 0;
    uint64_t batches_ = 0, rejected_ = 0;
    int screenFd_ = -1;
    uint8_t *shared_ = nullptr;
    bool sharedFresh_ = true;
    std::vector<os2render::DeviceRect> lastDamage_; // composed but not yet copied for viewers
};

} // namespace os2server
