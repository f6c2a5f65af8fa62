#include "os2render/compositor.h"

#include "cairo_util.h"

#include <algorithm>
#include <unordered_map>

namespace os2render {

Compositor::Compositor(int width, int height, uint32_t background)
    : screen_(width, height, background), background_(background) {
    invalidate();
}

void Compositor::resize(int width, int height) {
    screen_ = Surface(width, height, background_);
    pending_.clear();
    for (Placed &p : layers_)
        p.visible = intersect(p.visible, screen_.bounds());
    invalidate();
}

void Compositor::setBackground(uint32_t rgb) {
    if (rgb == background_)
        return;
    background_ = rgb;
    invalidate();
}

void Compositor::addDamage(const DeviceRect &area) {
    DeviceRect a = intersect(area, screen_.bounds());
    if (!a.empty())
        pending_.push_back(a);
}

Compositor::Placed Compositor::place(const Layer &layer) const {
    Placed p{layer.id, layer.surface, screen_.toDevice(layer.screen), {}};
    DeviceRect visible = intersect(p.rect, screen_.bounds());
    if (layer.clip)
        visible = intersect(visible, screen_.toDevice(*layer.clip));
    // Only the part the surface covers can show; a surface smaller than its window leaves the
    // rest to the windows below until it is resized.
    if (layer.surface) {
        DeviceRect covered{p.rect.x, p.rect.bottom() - layer.surface->height(),
                           layer.surface->width(), layer.surface->height()};
        visible = intersect(visible, covered);
    } else {
        visible = {};
    }
    p.visible = visible;
    return p;
}

void Compositor::setLayers(std::vector<Layer> layers) {
    std::vector<Placed> next;
    next.reserve(layers.size());
    for (const Layer &l : layers)
        next.push_back(place(l));

    std::unordered_map<uint32_t, size_t> oldIndex, newIndex;
    for (size_t i = 0; i < layers_.size(); ++i)
        oldIndex[layers_[i].id] = i;
    for (size_t i = 0; i < next.size(); ++i)
        newIndex[next[i].id] = i;

    for (const Placed &o : layers_)
        if (!newIndex.count(o.id))
            addDamage(o.visible);
    for (const Placed &n : next) {
        auto it = oldIndex.find(n.id);
        if (it == oldIndex.end()) {
            addDamage(n.visible);
            continue;
        }
        const Placed &o = layers_[it->second];
        if (o.rect != n.rect || o.visible != n.visible || o.surface != n.surface) {
            addDamage(o.visible);
            addDamage(n.visible);
        }
    }
    // Where two windows swapped places in the z-order, their overlap shows the other one now.
    std::vector<std::pair<size_t, size_t>> common; // (old index, new index)
    for (size_t i = 0; i < next.size(); ++i) {
        auto it = oldIndex.find(next[i].id);
        if (it != oldIndex.end())
            common.emplace_back(it->second, i);
    }
    for (size_t a = 0; a < common.size(); ++a)
        for (size_t b = a + 1; b < common.size(); ++b) {
            bool wasBelow = common[a].first < common[b].first;
            bool isBelow = common[a].second < common[b].second;
            if (wasBelow == isBelow)
                continue;
            addDamage(intersect(next[common[a].second].visible, next[common[b].second].visible));
            addDamage(
                intersect(layers_[common[a].first].visible, layers_[common[b].first].visible));
        }
    layers_ = std::move(next);
}

DeviceRect Compositor::pointerRect() const {
    if (!pointerVisible_ || pointer_.empty())
        return {};
    int top = screen_.height() - 1 - pointerY_;
    return {pointerX_ - pointer_.hotspotX, top - pointer_.hotspotY, pointer_.width,
            pointer_.height};
}

DeviceRect Compositor::dragRect() const {
    if (drag_.empty())
        return {};
    int top = screen_.height() - 1 - dragY_;
    return {dragX_ - drag_.hotspotX, top - drag_.hotspotY, drag_.width, drag_.height};
}

namespace {

// Callers set the same image on every frame; only a real change is damage.
bool sameImage(const Image &have, const ImageView &want) {
    if (!want.valid())
        return have.empty();
    if (have.width != want.width || have.height != want.height || have.hotspotX != want.hotspotX ||
        have.hotspotY != want.hotspotY)
        return false;
    size_t n = size_t(want.width) * size_t(want.height);
    if (!std::equal(have.argb.begin(), have.argb.end(), want.argb))
        return false;
    if (have.invert.empty() != (want.invert == nullptr))
        return false;
    return have.invert.empty() ||
           std::equal(have.invert.begin(), have.invert.begin() + long(n), want.invert);
}

} // namespace

void Compositor::setPointerImage(const ImageView &image) {
    if (sameImage(pointer_, image))
        return;
    addDamage(pointerRect());
    pointer_ = Image::copyOf(image);
    addDamage(pointerRect());
}

void Compositor::setPointerPosition(int x, int y) {
    if (x == pointerX_ && y == pointerY_)
        return;
    addDamage(pointerRect());
    pointerX_ = x;
    pointerY_ = y;
    addDamage(pointerRect());
}

void Compositor::showPointer(bool visible) {
    if (visible == pointerVisible_)
        return;
    addDamage(pointerRect());
    pointerVisible_ = visible;
    addDamage(pointerRect());
}

void Compositor::setDragImage(const ImageView &image, int x, int y, double alpha) {
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (sameImage(drag_, image) && alpha == dragAlpha_) {
        moveDragImage(x, y);
        return;
    }
    addDamage(dragRect());
    drag_ = Image::copyOf(image);
    dragX_ = x;
    dragY_ = y;
    dragAlpha_ = alpha;
    addDamage(dragRect());
}

void Compositor::moveDragImage(int x, int y) {
    if (x == dragX_ && y == dragY_)
        return;
    addDamage(dragRect());
    dragX_ = x;
    dragY_ = y;
    addDamage(dragRect());
}

void Compositor::paint(const DeviceRect &area) {
    CairoPtr cr(cairo_create(screen_.cairo()));
    cairo_rectangle(cr.get(), area.x, area.y, area.width, area.height);
    cairo_clip(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    setRgb(cr.get(), background_);
    cairo_paint(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    for (const Placed &p : layers_) {
        DeviceRect part = intersect(p.visible, area);
        if (part.empty())
            continue;
        cairo_surface_flush(p.surface->cairo());
        cairo_set_source_surface(cr.get(), p.surface->cairo(), p.rect.x,
                                 p.rect.bottom() - p.surface->height());
        cairo_rectangle(cr.get(), part.x, part.y, part.width, part.height);
        cairo_fill(cr.get());
    }
    DeviceRect d = dragRect();
    if (!intersect(d, area).empty())
        drawImage(cr.get(), drag_.view(), d.x, d.y, d.width, d.height, false, false, dragAlpha_);
    DeviceRect pr = pointerRect();
    if (!intersect(pr, area).empty())
        drawImage(cr.get(), pointer_.view(), pr.x, pr.y, pr.width, pr.height, false, false);
}

std::vector<DeviceRect> Compositor::compose() {
    for (const Placed &p : layers_) {
        if (!p.surface)
            continue;
        int originY = p.rect.bottom() - p.surface->height();
        for (const DeviceRect &r : p.surface->takeDamage())
            addDamage(
                intersect(DeviceRect{r.x + p.rect.x, r.y + originY, r.width, r.height}, p.visible));
    }
    RegionPtr region(cairo_region_create());
    for (const DeviceRect &r : pending_) {
        cairo_rectangle_int_t ri{r.x, r.y, r.width, r.height};
        cairo_region_union_rectangle(region.get(), &ri);
    }
    pending_.clear();
    std::vector<DeviceRect> out;
    int n = cairo_region_num_rectangles(region.get());
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region.get(), i, &r);
        out.push_back({r.x, r.y, r.width, r.height});
        paint(out.back());
    }
    cairo_surface_flush(screen_.cairo());
    screen_.takeDamage(); // the screen's own bookkeeping is this list
    return out;
}

} // namespace os2render
