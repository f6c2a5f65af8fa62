// Renders a sample screen (desktop, two frame windows with a container, a message box, the
// pointer and a drag image) and a sheet of the system pointers, for looking at by eye.
//   render_sample OUT_DIR
#include "os2render/compositor.h"
#include "os2render/pointers.h"
#include "os2render/renderer.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace os2render;
namespace draw = os2wire::draw;
namespace look = os2wire::draw::look;
using draw::Encoder;

namespace {

struct Window {
    uint32_t id;
    Rect screen;
    std::optional<Rect> clip;
    std::unique_ptr<Surface> surface;
};

class Sample {
  public:
    Sample() : renderer_(text_, palette_) {
        lookup_ = [this](uint32_t hptr, const PointerQuery &q) -> std::optional<ImageView> {
            int size = q.width ? q.width : (q.mini ? 20 : 0);
            auto key = std::make_pair(int(hptr), size);
            auto it = images_.find(key);
            if (it == images_.end()) {
                Image image = systemPointer(int(hptr), size);
                if (image.empty())
                    return std::nullopt;
                it = images_.emplace(key, std::move(image)).first;
            }
            return it->second.view();
        };
    }

    Window &add(uint32_t id, Rect screen, std::optional<Rect> clip = {}) {
        auto &w = windows_.emplace_back(Window{id, screen, clip, nullptr});
        w.surface =
            std::make_unique<Surface>(screen.xRight - screen.xLeft, screen.yTop - screen.yBottom);
        return w;
    }
    void paint(Window &w, const Encoder &e) {
        RenderResult r = renderer_.render(*w.surface, e.bytes(), lookup_);
        if (!r.clean())
            std::fprintf(stderr, "window %u: unclean batch (%u bad values, %u missing)\n", w.id,
                         r.badValues, r.missingPointers);
    }
    int lineHeight() { return text_.metrics().lineHeight; }
    int width(std::string_view s) { return text_.width(s); }

    std::vector<Layer> layers() {
        std::vector<Layer> out;
        for (auto &w : windows_)
            out.push_back({w.id, w.surface.get(), w.screen, w.clip});
        return out;
    }
    TextEngine &text() { return text_; }

  private:
    TextEngine text_;
    Palette palette_;
    Renderer renderer_;
    PointerLookup lookup_;
    std::map<std::pair<int, int>, Image> images_;
    std::vector<Window> windows_;
};

// An enlarged crop, for looking at single pixels.
void zoom(const Surface &from, DeviceRect area, int factor, const std::string &path) {
    Image crop = from.toImage(area);
    Image big(crop.width * factor, crop.height * factor);
    for (int y = 0; y < big.height; ++y)
        for (int x = 0; x < big.width; ++x)
            big.at(x, y) = crop.at(x / factor, y / factor);
    std::vector<uint8_t> png = encodePng(big);
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(png.data(), 1, png.size(), f);
        std::fclose(f);
    }
}

Rect local(const Rect &r) {
    return Rect{0, 0, r.xRight - r.xLeft, r.yTop - r.yBottom};
}

// A frame with its title bar, buttons and a client; returns the client's screen rectangle.
Rect frame(Sample &s, uint32_t id, Rect screen, std::string_view title, bool active,
           uint32_t icon) {
    Window &f = s.add(id, screen);
    Encoder e;
    look::frameBorder(e, local(screen), look::kSizeBorder, active);
    f.surface->fill(0xCCCCCC);
    s.paint(f, e);

    const int b = look::kSizeBorder + 1, th = look::kTitleBarHeight;
    Rect inner{screen.xLeft + b, screen.yBottom + b, screen.xRight - b, screen.yTop - b};
    Rect sys{inner.xLeft, inner.yTop - th, inner.xLeft + th, inner.yTop};
    Rect mm{inner.xRight - 2 * th, inner.yTop - th, inner.xRight, inner.yTop};
    Rect bar{sys.xRight, inner.yTop - th, mm.xLeft, inner.yTop};
    Window &ws = s.add(id + 1, sys, screen);
    e.clear();
    look::sysMenuButton(e, local(sys), icon);
    s.paint(ws, e);
    Window &wt = s.add(id + 2, bar, screen);
    e.clear();
    look::titleBar(e, local(bar), title, active);
    s.paint(wt, e);
    Window &wm = s.add(id + 3, mm, screen);
    e.clear();
    look::minMaxButtons(e, local(mm), false);
    s.paint(wm, e);
    return Rect{inner.xLeft, inner.yBottom, inner.xRight, inner.yTop - th};
}

void container(Sample &s, uint32_t id, Rect screen, Rect clip) {
    Window &w = s.add(id, screen, clip);
    Encoder e;
    Rect r = local(screen);
    e.fillRect(r, draw::sysclr::kWindow);
    int lh = s.lineHeight();
    // The two-line title and its separator.
    Rect title{r.xLeft + 2, r.yTop - 2 * lh - 4, r.xRight - 2, r.yTop - 2};
    e.textBox(title, "Vaskelor Icons\nC:\\OS2\\APPS", draw::dt::kCenter | draw::dt::kTop,
              draw::sysclr::kWindowText, draw::sysclr::kWindow, draw::textopt::kMultiLine);
    look::separator(e, r.xLeft, r.xRight, title.yBottom - 2);
    struct Rec {
        uint32_t icon;
        const char *title;
        bool selected, source;
    };
    const Rec recs[] = {
        {20, "Folder", false, false},     {22, "Program\nObject", true, false},
        {19, "READ.ME", false, true},     {12, "Unreadable icon file", false, false},
        {21, "Many Files", false, false}, {11, "Info", false, false},
    };
    int x = 12, y = title.yBottom - 8 - look::kIconSize - 2 * lh - 2;
    for (const Rec &rec : recs) {
        look::iconRecord(e, x, y, 72, 2 * lh, rec.icon, rec.title, rec.selected, rec.source);
        x += 84;
        if (x + 72 > r.xRight) {
            x = 12;
            y -= look::kIconSize + 2 * lh + 14;
        }
    }
    s.paint(w, e);
}

} // namespace

int main(int argc, char **argv) {
    std::string dir = argc > 1 ? argv[1] : ".";
    Sample s;
    std::printf("font: %s, line height %d, ascender %d, descender %d, 'Vaskelor' is %d px\n",
                s.text().resolvedFamily().c_str(), s.lineHeight(), s.text().metrics().ascender,
                s.text().metrics().descender, s.width("Vaskelor"));

    // The desktop with a few objects.
    Window &desk = s.add(1, Rect{0, 0, 1024, 768});
    {
        Encoder e;
        look::desktopBackground(e, local(desk.screen));
        int lh = s.lineHeight();
        const std::pair<uint32_t, const char *> objs[] = {
            {20, "OS/2 System"}, {21, "Templates"}, {22, "OS/2 Window"}, {19, "Vaskelor.txt"}};
        int y = 768 - 10 - look::kIconSize - 2 * lh;
        for (auto &[icon, name] : objs) {
            look::iconRecord(e, 10, y, 80, 2 * lh, icon, name, icon == 21, false, look::kIconSize,
                             draw::sysclr::kIconText);
            y -= look::kIconSize + 2 * lh + 12;
        }
        s.paint(desk, e);
    }

    // An inactive window behind, an active one in front.
    Rect c1 = frame(s, 100, Rect{140, 260, 560, 600}, "\xFFOS/2 System - Icon View", false, 20);
    container(s, 105, c1, c1);
    Rect c2 = frame(s, 200, Rect{330, 150, 830, 520}, "\xFFVaskelor - Icon View", true, 12);
    container(s, 205, c2, c2);

    // A message box.
    Rect mb{420, 80, 780, 220};
    Rect mbClient = frame(s, 300, mb, "\xFFVaskelor", true, 0);
    {
        Window &w = s.add(305, mbClient, mb);
        Encoder e;
        Rect r = local(mbClient);
        e.fillRect(r, draw::sysclr::kDialogBackground);
        e.pointer(12, r.yTop - 12 - 32, 13, draw::dp::kNormal, 32, 32);
        e.textBox(Rect{56, 40, r.xRight - 12, r.yTop - 12},
                  "The icon file cannot be read. It may be damaged or in a format this "
                  "program does not know. Caf\x82 \x8E\x99\x9A \xE1.",
                  draw::dt::kLeft | draw::dt::kTop | draw::dt::kWordBreak,
                  draw::sysclr::kWindowStaticText, draw::sysclr::kDialogBackground,
                  draw::textopt::kMultiLine);
        int bw = 64, bh = 26;
        look::pushButton(e, Rect{(r.xRight - bw) / 2, 8, (r.xRight + bw) / 2, 8 + bh}, "~OK", false,
                         true);
        s.paint(w, e);
    }

    Compositor comp(1024, 768);
    comp.setLayers(s.layers());
    Image arrow = systemPointer(sptr::kArrow);
    comp.setPointerImage(arrow.view());
    comp.setPointerPosition(600, 300);
    Image dragIcon = systemPointer(sptr::kFile, 40);
    comp.setDragImage(dragIcon.view(), 900, 640);
    comp.compose();
    std::string error;
    if (!comp.writePng(dir + "/sample-screen.png", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    zoom(comp.screen(), {325, 240, 260, 150}, 3, dir + "/zoom-frame.png");
    zoom(comp.screen(), {420, 545, 360, 145}, 3, dir + "/zoom-msgbox.png");
    zoom(comp.screen(), {326, 244, 60, 40}, 10, dir + "/zoom-corner.png");
    zoom(comp.screen(), {760, 244, 72, 40}, 10, dir + "/zoom-minmax.png");

    // The pointer sheet: every system pointer at 32 and 40, on white and on the desktop colour.
    auto ids = systemPointerIds();
    Surface sheet(int(ids.size()) * 48 + 8, 4 * 48 + 8, 0xFFFFFF);
    {
        Renderer r(s.text(), Palette{});
        Encoder e;
        e.fillRect(Rect{0, 0, sheet.width(), 2 * 48 + 4}, draw::sysclr::kBackground);
        int x = 8;
        for (int id : ids) {
            e.pointer(x, 4 + 3 * 48, uint32_t(id), 0, 32, 32);
            e.pointer(x, 4 + 2 * 48, uint32_t(id), 0, 40, 40);
            e.pointer(x, 4 + 48, uint32_t(id), 0, 32, 32);
            e.pointer(x, 4, uint32_t(id), 0, 40, 40);
            x += 48;
        }
        std::map<std::pair<int, int>, Image> cache;
        PointerLookup lookup = [&](uint32_t h, const PointerQuery &q) -> std::optional<ImageView> {
            auto key = std::make_pair(int(h), q.width);
            auto it = cache.find(key);
            if (it == cache.end())
                it = cache.emplace(key, systemPointer(int(h), q.width)).first;
            if (it->second.empty())
                return std::nullopt;
            return it->second.view();
        };
        r.render(sheet, e.bytes(), lookup);
    }
    zoom(sheet, sheet.bounds(), 2, dir + "/zoom-pointers.png");
    if (!sheet.writePng(dir + "/sample-pointers.png", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s/sample-screen.png and %s/sample-pointers.png\n", dir.c_str(),
                dir.c_str());
    return 0;
}
