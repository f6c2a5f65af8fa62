// The screen: windows' surfaces composed in z-order, then the drag image and the mouse pointer,
// recomposed only where something changed.
#pragma once

#include "os2render/image.h"
#include "os2render/surface.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace os2render {

// One visible window as the screen shows it. Rectangles are PM screen coordinates (origin at
// the bottom-left of the screen, y up, xRight/yTop exclusive).
struct Layer {
    uint32_t id = 0;            // the window handle: identifies the layer between calls
    Surface *surface = nullptr; // its pixels; the surface's lower-left lands on screen's corner
    Rect screen{};              // where the window is
    std::optional<Rect> clip;   // the intersection of its parents' rectangles, for children
};

class Compositor {
  public:
    explicit Compositor(int width = 1024, int height = 768, uint32_t background = 0x000000);

    int width() const { return screen_.width(); }
    int height() const { return screen_.height(); }
    void resize(int width, int height);
    void setBackground(uint32_t rgb); // what shows where no window is

    // The visible windows, bottom of the z-order first. The surfaces must stay alive until the
    // next setLayers(); their damage is taken by compose().
    void setLayers(std::vector<Layer> layers);

    // The mouse pointer: its image and where its hotspot is (PM screen coordinates).
    void setPointerImage(const ImageView &image);
    void setPointerPosition(int x, int y);
    void showPointer(bool visible);
    // The drag image, hotspot at (x, y) in PM screen coordinates, drawn translucent; an empty
    // image removes it.
    void setDragImage(const ImageView &image, int x, int y, double alpha = 0.75);
    void moveDragImage(int x, int y);

    // Everything must be redrawn (e.g. a viewer attached).
    void invalidate() { addDamage(screen_.bounds()); }
    void invalidate(const DeviceRect &area) { addDamage(area); }

    // Recomposes what changed since the last call and returns those rectangles (device
    // coordinates, top-down), for a viewer to upload.
    std::vector<DeviceRect> compose();

    const Surface &screen() const { return screen_; }
    // A pixel of the composed screen (call compose() first).
    uint32_t pixel(int x, int y, Origin origin = Origin::Pm) const {
        return screen_.pixel(x, y, origin);
    }
    bool writePng(const std::string &path, std::string *error = nullptr) const {
        return screen_.writePng(path, error);
    }
    // One window as it is seen on the screen (its children included), by its PM screen rectangle.
    bool writePng(const std::string &path, const Rect &pmArea, std::string *error = nullptr) const {
        return screen_.writePng(path, screen_.toDevice(pmArea), error);
    }

    DeviceRect toDevice(const Rect &pm) const { return screen_.toDevice(pm); }

  private:
    struct Placed {
        uint32_t id;
        Surface *surface;
        DeviceRect rect;    // device rectangle of the window
        DeviceRect visible; // rect clipped by its parents and the screen
    };
    Placed place(const Layer &layer) const;
    DeviceRect pointerRect() const;
    DeviceRect dragRect() const;
    void addDamage(const DeviceRect &area);
    void paint(const DeviceRect &area);

    Surface screen_;
    uint32_t background_;
    std::vector<Placed> layers_;
    std::vector<DeviceRect> pending_;

    Image pointer_;
    int pointerX_ = 0, pointerY_ = 0; // hotspot, PM screen coordinates
    bool pointerVisible_ = true;
    Image drag_;
    int dragX_ = 0, dragY_ = 0;
    double dragAlpha_ = 0.75;
};

} // namespace os2render
