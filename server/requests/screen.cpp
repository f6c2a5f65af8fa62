// The screen's requests: drawing batches into a window's surface, laying out text, what viewers
// attach to and are sent, and the control tool's screenshots and pixels.
#include "os2values.h"
#include "request_fields.h"
#include "server.h"

namespace os2server {

bool Server::paint(const Request &rq, const os2wire::Paint &p) {
    // Only the window's own thread paints into it, as only it may have a space for it.
    if (pm_->windowExists(p.hwnd) && !pm_->ownedByThread(p.hwnd, rq.conn)) {
        log("refused painting into window " + std::to_string(p.hwnd) + " by pid " +
            std::to_string(rq.conn.pid) + " tid " + std::to_string(rq.conn.tid));
        rq.replyRc(pmError(PMERR_CALL_FROM_WRONG_THREAD));
        return true;
    }
    bool overBudget = false;
    bool ok = display_->paint(p.hwnd, p.flags, rq.tail, &overBudget);
    if (overBudget)
        log("surface of window " + std::to_string(p.hwnd) + " refused: pid " +
            std::to_string(rq.conn.pid) + " holds its limit of surface memory");
    replyRc(rq.conn, rq.seq,
            ok           ? 0
            : overBudget ? pmError(PMERR_HEAP_OUT_OF_MEMORY)
                         : pmError(PMERR_INVALID_HWND));
    return true;
}

bool Server::textQuery(const Request &rq, const os2wire::TextQuery &q) {
    if (q.length != rq.tail.size())
        return false;
    // The rectangle's corners are clamped as a drawn text's are, so no width overflows.
    namespace draw = os2wire::draw;
    os2render::Rect rect{draw::clampCoord(q.xLeft), draw::clampCoord(q.yBottom),
                         draw::clampCoord(q.xRight), draw::clampCoord(q.yTop)};
    auto layout = display_->layoutText(rect, rq.bytes(), q.flags);
    os2wire::Reply r{};
    r.value[0] = static_cast<uint32_t>(layout.extent.xLeft);
    r.value[1] = static_cast<uint32_t>(layout.extent.yBottom);
    r.value[2] = static_cast<uint32_t>(layout.extent.xRight);
    r.value[3] = static_cast<uint32_t>(layout.extent.yTop);
    r.value[4] = static_cast<uint32_t>(layout.consumed);
    rq.reply(r);
    return true;
}

// The widths of many characters in one answer: a control measuring its texts a character at a
// time asks once for all it has not seen, instead of once for each.
bool Server::textAdvances(const Request &rq, const NoRecord &) {
    if (rq.tail.size() > 256)
        return false;
    namespace dt = os2wire::draw::dt;
    std::vector<int32_t> widths(rq.tail.size());
    for (size_t i = 0; i < rq.tail.size(); ++i) {
        const std::string_view one(reinterpret_cast<const char *>(rq.tail.data() + i), 1);
        auto layout = display_->layoutText(os2render::Rect{0, 0, 4096, 256}, one,
                                           dt::kQueryExtent | dt::kLeft | dt::kTop);
        widths[i] = layout.extent.xRight - layout.extent.xLeft;
    }
    os2wire::Reply r{};
    r.value[0] = static_cast<uint32_t>(widths.size());
    rq.reply(r, widths.data(), widths.size() * sizeof(int32_t));
    return true;
}

bool Server::viewerAttach(const Request &rq, const NoRecord &) {
    os2wire::Reply r{};
    int fd = display_->screenFd();
    r.rc = fd >= 0 ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY; // no screen to share
    r.value[0] = static_cast<uint32_t>(pm_->screenWidth());
    r.value[1] = static_cast<uint32_t>(pm_->screenHeight());
    rq.reply(r, nullptr, 0, fd >= 0 ? &fd : nullptr, fd >= 0 ? 1 : 0);
    return true;
}

bool Server::viewerFrame(const Request &rq, const NoRecord &) {
    auto rects = display_->recomposeForViewers();
    if (rects.size() > 4096) // a screen in more pieces than that is a whole screen
        rects = {os2wire::DeviceRect{0, 0, pm_->screenWidth(), pm_->screenHeight()}};
    os2wire::Reply r{};
    r.value[0] = static_cast<uint32_t>(rects.size());
    rq.reply(r, rects.data(), rects.size() * sizeof(os2wire::DeviceRect));
    return true;
}

bool Server::ctlScreenshot(const Request &rq, const NoRecord &) {
    auto j = nlohmann::json::parse(rq.bytes(), nullptr, false);
    std::string path = fields::text(j, "path");
    std::string error;
    if (path.empty())
        rq.replyJson({{"error", "no path"}});
    else if (display_->screenshot(path, fields::number(j, "hwnd", 0u), &error))
        rq.replyJson({{"ok", true}, {"path", path}});
    else
        rq.replyJson({{"error", error}});
    return true;
}

bool Server::ctlPixel(const Request &rq, const NoRecord &) {
    auto j = nlohmann::json::parse(rq.bytes(), nullptr, false);
    if (!j.is_object())
        rq.replyJson({{"error", "bad pixel request"}});
    else
        replyJson(
            rq.conn, rq.seq,
            {{"argb", display_->pixel(fields::number(j, "x", 0), fields::number(j, "y", 0))}});
    return true;
}

} // namespace os2server
