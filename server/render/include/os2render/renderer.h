// Renders drawing-op batches (wire/draw.h) into a window's surface.
#pragma once

#include "draw.h"
#include "os2render/image.h"
#include "os2render/palette.h"
#include "os2render/surface.h"
#include "os2render/text.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace os2render {

// What a WinDrawPointer record asks of the pointer table: the form to use.
struct PointerQuery {
    bool mini = false; // DP_MINI: the half-size form of an icon
    int width = 0;     // size it will be drawn at; 0 = the image's own
    int height = 0;
};

// Resolves an HPOINTER to its image; nullopt for a handle that names nothing. The view must stay
// valid until render() returns.
using PointerLookup = std::function<std::optional<ImageView>(uint32_t hptr, const PointerQuery &)>;

// The presentation space's attributes as a batch leaves them; keep one per presentation space
// when a paint spans several batches, start from a fresh one at WinBeginPaint.
struct DrawState {
    os2wire::draw::Point position{0, 0};
    Color fore = os2wire::draw::indexColor(os2wire::draw::clr::kDefault);
    Color back = os2wire::draw::indexColor(os2wire::draw::clr::kDefault);
    int32_t lineType = os2wire::draw::linetype::kDefault;
    int32_t lineWidth = 1;
    FontRequest font;
    std::optional<Rect> clip; // SetClip, window coordinates
};

struct RenderResult {
    uint32_t records = 0;         // well-formed records carried out
    uint32_t unknown = 0;         // skipped: unknown op
    uint32_t rejected = 0;        // skipped: malformed record
    uint32_t badValues = 0;       // colour indices, line types and the like that PM would refuse
    uint32_t missingPointers = 0; // HPOINTERs the lookup did not know
    bool truncated = false;       // the batch ended inside a record

    bool clean() const {
        return !unknown && !rejected && !badValues && !missingPointers && !truncated;
    }
};

class Renderer {
  public:
    Renderer(TextEngine &text, const Palette &palette) : text_(text), palette_(palette) {}

    // Draws the batch into the surface, clipped to the update region (PM window coordinates;
    // an empty list draws nothing but still carries the state forward). The region's part of the
    // surface is recorded as damage.
    RenderResult render(Surface &surface, std::span<const uint8_t> batch,
                        const PointerLookup &lookup, std::span<const Rect> update,
                        DrawState &state);
    // The whole window is the update region, with a fresh state.
    RenderResult render(Surface &surface, std::span<const uint8_t> batch,
                        const PointerLookup &lookup = {});

    TextEngine &text() { return text_; }
    const Palette &palette() const { return palette_; }

  private:
    TextEngine &text_;
    const Palette &palette_;
};

} // namespace os2render
