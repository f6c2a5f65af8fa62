#include "display.h"

#include "pm.h"
#include "pointers.h"

#include "os2render/pointers.h"

namespace os2server {
namespace {

// A window that never painted shows the dialog background, as an unpainted PM window would look.
constexpr uint32_t kUnpainted = 0xCCCCCC;

os2render::ImageView viewOf(const os2::icon::Image &image) {
    os2render::ImageView v;
    v.width = image.width;
    v.height = image.height;
    v.hotspotX = image.hotspotX;
    v.hotspotY = image.hotspotY;
    v.argb = image.argb.empty() ? nullptr : image.argb.data();
    v.invert = image.invert.empty() ? nullptr : image.invert.data();
    return v;
}

} // namespace

Display::Display(WindowManager &wm, Pointers &pointers, int width, int height)
    : wm_(wm), pointers_(pointers), renderer_(text_, palette_), compositor_(width, height) {
    compositor_.setBackground(0x808080);
    pointers_.setSystemImages([](uint32_t id, int size) -> std::optional<os2::icon::Image> {
        if (!os2render::isSystemPointer(static_cast<int>(id)))
            return std::nullopt;
        os2render::Image img = os2render::systemPointer(static_cast<int>(id), size);
        os2::icon::Image out(img.width, img.height);
        out.hotspotX = img.hotspotX;
        out.hotspotY = img.hotspotY;
        out.argb = img.argb;
        if (!img.invert.empty())
            out.invert = img.invert;
        return out;
    });
    if (auto arrow = pointers_.system(1))
        if (const Pointer *p = pointers_.find(*arrow))
            compositor_.setPointerImage(viewOf(p->image));
}

os2render::PointerLookup Display::lookup() {
    return [this](uint32_t hptr,
                  const os2render::PointerQuery &) -> std::optional<os2render::ImageView> {
        const Pointer *p = pointers_.find(hptr);
        if (p == nullptr && hptr >= Pointers::kSystemBase)
            if (auto h = pointers_.system(hptr - Pointers::kSystemBase))
                p = pointers_.find(*h);
        if (p == nullptr || p->image.width == 0)
            return std::nullopt;
        return viewOf(p->image);
    };
}

bool Display::paint(uint32_t hwnd, uint32_t flags, std::span<const uint8_t> batch) {
    int32_t cx = 0, cy = 0;
    if (!wm_.windowSize(hwnd, &cx, &cy))
        return false;
    auto it = surfaces_.find(hwnd);
    if (it == surfaces_.end())
        it = surfaces_.emplace(hwnd, WindowSurface{os2render::Surface(cx, cy, kUnpainted), {}}).first;
    WindowSurface &ws = it->second;
    if (ws.surface.width() != cx || ws.surface.height() != cy)
        ws.surface.resize(cx, cy, kUnpainted);
    if (flags & os2wire::kPaintBegin)
        ws.state = os2render::DrawState{};
    os2render::Rect whole{0, 0, cx, cy};
    auto result = renderer_.render(ws.surface, batch, lookup(), std::span(&whole, 1), ws.state);
    ++batches_;
    if (!result.clean())
        ++rejected_;
    return true;
}

os2render::TextLayout Display::layoutText(const os2render::Rect &rect, std::string_view cp850,
                                          uint32_t flags) {
    return text_.layout(rect, cp850, flags, 0);
}

void Display::compose() {
    std::vector<os2render::Layer> layers;
    std::vector<uint32_t> live;
    for (const WindowManager::Visible &v : wm_.visibleWindows()) {
        live.push_back(v.hwnd);
        auto it = surfaces_.find(v.hwnd);
        if (it == surfaces_.end())
            it = surfaces_
                     .emplace(v.hwnd,
                              WindowSurface{os2render::Surface(v.cx, v.cy, kUnpainted), {}})
                     .first;
        if (it->second.surface.width() != v.cx || it->second.surface.height() != v.cy)
            it->second.surface.resize(v.cx, v.cy, kUnpainted);
        os2render::Layer layer;
        layer.id = v.hwnd;
        layer.surface = &it->second.surface;
        layer.screen = os2render::Rect{v.x, v.y, v.x + v.cx, v.y + v.cy};
        layer.clip = os2render::Rect{v.clipLeft, v.clipBottom, v.clipRight, v.clipTop};
        layers.push_back(layer);
    }
    // Surfaces of windows that are gone or hidden are dropped; a shown window paints again.
    std::erase_if(surfaces_, [&](const auto &s) {
        return std::find(live.begin(), live.end(), s.first) == live.end() &&
               !wm_.windowSize(s.first, nullptr, nullptr);
    });
    compositor_.setLayers(std::move(layers));
    int32_t px, py;
    wm_.pointerPosition(&px, &py);
    compositor_.setPointerPosition(px, py);
    const os2wire::DragState &drag = wm_.dragState();
    const Pointer *image = drag.active ? pointers_.find(drag.image) : nullptr;
    if (image != nullptr && image->image.width > 0)
        compositor_.setDragImage(viewOf(image->image), px - drag.cxOffset, py - drag.cyOffset);
    else
        compositor_.setDragImage(os2render::ImageView{}, 0, 0);
    compositor_.compose();
}

bool Display::screenshot(const std::string &path, uint32_t hwnd, std::string *error) {
    compose();
    if (hwnd == 0)
        return compositor_.writePng(path, error);
    for (const WindowManager::Visible &v : wm_.visibleWindows())
        if (v.hwnd == hwnd)
            return compositor_.writePng(path, os2render::Rect{v.x, v.y, v.x + v.cx, v.y + v.cy},
                                        error);
    *error = "window " + std::to_string(hwnd) + " is not on the screen";
    return false;
}

uint32_t Display::pixel(int x, int y) {
    compose();
    return compositor_.pixel(x, y);
}

nlohmann::json Display::stats() const {
    return {{"batches", batches_}, {"imperfect_batches", rejected_}, {"surfaces", surfaces_.size()}};
}

} // namespace os2server
