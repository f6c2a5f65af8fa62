// The input requests: focus, activation, capture, the pointer's position, what the screen shows
// of a drag, and the control tool's input into the system queue.
#include "os2values.h"
#include "pm.h"
#include "request_fields.h"
#include "server.h"

#include <utility>

namespace os2server {

// Answers with the window that had the focus before. focus_ is already the new one when activate
// runs, so whatever activation does sees the new focus.
bool WindowManager::setFocus(const Request &rq, const os2wire::WinRef &ref) {
    uint32_t target = 0;
    if (!targetOf(ref.hwnd, &target))
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    rq.replyValue(std::exchange(focus_, target));
    // Taking the focus away (target 0) leaves the active window as it is; only a new focus window
    // brings its activation target forward.
    if (uint32_t top = focus_ != 0 ? activationTarget(focus_) : 0)
        activate(top);
    return true;
}

bool WindowManager::setActive(const Request &rq, const os2wire::WinRef &ref) {
    uint32_t target = 0;
    if (!targetOf(ref.hwnd, &target))
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    // Read before activate changes it, so the caller gets the window that was active until now.
    rq.replyValue(active_);
    // The desktop or a null handle ends up as activate(0), which leaves no window active.
    activate(target ? activationTarget(target) : 0);
    return true;
}

bool WindowManager::setCapture(const Request &rq, const os2wire::WinRef &ref) {
    uint32_t target = 0;
    if (!targetOf(ref.hwnd, &target))
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    // A null handle or the desktop stores 0 and so releases the capture; the answer names the
    // previous holder.
    rq.replyValue(std::exchange(capture_, target));
    return true;
}

// Resolves a handle for the three setters above. The desktop and 0 both give target 0, meaning no
// window; a handle that names no window gives false, and *target is then not written.
bool WindowManager::targetOf(uint32_t hwnd, uint32_t *target) {
    uint32_t resolved = resolve(hwnd);
    if (resolved != kDesktop && resolved != 0 && window(resolved) == nullptr)
        return false;
    *target = resolved == kDesktop ? 0 : resolved;
    return true;
}

bool WindowManager::queryState(const Request &rq, const NoRecord &) {
    os2wire::Reply r{};
    r.value[0] = focus_;
    r.value[1] = active_;
    r.value[2] = capture_;
    // Coordinates are signed but travel as 32-bit words: -1 goes out as 0xFFFFFFFF, and the guest
    // must convert it back.
    r.value[3] = static_cast<uint32_t>(pointerX_);
    r.value[4] = static_cast<uint32_t>(pointerY_);
    rq.reply(r);
    return true;
}

bool WindowManager::setPointerPos(const Request &rq, const os2wire::WinFromPoint &p) {
    rq.replyRc(0);
    pointerMoved(p.x, p.y);
    return true;
}

bool WindowManager::dragState(const Request &rq, const os2wire::DragState &d) {
    dragState_ = d;
    // The owner is kept only while a drag is active; the record that ends it sets the owner back
    // to 0.
    dragOwner_ = d.active ? rq.conn.pid : 0;
    rq.replyRc(0);
    return true;
}

bool WindowManager::ctlInput(const Request &rq, const NoRecord &) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    auto j = nlohmann::json::parse(rq.bytes(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("type"))
        return rq.replyJson(nlohmann::json{{"error", "bad input request"}});
    // A "type" that is not a string reads as empty, so it is refused as unknown at the end of the
    // chain.
    std::string type = fields::text(j, "type");
    RawInput in;
    bool queued = false;
    if (type == "move") {
        in.kind = RawInput::Move;
        // The fallback's type also sets the accepted range: 0 reads an int, so x may be negative,
        // while the 0u used for keys turns -1 into 0. A fraction such as 1.5 is no integer and
        // gives the fallback too.
        in.x = fields::number(j, "x", 0);
        in.y = fields::number(j, "y", 0);
        queued = queueInput(in);
    } else if (type == "button") {
        in.kind = RawInput::Button;
        in.number = fields::number(j, "button", 1);
        in.down = fields::flag(j, "down", true);
        queued = queueInput(in);
    } else if (type == "wheel") {
        in.kind = RawInput::Wheel;
        in.y = fields::number(j, "dy", 0);
        in.x = fields::number(j, "dx", 0);
        queued = queueInput(in);
    } else if (type == "key") {
        in.kind = RawInput::Key;
        in.flags = fields::number(j, "flags", 0u);
        // The named modifiers only add bits to "flags"; "shift": false does not clear a KC_SHIFT
        // already given there.
        if (fields::flag(j, "shift", false))
            in.flags |= KC_SHIFT;
        if (fields::flag(j, "ctrl", false))
            in.flags |= KC_CTRL;
        if (fields::flag(j, "alt", false))
            in.flags |= KC_ALT;
        in.ch = fields::number(j, "char", 0u);
        in.vk = fields::number(j, "vk", 0u);
        in.scan = fields::number(j, "scan", 0u);
        queued = queueInput(in);
    } else {
        return rq.replyJson(nlohmann::json{{"error", "unknown input type " + type}});
    }
    // Unknown types have returned by now, so false can only come from queueInput.
    if (!queued)
        return rq.replyJson(nlohmann::json{{"error", "the system input queue is full"}});
    return rq.replyJson(nlohmann::json{{"ok", true}});
}

} // namespace os2server
