/*
 * Keeps one drawing surface per window, renders batches into it and stacks the surfaces into one
 * screen image. A batch enters through paint, which asks surfaceFor for a surface of the window's
 * present size and renders into it; compose later hands the visible windows' surfaces to the
 * compositor as layers. Screenshots, pixel reads and viewers each compose first, so they see the
 * current state. The damage that composing yields gathers in lastDamage_ until recomposeForViewers
 * copies those rectangles to shared memory. surfaces_ and the per-process byte counts in usage_
 * must change together, since the budget check relies on both.
 */
#include "display.h"

#include "pm.h"
#include "pointers.h"

#include "os2render/pointers.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace os2server {
namespace {

// A window that never painted shows the dialog background, as an unpainted PM window would look.
constexpr uint32_t kUnpainted = 0xCCCCCC;

// The view borrows the image's pixel buffers, so the image must outlive it. An empty buffer
// becomes a null pointer.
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

namespace {
// SPTR_ARROW and SPTR_ILLEGAL.
constexpr uint32_t kArrowPointer = 1, kNoDropPointer = 18;
} // namespace

// renderer_ is built from text_ and palette_, so those two must stay declared before it in the
// class.
Display::Display(WindowManager &wm, Pointers &pointers, int width, int height)
    : wm_(wm), pointers_(pointers), renderer_(text_, palette_), compositor_(width, height) {
    compositor_.setBackground(0x808080);
    // Set before the first call to system() below. The lambda captures nothing, so it does not
    // depend on this object's lifetime.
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
        if (auto image = pointers_.image(*arrow))
            compositor_.setPointerImage(viewOf(*image));
    // The font is loaded now, as an X server loads its fonts at start: else the first program to
    // measure or draw a text (the first title on the desktop) waits milliseconds for it.
    namespace dt = os2wire::draw::dt;
    text_.layout(os2render::Rect{0, 0, 4096, 256}, "Mg", dt::kQueryExtent | dt::kLeft | dt::kTop,
                 0);
}

// Finds pointer images for one render. Copies of the returned function share the same pinned list,
// so the images stay held until the last copy is gone.
os2render::PointerLookup Display::lookup() {
    // The images a render draws stay alive until it returns, whatever the cache lets go of
    // meanwhile: they are held by the lookup the render is given.
    auto pinned = std::make_shared<std::vector<std::shared_ptr<const os2::icon::Image>>>();
    return [this, pinned](uint32_t hptr,
                          const os2render::PointerQuery &) -> std::optional<os2render::ImageView> {
        std::shared_ptr<const os2::icon::Image> image = pointers_.image(hptr);
        // A handle with neither an image nor an entry may still name a system pointer by number:
        // kSystemBase + 1 asks for system pointer 1. The find() test keeps a known handle without
        // an image from being replaced by a system one.
        if (image == nullptr && pointers_.find(hptr) == nullptr && hptr >= Pointers::kSystemBase)
            if (auto h = pointers_.system(hptr - Pointers::kSystemBase))
                image = pointers_.image(*h);
        if (image == nullptr || image->width == 0)
            return std::nullopt;
        pinned->push_back(image);
        return viewOf(*image);
    };
}

// Both sides are clamped and widened to 64 bits before multiplying, so a negative size costs
// nothing and the product cannot wrap as an int would. A 100 × 50 window takes 100 * 50 * 4 =
// 20000 bytes.
uint64_t Display::surfaceBytes(int32_t cx, int32_t cy) {
    auto side = [](int32_t v) {
        return static_cast<uint64_t>(std::clamp(v, 0, os2render::kMaxSurfaceSize));
    };
    return side(cx) * side(cy) * 4;
}

// Returns the window's surface, made or resized to fit, or null when that would take its process
// over budget. On null an existing surface keeps its old size and its count. The pointer stays
// good while other windows are added, because map entries do not move.
Display::WindowSurface *Display::surfaceFor(uint32_t hwnd, int32_t cx, int32_t cy) {
    auto it = surfaces_.find(hwnd);
    uint64_t want = surfaceBytes(cx, cy);
    // Equal bytes are not enough: 100 × 50 and 50 × 100 both take 20000, so the sides are compared
    // too, clamped as the byte count was.
    if (it != surfaces_.end() && it->second.bytes == want &&
        it->second.surface.width() == std::clamp(cx, 0, os2render::kMaxSurfaceSize) &&
        it->second.surface.height() == std::clamp(cy, 0, os2render::kMaxSurfaceSize))
        return &it->second;
    uint32_t pid = wm_.windowProcess(hwnd);
    uint64_t had = it != surfaces_.end() ? it->second.bytes : 0;
    // Only growth is checked, so a process at its limit can still shrink a window. The old
    // surface's bytes are taken off first: with 10 MB in use, going from 4 MB to 6 MB is judged as
    // 12 MB.
    if (want > had && usage_[pid] - had + want > budget_) {
        // Surfaces freed by paths that did not tell us would refuse wrongly: count afresh first.
        usage_.clear();
        for (const auto &[h, ws] : surfaces_)
            usage_[ws.pid] += ws.bytes;
        if (usage_[pid] - had + want > budget_) {
            ++overBudget_;
            return nullptr;
        }
    }
    if (it == surfaces_.end())
        it = surfaces_.emplace(hwnd, WindowSurface{os2render::Surface(cx, cy, kUnpainted), {}})
                 .first;
    else
        it->second.surface.resize(cx, cy, kUnpainted);
    usage_[pid] = usage_[pid] - had + want;
    it->second.pid = pid;
    it->second.bytes = want;
    return &it->second;
}

// False means an unknown window or no budget, and *overBudget tells them apart. It is set to true
// but not cleared here, so the caller must start it at false. A batch that renders imperfectly
// still returns true and is counted in rejected_.
bool Display::paint(uint32_t hwnd, uint32_t flags, std::span<const uint8_t> batch,
                    bool *overBudget) {
    int32_t cx = 0, cy = 0;
    if (!wm_.windowSize(hwnd, &cx, &cy))
        return false;
    WindowSurface *found = surfaceFor(hwnd, cx, cy);
    if (found == nullptr) {
        if (overBudget != nullptr)
            *overBudget = true;
        return false;
    }
    WindowSurface &ws = *found;
    // The drawing state lives with the surface, so a later batch without kPaintBegin carries on
    // with what the previous one left.
    if (flags & os2wire::kPaintBegin)
        ws.state = os2render::DrawState{};
    std::vector<os2render::Rect> region;
    if (flags & os2wire::kPaintUpdate)
        for (const UpdateRect &u : wm_.paintRegion(hwnd))
            region.push_back(os2render::Rect{u.xLeft, u.yBottom, u.xRight, u.yTop});
    else
        region.push_back(os2render::Rect{0, 0, cx, cy});
    auto result = renderer_.render(ws.surface, batch, lookup(), region, ws.state);
    ++batches_;
    if (!result.clean())
        ++rejected_;
    return true;
}

os2render::TextLayout Display::layoutText(const os2render::Rect &rect, std::string_view cp850,
                                          uint32_t flags) {
    return text_.layout(rect, cp850, flags, 0);
}

// The bytes go back to the process before the entry holding its pid and size is erased. A window
// without a surface is skipped.
void Display::forget(const std::vector<uint32_t> &hwnds) {
    for (uint32_t hwnd : hwnds)
        if (auto it = surfaces_.find(hwnd); it != surfaces_.end()) {
            usage_[it->second.pid] -= it->second.bytes;
            surfaces_.erase(it);
        }
}

void Display::compose() {
    std::vector<os2render::Layer> layers;
    std::unordered_set<uint32_t> live;
    for (const WindowManager::Visible &v : wm_.visibleWindows()) {
        // Marked before the budget check, so a window refused a larger surface does not lose the
        // one it has in the sweep below.
        live.insert(v.hwnd);
        // A window its process has no surface budget left for is not shown.
        WindowSurface *ws = surfaceFor(v.hwnd, v.cx, v.cy);
        if (ws == nullptr)
            continue;
        os2render::Layer layer;
        layer.id = v.hwnd;
        layer.surface = &ws->surface;
        // Left, bottom, right, top: a 100 × 50 window at (10, 20) gives {10, 20, 110, 70}.
        layer.screen = os2render::Rect{v.x, v.y, v.x + v.cx, v.y + v.cy};
        layer.clip = os2render::Rect{v.clipLeft, v.clipBottom, v.clipRight, v.clipTop};
        layers.push_back(layer);
    }
    // Surfaces of windows that are gone or hidden are dropped; a shown window paints again.
    std::erase_if(surfaces_, [&](const auto &s) {
        // Both tests must hold: a window off the visible list keeps its surface as long as
        // windowSize still knows it. The live test also protects the surfaces whose addresses were
        // just put in the layers.
        bool gone = live.count(s.first) == 0 && !wm_.windowSize(s.first, nullptr, nullptr);
        if (gone)
            usage_[s.second.pid] -= s.second.bytes;
        return gone;
    });
    compositor_.setLayers(std::move(layers));
    int32_t px, py;
    wm_.pointerPosition(&px, &py);
    compositor_.setPointerPosition(px, py);
    // While a drag goes on its image is the pointer, its origin the DRAGIMAGE's offset from the
    // pointer's hotspot; over a window that would refuse the drop the system's no-drop pointer
    // shows instead, as on OS/2.
    const os2wire::DragState &drag = wm_.dragState();
    bool refused = drag.active && !drag.allowed;
    auto image = drag.active && !refused ? pointers_.image(drag.image) : nullptr;
    std::shared_ptr<const os2::icon::Image> pointer;
    if (auto h = pointers_.system(refused ? kNoDropPointer : kArrowPointer))
        pointer = pointers_.image(*h);
    if (pointer != nullptr && pointer->width > 0)
        compositor_.setPointerImage(viewOf(*pointer));
    // If the drag image cannot be found or is empty, the ordinary pointer stays visible.
    bool imageShown = image != nullptr && image->width > 0;
    compositor_.showPointer(!imageShown);
    if (imageShown) {
        os2render::ImageView view = viewOf(*image);
        view.hotspotX = 0; // the image's lower-left corner goes where the offset says
        view.hotspotY = view.height - 1;
        compositor_.setDragImage(view, px + drag.cxOffset, py + drag.cyOffset, 1.0);
    } else {
        compositor_.setDragImage(os2render::ImageView{}, 0, 0);
    }
    // Appended, not assigned: screenshot() and pixel() compose too, and viewers would miss the
    // changes those calls used up.
    for (const auto &d : compositor_.compose())
        lastDamage_.push_back(d);
}

// Window 0 means the whole screen. One window is cut from the composed screen, so whatever
// overlaps it is in the picture. error must not be null, as it is written when the window is not
// visible.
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

// Made on first use and kept; later calls return the same descriptor, so the caller must not close
// it. A failure stores nothing, and the next call tries again.
int Display::screenFd() {
    if (screenFd_ >= 0)
        return screenFd_;
    size_t size = static_cast<size_t>(compositor_.width()) * compositor_.height() * 4;
    int fd = ::memfd_create("os2-screen", MFD_CLOEXEC);
    // A new memory file has length zero, and touching a mapping beyond its end raises SIGBUS, so
    // it gets its full size before it is mapped.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return -1;
    }
    screenFd_ = fd;
    shared_ = static_cast<uint8_t *>(p);
    sharedFresh_ = true;
    return fd;
}

// Returns early, before composing, when there is no shared memory, which leaves the gathered
// damage in place for a later call.
std::vector<os2wire::DeviceRect> Display::recomposeForViewers() {
    std::vector<os2wire::DeviceRect> out;
    if (screenFd() < 0)
        return out;
    compose();
    // What the compositor recomposed is what the shared copy lacks; a new copy lacks everything.
    std::vector<os2render::DeviceRect> damage = lastDamage_;
    lastDamage_.clear();
    if (sharedFresh_) {
        damage = {os2render::DeviceRect{0, 0, compositor_.width(), compositor_.height()}};
        sharedFresh_ = false;
    }
    const os2render::Surface &screen = compositor_.screen();
    // Cairo requires a flush before the pixels are read directly, or pending drawing could be
    // missing from them.
    cairo_surface_flush(screen.cairo());
    const uint8_t *src = cairo_image_surface_get_data(screen.cairo());
    int stride = cairo_image_surface_get_stride(screen.cairo());
    int width = compositor_.width(), height = compositor_.height();
    for (const auto &d : damage) {
        // Clipped to the screen, since the copy below has no bounds check: x = -5 with width 20
        // becomes columns 0 to 15.
        int x0 = std::clamp(d.x, 0, width), y0 = std::clamp(d.y, 0, height);
        int x1 = std::clamp(d.x + d.width, 0, width), y1 = std::clamp(d.y + d.height, 0, height);
        if (x0 >= x1 || y0 >= y1)
            continue;
        // Copied row by row because cairo's rows are stride bytes apart, while the shared rows are
        // packed at width * 4.
        for (int y = y0; y < y1; ++y)
            std::memcpy(shared_ + (static_cast<size_t>(y) * width + x0) * 4,
                        src + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 4,
                        static_cast<size_t>(x1 - x0) * 4);
        out.push_back(os2wire::DeviceRect{x0, y0, x1 - x0, y1 - y0});
    }
    return out;
}

// surface_bytes is summed from the surfaces themselves, not taken from the budget's counts.
nlohmann::json Display::stats() const {
    uint64_t bytes = 0;
    for (const auto &[hwnd, ws] : surfaces_)
        bytes += uint64_t(ws.surface.width()) * uint64_t(ws.surface.height()) * 4;
    return {{"batches", batches_},
            {"imperfect_batches", rejected_},
            {"surfaces", surfaces_.size()},
            {"surface_bytes", bytes},
            {"surfaces_over_budget", overBudget_}};
}

} // namespace os2server
