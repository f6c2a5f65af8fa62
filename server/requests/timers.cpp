// The timer requests: WinStartTimer and WinStopTimer, for windows and for a thread's queue.
#include "os2values.h"
#include "pm.h"
#include "server.h"

#include <algorithm>

namespace os2server {

// Keeps timers in the calling thread's own queue, so starting or stopping one never searches
// another thread's timers; a start must name a window of that thread or none at all.
bool WindowManager::timerStart(const Request &rq, const os2wire::Timer &t) {
    Queue &q = queueOf(rq.conn);
    Window *w = t.hwnd ? window(t.hwnd) : nullptr;
    if ((t.hwnd != 0 && (w == nullptr || w->thread != &rq.conn)) || q.hmq == 0)
        return rq.refuse(pmError(t.hwnd ? PMERR_INVALID_HWND : PMERR_NO_MSG_QUEUE));
    // Restarting a window's timer adds none, so it passes even at the limit. A timer without a
    // window always counts as new.
    bool restart = std::any_of(q.timers.begin(), q.timers.end(), [&](const TimerState &ts) {
        return t.hwnd != 0 && ts.hwnd == t.hwnd && ts.id == t.id;
    });
    if (!restart && timerCount(rq.conn.pid) >= server_.limits().timers) {
        server_.log("timer refused: pid " + std::to_string(rq.conn.pid) + " holds its limit of " +
                    std::to_string(server_.limits().timers) + " timers");
        rq.replyRc(pmError(PMERR_HEAP_OUT_OF_MEMORY));
        return true;
    }
    uint32_t id = t.id;
    // Without a window the server picks the id, one above the highest in the queue: 0x7fff0000
    // first, then 0x7fff0001.
    if (t.hwnd == 0) {
        id = 0x7fff0000u;
        for (const TimerState &ts : q.timers)
            id = std::max(id, ts.id + 1);
    }
    // A period of 0 becomes 1 ms.
    startTimer(q, t.hwnd, id, std::chrono::milliseconds(std::max<uint32_t>(t.period, 1)));
    rq.replyValue(id);
    return true;
}

bool WindowManager::timerStop(const Request &rq, const os2wire::Timer &t) {
    Queue &q = queueOf(rq.conn);
    rq.replyValue(stopTimer(q, t.hwnd, t.id));
    return true;
}

} // namespace os2server
