// The wire protocol between guest processes (i386) and the system server (x86-64).
//
// Transport: one SOCK_SEQPACKET Unix socket per connection, so every frame arrives whole or not at
// all; file descriptors (shared-memory objects) travel as SCM_RIGHTS with the frame that names
// them. Each frame is a Header followed by `size` payload bytes: a fixed record for the op, then,
// where the op says so, NUL-terminated strings or raw bytes. Only fixed-width little-endian fields,
// no 64-bit members (i386 aligns them to 4, x86-64 to 8), every record's size asserted, so both
// builds agree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os2wire {

constexpr uint32_t kMagic = 0x3257534F; // "OSW2"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxFrame = 1u << 20; // larger frames are refused as malformed
constexpr const char *kSocketName = "server.sock";

// The shared arena: every guest process reserves this range so a shared object has one address.
constexpr uint32_t kArenaBase = 0x60000000u;
constexpr uint32_t kArenaSize = 0x08000000u; // 128 MiB
constexpr uint32_t kArenaGranule = 0x10000u; // objects start on 64 KiB boundaries, as in OS/2

enum Role : uint32_t {
    kRoleProcess = 1, // a guest process's lifetime connection: its end means the process ended
    kRoleThread = 2,  // one guest thread's connection for requests and deliveries
    kRoleControl = 3, // the control tool
    kRoleViewer = 4,  // a viewer of the screen
};

enum Op : uint16_t {
    // Replies and connection.
    kOpReply = 1,     // server → client: answer to the request with the same seq
    kOpHello = 2,     // client → server, first frame of every connection
    kOpMapObject = 3, // server → guest: map this shared object (fd attached) before going on
    kOpPing = 4,

    // Kernel services.
    kOpShmAlloc = 20,
    kOpShmGetNamed = 21,
    kOpShmGive = 22,
    kOpShmFree = 23,
    kOpShmQuery = 24,
    kOpShmGet = 25,
    kOpQueueCreate = 30,
    kOpQueueOpen = 31,
    kOpQueueWrite = 32,
    kOpQueueRead = 33,
    kOpQueueClose = 34,
    kOpQueueQuery = 35,
    kOpQueuePurge = 36,
    kOpJournal = 40, // a journal entry from a guest (beep, alarm, message box, ...)

    // Presentation Manager (200+).
    kOpPmFirst = 200,
    kOpMsgQueueCreate = 200, // reply value[0] = hmq, [1] [2] the screen, [3] the clock origin of
                             // QMSG.time (ms of the steady clock), [4] the queue size
    kOpMsgQueueDestroy = 201,
    kOpWinCreate = 202,      // WinCreate + class name and text; reply value[0] = hwnd
    kOpWinDestroy = 203,     // reply: the handles to destroy, deepest last, as extra uint32s
    kOpWinDestroyDone = 204, // the runtime ran WM_DESTROY; the server forgets the windows
    kOpWinSetPos = 205,
    kOpWinSetText = 206,  // WinRef + text
    kOpWinQuery = 207,    // WinQuery; reply: WinInfo + text
    kOpWinRelative = 208, // WinRelative; reply value[0] = hwnd
    kOpWinFromId = 209,   // WinRelative with id; reply value[0] = hwnd
    kOpWinFromPoint = 210,
    kOpWinSend = 211,     // WinMessage; reply value[0] = result, value[1] = 1 when delivered
    kOpWinPost = 212,     // WinMessage
    kOpWinGetMsg = 213,   // GetMsg; reply: Qmsg in extra, value[0] = 1 got, 0 none
    kOpSendResult = 214,  // SendResult, no reply
    kOpDeliverSend = 215, // server → guest: DeliverSend; answered with kOpSendResult
    kOpTimerStart = 216,  // Timer
    kOpTimerStop = 217,
    kOpSetFocus = 218,   // WinRef; reply value[0] = previous focus
    kOpQueryState = 219, // reply value: focus, active, capture, pointer x, pointer y
    kOpSetActive = 220,
    kOpSetCapture = 221,
    kOpInvalidate = 222, // Invalidate; may come with seq kNoAnswer
    kOpValidate = 223,
    kOpBeginPaint = 229, // WinRef; reply value[0..3] the update rectangle's bounds
    kOpPostQueue = 224,  // WinMessage with hwnd = 0: to a queue by hmq in mp... (see below)
    kOpMapPoints = 225,  // MapPoints
    kOpSetPointerPos = 226,
    kOpEnable = 227, // WinRef with value
    kOpSetWindowProcess = 228,
    kOpPointerFromData = 230, // PointerData + the icon file's bytes; reply value[0] = hptr
    kOpPointerSystem = 231,   // WinRef{id}; reply value[0] = hptr
    kOpPointerDestroy = 232,  // WinRef{hptr}
    kOpPointerInfo = 233,     // WinRef{hptr}; reply value: width, height, hotspot x, hotspot y
    kOpPointerReserve = 234,  // WinRef{count}; reply value[0] = first handle, [1] = how many
    kOpStrAdd = 240,          // the string, NUL-terminated; reply value[0] = hstr
    kOpStrDelete = 241,       // WinRef{hstr}
    kOpStrQuery = 242,        // WinRef{hstr}; reply extra = the string
    kOpDragState = 243,       // DragState: what the screen shows of a drag in progress
    kOpPaint = 250,           // Paint + a drawing-op batch (wire/draw.h)
    kOpTextQuery = 251,       // TextQuery + text; reply value[0..3] extent, value[4] consumed
    kOpViewerAttach = 260,    // viewer: reply value[0] width, [1] height; the screen's fd attached
    kOpViewerFrame = 261,     // viewer: recompose; reply extra = DeviceRect list of what changed
    // Direct sends between guest threads (each PM thread listens on session/direct/PID.TID).
    kOpDirectBegin = 270,  // DirectMark, seq kNoAnswer: the thread runs or awaits a direct send
    kOpDirectEnd = 271,    // DirectMark, seq kNoAnswer: that direct send is over
    kOpDirectSend = 272,   // guest → guest: WinMessage; answered with kOpDirectResult, same seq
    kOpDirectResult = 273, // guest → guest: DirectResult
    // The window list (switch list): what FCF_TASKLIST frames put into it.
    kOpSwitchEntry = 280, // SwitchEntry + title (NUL-terminated): add, change or remove one
    kOpSwitchQuery = 281, // reply extra: the entries, each SwitchEntry + title + NUL, in order
    // Posts straight to the receiving thread (wire/postring.h).
    kOpPostRingOpen = 282,    // PostRingOpen; reply: the ring and the receiver's eventfd attached
    kOpPostRingNew = 283,     // server → receiving thread: PostRingNew, ring and eventfd attached
    kOpPostRingGone = 284,    // server → receiving thread: PostRingRef, its sender has ended
    kOpPostRingBad = 285,     // PostRingRef, seq kNoAnswer: the receiver dropped a spoilt ring
    kOpPostGiven = 286,       // PostRingRef: objects given are mapped in the receiver before what
                              // the ring carries next; reply
    kOpMsgQueueSetup = 287,   // MsgQueueSetup, seq kNoAnswer
    kOpWinGetMsgBatch = 288,  // GetMsgBatch; reply: value[0] = 1 got, [1] = count, Qmsgs in extra
    kOpWinGetMsgCancel = 289, // GetMsgCancel, seq kNoAnswer

    // Control tool (500+): answers carry JSON text.
    kOpCtlFirst = 500,
    kOpCtlStatus = 500,
    kOpCtlShutdown = 501,
    kOpCtlProcesses = 502,
    kOpCtlHoldings = 503,
    kOpCtlWindows = 504,    // JSON list of windows
    kOpCtlInput = 505,      // JSON request: pointer, button, key
    kOpCtlPost = 506,       // JSON {hwnd, msg, mp1, mp2}
    kOpCtlDescribe = 507,   // JSON {hwnd}: the window's own description of its content (JSON)
    kOpCtlScreenshot = 508, // JSON {path, hwnd?}: the screen (or one window) to a PNG file
    kOpCtlPixel = 509,      // JSON {x, y}: a pixel of the composed screen (PM coordinates)
    kOpCtlIdle = 510, // JSON {hwnd}: answers once the window's thread waits with nothing queued
    kOpCtlQuit = 511, // JSON {pid, forced?}: WM_QUIT to each of its queues, answered with
                      // {queues}; or, forced, the note that the tool ended it by force
};

// The control tool's ops take the hundred numbers from kOpCtlFirst; only its role may use them.
constexpr bool isControlOp(uint16_t op) {
    return op >= kOpCtlFirst && op < kOpCtlFirst + 100;
}

// The sequence number of a request whose sender does not wait for its answer; only ops that say
// so take it, and the server then answers nothing, not even an error.
constexpr uint32_t kNoAnswer = 0;

// The message a window receives when the control tool asks it to describe its content; its
// answer travels as text after the SendResult. Below WM_USER, unused by PM.
constexpr uint32_t kMsgDescribe = 0x0FFE;

// One piece of a frame's payload, for sending without copying.
struct Part {
    const void *data;
    size_t size;
};

struct Header {
    uint32_t magic;
    uint16_t op;
    uint16_t flags; // kFrame*
    uint32_t seq;
    uint32_t size; // payload bytes after the header
};
static_assert(sizeof(Header) == 16);

// A control answer larger than a frame comes in pieces: each a kOpReply with the same seq, a
// Reply and the next part of the text; every piece but the last has this flag.
constexpr uint16_t kFrameMore = 1;

// Generic reply: rc is an OS/2 return code (kernel) or PM error id (window calls); value fields
// are op-specific; further payload may follow.
struct Reply {
    uint32_t rc;
    uint32_t value[5];
};
static_assert(sizeof(Reply) == 24);

struct Hello {
    uint32_t version;
    uint32_t role;
    uint32_t pid;
    uint32_t tid;  // small per-process thread id; 0 for non-thread roles
    char exe[260]; // the executable's host path, for listings
};
static_assert(sizeof(Hello) == 276);

// kOpMapObject payload: the object's fd travels with it.
struct MapObject {
    uint32_t base;
    uint32_t size;
    uint32_t flags; // PAG_* of this process's access
    uint32_t reserved;
};
static_assert(sizeof(MapObject) == 16);

// kOpShmAlloc: a name of "" makes an unnamed object. Reply value[0] = base; fd attached.
struct ShmAlloc {
    uint32_t size;
    uint32_t flags;
    char name[260];
};
static_assert(sizeof(ShmAlloc) == 268);

// kOpShmGetNamed: reply value[0] = base, value[1] = size; fd attached.
struct ShmGetNamed {
    uint32_t flags;
    char name[260];
};
static_assert(sizeof(ShmGetNamed) == 264);

struct ShmGive {
    uint32_t base;
    uint32_t pid;
    uint32_t flags;
};
static_assert(sizeof(ShmGive) == 12);

// kOpShmFree / kOpShmQuery / kOpShmGet: reply for query value[0] = object base, value[1] = size,
// value[2] = flags of this process's access; value[3] = 1 when this process holds it.
struct ShmAddress {
    uint32_t base;
    uint32_t flags;
};
static_assert(sizeof(ShmAddress) == 8);

// kOpQueueCreate: reply value[0] = queue handle.
struct QueueCreate {
    uint32_t priority; // QUE_FIFO / QUE_LIFO / QUE_PRIORITY, plus QUE_CONVERT_ADDRESS bits
    char name[260];
};
static_assert(sizeof(QueueCreate) == 264);

// kOpQueueOpen: reply value[0] = handle, value[1] = owner pid.
struct QueueOpen {
    char name[260];
};
static_assert(sizeof(QueueOpen) == 260);

struct QueueWrite {
    uint32_t handle;
    uint32_t request;
    uint32_t length;
    uint32_t address;
    uint32_t priority;
};
static_assert(sizeof(QueueWrite) == 20);

// kOpQueueRead (also peek): reply value[0] = request, [1] = length, [2] = address, [3] = priority,
// [4] = writer pid; rc ERROR_QUE_EMPTY without wait.
struct QueueRead {
    uint32_t handle;
    uint32_t element; // 0: the first by the queue's order; otherwise the element id
    uint32_t wait;    // 0 = DCWW_WAIT, 1 = DCWW_NOWAIT
    uint32_t peek;    // 1: leave the element in the queue (DosPeekQueue)
};
static_assert(sizeof(QueueRead) == 16);

struct QueueHandle {
    uint32_t handle;
};
static_assert(sizeof(QueueHandle) == 4);

enum JournalKind : uint32_t {
    kJournalBeep = 1,         // a = frequency, b = duration
    kJournalAlarm = 2,        // a = style
    kJournalMsgBoxShown = 3,  // a = hwnd of the box, text1 = title, text2 = text
    kJournalMsgBoxClosed = 4, // a = hwnd of the box, b = result, text1 = title, text2 = text
    kJournalNote = 5,         // text1 = free text from the runtime
    kJournalProgramStart =
        6, // a = pid (0: not started), b = PM error, text1 = program, text2 = why not
};

// kOpJournal: followed by two NUL-terminated strings (text1, text2).
struct Journal {
    uint32_t kind;
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
static_assert(sizeof(Journal) == 16);

// ---- Presentation Manager records ----

struct WinCreate {
    uint32_t parent; // a window handle, or HWND_DESKTOP / HWND_OBJECT
    uint32_t owner;
    uint32_t behind; // HWND_TOP, HWND_BOTTOM or a sibling
    uint32_t id;
    uint32_t style;
    int32_t x, y, cx, cy;
    uint32_t classStyle;
    char className[64];
    // followed by the window text, NUL-terminated
};
static_assert(sizeof(WinCreate) == 104);

struct WinRef {
    uint32_t hwnd;
    uint32_t value;
};
static_assert(sizeof(WinRef) == 8);

struct WinSetPos {
    uint32_t hwnd;
    uint32_t behind;
    int32_t x, y, cx, cy;
    uint32_t flags; // SWP_*
};
static_assert(sizeof(WinSetPos) == 28);

// What the server knows of a window (kOpWinQuery reply, followed by its text).
struct WinInfo {
    uint32_t hwnd;
    uint32_t pid;
    uint32_t tid;
    uint32_t parent;
    uint32_t owner;
    uint32_t id;
    uint32_t style;
    int32_t x, y, cx, cy;     // relative to the parent
    int32_t screenX, screenY; // lower-left corner on the screen
    uint32_t classStyle;
    char className[64];
};
static_assert(sizeof(WinInfo) == 120);

struct WinRelative {
    uint32_t hwnd;
    uint32_t relation; // QW_*, or the id for kOpWinFromId
};
static_assert(sizeof(WinRelative) == 8);

struct WinFromPoint {
    uint32_t hwnd; // the parent whose children are searched (HWND_DESKTOP: the screen)
    int32_t x, y;  // in that window's coordinates
    uint32_t children;
};
static_assert(sizeof(WinFromPoint) == 16);

struct WinMessage {
    uint32_t hwnd;
    uint32_t msg;
    uint32_t mp1;
    uint32_t mp2;
};
static_assert(sizeof(WinMessage) == 16);

struct GetMsg {
    uint32_t hwndFilter;
    uint32_t first;
    uint32_t last;
    uint32_t remove; // PM_REMOVE
    uint32_t wait;   // 1: WinGetMsg, 0: WinPeekMsg
};
static_assert(sizeof(GetMsg) == 20);

struct Qmsg {
    uint32_t hwnd;
    uint32_t msg;
    uint32_t mp1;
    uint32_t mp2;
    uint32_t time;
    int32_t x, y;
    uint32_t reserved;
};
static_assert(sizeof(Qmsg) == 32);

struct DeliverSend {
    uint32_t sendId;
    uint32_t hwnd;
    uint32_t msg;
    uint32_t mp1;
    uint32_t mp2;
    uint32_t senderPid;
};
static_assert(sizeof(DeliverSend) == 24);

struct SendResult {
    uint32_t sendId;
    uint32_t result;
};
static_assert(sizeof(SendResult) == 8);

// kOpDirectBegin / kOpDirectEnd: what the server must know of a thread's direct sends so that its
// own deliveries and waits for that thread nest the way the thread's calls do.
enum DirectKind : uint32_t {
    kDirectRunning = 1, // the thread runs a window procedure for a direct send
    kDirectWaiting = 2, // the thread waits for the answer to its own direct send
};
struct DirectMark {
    uint32_t kind; // DirectKind
    uint32_t hwnd;
    uint32_t msg;
    uint32_t peerPid; // the sender (running) or the receiver (waiting)
};
static_assert(sizeof(DirectMark) == 16);

struct DirectResult {
    uint32_t result;
    uint32_t delivered; // 0: the window is not the receiving thread's; nothing ran
};
static_assert(sizeof(DirectResult) == 8);

struct Timer {
    uint32_t hwnd;
    uint32_t id;
    uint32_t period; // milliseconds
};
static_assert(sizeof(Timer) == 12);

struct Invalidate {
    uint32_t hwnd;
    int32_t xLeft, yBottom, xRight, yTop; // window coordinates; all 0 = the whole window
    uint32_t includeChildren;
};
static_assert(sizeof(Invalidate) == 24);

// kOpPointerFromData: followed by `size` bytes of an icon or pointer file.
struct PointerData {
    uint32_t size;
    char source[260]; // where it came from, for listings (a guest path, "resource 10", ...)
    // 0: the server picks the handle and answers with it (or why the bytes are no icon). Else a
    // handle the process reserved (kOpPointerReserve): the request then comes with seq kNoAnswer,
    // and bytes the server refuses leave that handle dead, with the reason in the server's log.
    uint32_t hptr;
};
static_assert(sizeof(PointerData) == 268);

struct DragState {
    uint32_t active;  // 0: no drag (the image goes)
    uint32_t image;   // HPOINTER drawn at the pointer
    int32_t cxOffset; // of the image from the pointer
    int32_t cyOffset;
    uint32_t allowed; // 1: the target would take a drop here
    uint32_t target;  // the window last told DM_DRAGOVER; it hears DM_DRAGLEAVE if the source dies
    uint32_t info;    // the drag's DRAGINFO, for that DM_DRAGLEAVE
};
static_assert(sizeof(DragState) == 28);

struct SwitchEntry {
    uint32_t what;  // kSwitchAdd / kSwitchChange / kSwitchRemove (in a query: 0)
    uint32_t hwnd;  // the frame
    uint32_t flags; // kSwitchRestore: minimized or hidden, switching to it restores it
    uint32_t pid;   // set by the server
};
static_assert(sizeof(SwitchEntry) == 16);
inline constexpr uint32_t kSwitchAdd = 1, kSwitchChange = 2, kSwitchRemove = 3;
inline constexpr uint32_t kSwitchRestore = 0x0001;
inline constexpr size_t kMaxSwitchTitle = 256;

struct Paint {
    uint32_t hwnd;
    uint32_t flags; // kPaintBegin, kPaintUpdate
};
static_assert(sizeof(Paint) == 8);
constexpr uint32_t kPaintBegin = 1;
// The batch is clipped to the update region its window had at its last kOpBeginPaint (what
// WinBeginPaint draws); without it a batch may draw anywhere in the window (WinGetPS).
constexpr uint32_t kPaintUpdate = 2;

// A rectangle of the screen in device coordinates (top-down), as the viewer uploads it.
struct DeviceRect {
    int32_t x, y, width, height;
};
static_assert(sizeof(DeviceRect) == 16);

struct TextQuery {
    int32_t xLeft, yBottom, xRight, yTop;
    uint32_t flags; // DT_*
    uint32_t length;
};
static_assert(sizeof(TextQuery) == 24);

// kOpMapPoints: followed by count (x, y) int32 pairs; the reply carries them mapped.
struct MapPoints {
    uint32_t from;
    uint32_t to;
    uint32_t count;
};
static_assert(sizeof(MapPoints) == 12);

} // namespace os2wire
