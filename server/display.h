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

    // A batch for a window; false when the window is unknown.
    bool paint(uint32_t hwnd, uint32_t flags, std::span<const uint8_t> batch);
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
    };
    std::map<uint32_t, WindowSurface> surfaces_;
    uint64_t batches_ = 0, rejected_ = 0;
    int screenFd_ = -1;
    uint8_t *shared_ = nullptr;
    bool sharedFresh_ = true;
    std::vector<os2render::DeviceRect> lastDamage_; // composed but not yet copied for viewers
};

} // namespace os2server
