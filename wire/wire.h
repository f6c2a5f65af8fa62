// The wire protocol between guest processes (i386) and the system server (x86-64).
//
// Transport: one SOCK_SEQPACKET Unix socket per connection, so every frame arrives whole or not at
// all; file descriptors (shared-memory objects) travel as SCM_RIGHTS with the frame that names
// them. Each frame is a Header followed by `size` payload bytes: a fixed record for the op, then,
// where the op says so, NUL-terminated strings or raw bytes. Only fixed-width little-endian fields,
// no 64-bit members (i386 aligns them to 4, x86-64 to 8), every record's size asserted, so both
// builds agree.
#pragma once

#include "postring.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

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

// Every request the server serves, one line each: the protocol's own declaration, from which the
// op numbers, the server's checks (record size, who may send it, whether it answers) and its
// table of handlers are all made, so a request cannot be served without being declared here.
//
//   Name      kOp<Name>, the op's constant
//   number    its number on the wire (kernel services below 200, Presentation Manager from 200,
//             the control tool's from 500)
//   handler   the server's function that serves it
//   service   what it belongs to (which part of the server serves it)
//   Record    the fixed record at the head of its payload (NoRecord: none)
//   follows   what may come after the record (Follows)
//   answer    what the server answers (Answer)
//   seq       whether it may come with seq kNoAnswer, its sender not waiting (Seq)
//   roles     which connections may send it (Roles)
//
// clang-format off
#define OS2WIRE_REQUESTS(OP)                                                                                        \
    /* Connection and kernel services. */                                                                           \
    OP(Ping,            4,   ping,            Connection,   NoRecord,     Unread,  Values, Seq,        Guests)      \
    OP(ShmAlloc,        20,  shmAlloc,        SharedMemory, ShmAlloc,     Nothing, Object, Seq,        Guests)      \
    OP(ShmGetNamed,     21,  shmGetNamed,     SharedMemory, ShmGetNamed,  Nothing, Object, Seq,        Guests)      \
    OP(ShmGive,         22,  shmGive,         SharedMemory, ShmGive,      Nothing, Values, Seq,        Guests)      \
    OP(ShmFree,         23,  shmFree,         SharedMemory, ShmAddress,   Nothing, Values, Seq,        Guests)      \
    OP(ShmQuery,        24,  shmQuery,        SharedMemory, ShmAddress,   Nothing, Object, Seq,        Guests)      \
    OP(ShmGet,          25,  shmGet,          SharedMemory, ShmAddress,   Nothing, Object, Seq,        Guests)      \
    OP(QueueCreate,     30,  queueCreate,     Queues,       QueueCreate,  Nothing, Values, Seq,        Guests)      \
    OP(QueueOpen,       31,  queueOpen,       Queues,       QueueOpen,    Nothing, Values, Seq,        Guests)      \
    OP(QueueWrite,      32,  queueWrite,      Queues,       QueueWrite,   Nothing, Values, Seq,        Guests)      \
    OP(QueueRead,       33,  queueRead,       Queues,       QueueRead,    Nothing, Values, Seq,        Guests)      \
    OP(QueueClose,      34,  queueClose,      Queues,       QueueHandle,  Nothing, Values, Seq,        Guests)      \
    OP(QueueQuery,      35,  queueQuery,      Queues,       QueueHandle,  Nothing, Values, Seq,        Guests)      \
    OP(QueuePurge,      36,  queuePurge,      Queues,       QueueHandle,  Nothing, Values, Seq,        Guests)      \
    /* A journal entry from a guest (beep, alarm, message box, ...) and its two texts. */                           \
    OP(Journal,         40,  journal,         Connection,   Journal,      Strings, Values, Seq,        Guests)      \
    /* Presentation Manager. */                                                                                     \
    /* value[0] = hmq, [1] and [2] the screen's size, [3] where QMSG.time counts from (the steady clock's ms), */   \
    /* [4] the queue's size. */                                                                                     \
    OP(MsgQueueCreate,  200, msgQueueCreate,  Messages,     NoRecord,     Unread,  Values, Seq,        Guests)      \
    OP(MsgQueueDestroy, 201, msgQueueDestroy, Messages,     NoRecord,     Unread,  Values, Seq,        Guests)      \
    /* Followed by the window text; value[0] = hwnd. */                                                             \
    OP(WinCreate,       202, winCreate,       Windows,      WinCreate,    Strings, Values, Seq,        Guests)      \
    /* Answers the handles to destroy, parent first, as uint32s. */                                                 \
    OP(WinDestroy,      203, winDestroy,      Windows,      WinRef,       Unread,  Data,   Seq,        Guests)      \
    /* The runtime ran WM_DESTROY; the server forgets the windows. */                                               \
    OP(WinDestroyDone,  204, winDestroyDone,  Windows,      WinRef,       Unread,  Values, Seq,        Guests)      \
    /* value[0..4]: the old x, y, cx, cy and style. */                                                              \
    OP(WinSetPos,       205, winSetPos,       Windows,      WinSetPos,    Unread,  Values, Seq,        Guests)      \
    OP(WinSetText,      206, winSetText,      Windows,      WinRef,       Strings, Values, Seq,        Guests)      \
    /* Answers WinInfo and the window's text. */                                                                    \
    OP(WinQuery,        207, winQuery,        Windows,      WinRef,       Unread,  Data,   Seq,        Guests)      \
    /* value[0] = hwnd (a QW_* relation; or the child with that id). */                                             \
    OP(WinRelative,     208, winRelative,     Windows,      WinRelative,  Unread,  Values, Seq,        Guests)      \
    OP(WinFromId,       209, winFromId,       Windows,      WinRelative,  Unread,  Values, Seq,        Guests)      \
    OP(WinFromPoint,    210, winFromPoint,    Windows,      WinFromPoint, Unread,  Values, Seq,        Guests)      \
    /* Answered once delivered: value[0] = result, value[1] = 1 when delivered. */                                  \
    OP(WinSend,         211, winSend,         Messages,     WinMessage,   Unread,  Values, Seq,        Guests)      \
    /* value[0] = 1 posted. */                                                                                      \
    OP(WinPost,         212, winPost,         Messages,     WinMessage,   Unread,  Values, Seq,        Guests)      \
    /* Answered once a message came: a Qmsg follows; value[0] = 1 got, 0 none. */                                   \
    OP(WinGetMsg,       213, winGetMsg,       Messages,     GetMsg,       Unread,  Data,   Seq,        Guests)      \
    /* The answer to a kOpDeliverSend; a description's text may follow. */                                          \
    OP(SendResult,      214, sendResult,      Messages,     SendResult,   Bytes,   None,   OrNoAnswer, Guests)      \
    /* value[0] = the timer's id. */                                                                                \
    OP(TimerStart,      216, timerStart,      Timers,       Timer,        Unread,  Values, Seq,        Guests)      \
    OP(TimerStop,       217, timerStop,       Timers,       Timer,        Unread,  Values, Seq,        Guests)      \
    /* value[0] = the focus, active window or capture before. */                                                    \
    OP(SetFocus,        218, setFocus,        Input,        WinRef,       Unread,  Values, Seq,        Guests)      \
    /* value: focus, active, capture, pointer x, pointer y. */                                                      \
    OP(QueryState,      219, queryState,      Input,        NoRecord,     Unread,  Values, Seq,        Guests)      \
    OP(SetActive,       220, setActive,       Input,        WinRef,       Unread,  Values, Seq,        Guests)      \
    OP(SetCapture,      221, setCapture,      Input,        WinRef,       Unread,  Values, Seq,        Guests)      \
    OP(Invalidate,      222, invalidate,      Paint,        Invalidate,   Unread,  Values, OrNoAnswer, Guests)      \
    OP(Validate,        223, validate,        Paint,        Invalidate,   Unread,  Values, Seq,        Guests)      \
    /* Followed by count (x, y) int32 pairs; answers them mapped. */                                                \
    OP(MapPoints,       225, mapPoints,       Windows,      MapPoints,    Bytes,   Data,   Seq,        Guests)      \
    OP(SetPointerPos,   226, setPointerPos,   Input,        WinFromPoint, Unread,  Values, Seq,        Guests)      \
    /* value = 1 enables; value[0] = 1 when it was enabled. */                                                      \
    OP(Enable,          227, enable,          Windows,      WinRef,       Unread,  Values, Seq,        Guests)      \
    /* value[0..3]: the update rectangle's bounds. */                                                               \
    OP(BeginPaint,      229, beginPaint,      Paint,        WinRef,       Unread,  Values, Seq,        Guests)      \
    /* Followed by the icon file's bytes; value[0] = hptr (see PointerData.hptr). */                                \
    OP(PointerFromData, 230, pointerFromData, Pointers,     PointerData,  Bytes,   Values, OrNoAnswer, Guests)      \
    /* WinRef{id}: value[0] = hptr. */                                                                              \
    OP(PointerSystem,   231, pointerSystem,   Pointers,     WinRef,       Nothing, Values, Seq,        Guests)      \
    OP(PointerDestroy,  232, pointerDestroy,  Pointers,     WinRef,       Nothing, Values, Seq,        Guests)      \
    /* value: width, height, hotspot x, hotspot y. */                                                               \
    OP(PointerInfo,     233, pointerInfo,     Pointers,     WinRef,       Nothing, Values, Seq,        Guests)      \
    /* WinRef{count, 0 or kSeveralBatches}: value[0] = the first handle, [1] = how many; then every range. */       \
    OP(PointerReserve,  234, pointerReserve,  Pointers,     WinRef,       Nothing, Data,   Seq,        Guests)      \
    /* The string, NUL-terminated; value[0] = hstr. */                                                              \
    OP(StrAdd,          240, strAdd,          Strings,      NoRecord,     Strings, Values, Seq,        Guests)      \
    OP(StrDelete,       241, strDelete,       Strings,      WinRef,       Nothing, Values, Seq,        Guests)      \
    /* Answers the string. */                                                                                       \
    OP(StrQuery,        242, strQuery,        Strings,      WinRef,       Nothing, Data,   Seq,        Guests)      \
    /* What the screen shows of a drag in progress. */                                                              \
    OP(DragState,       243, dragState,       Drag,         DragState,    Unread,  Values, Seq,        Guests)      \
    /* Followed by a drawing-op batch (wire/draw.h). */                                                             \
    OP(Paint,           250, paint,           Screen,       Paint,        Bytes,   Values, Seq,        Guests)      \
    /* Followed by the text; value[0..3] its extent, value[4] how much of it fits. */                               \
    OP(TextQuery,       251, textQuery,       Screen,       TextQuery,    Bytes,   Values, Seq,        Guests)      \
    /* Followed by up to 256 characters; value[0] their count, then each one's width alone (its */                   \
    /* DT_QUERYEXTENT in a wide line) as an int32. */                                                               \
    OP(TextAdvances,    306, textAdvances,    Screen,       NoRecord,     Bytes,   Data,   Seq,        Guests)      \
    /* value[0] width, [1] height; the screen's fd attached. */                                                     \
    OP(ViewerAttach,    260, viewerAttach,    Screen,       NoRecord,     Unread,  Object, Seq,        Viewers)     \
    /* Recomposes; answers the DeviceRect list of what changed. */                                                  \
    OP(ViewerFrame,     261, viewerFrame,     Screen,       NoRecord,     Unread,  Data,   Seq,        Viewers)     \
    /* DirectMark: the thread runs or awaits a direct send, or that send is over. */                                \
    OP(DirectBegin,     270, directBegin,     Direct,       DirectMark,   Unread,  None,   OrNoAnswer, Guests)      \
    OP(DirectEnd,       271, directEnd,       Direct,       DirectMark,   Unread,  None,   OrNoAnswer, Guests)      \
    /* Followed by the title: adds, changes or removes a window list entry. */                                      \
    OP(SwitchEntry,     280, switchEntry,     WindowList,   SwitchEntry,  Strings, Values, Seq,        Guests)      \
    /* Answers the entries, each SwitchEntry + title + NUL, in order. */                                            \
    OP(SwitchQuery,     281, switchQuery,     WindowList,   NoRecord,     Unread,  Data,   Seq,        Guests)      \
    /* Posts straight to a thread (wire/postring.h). The ring to the window's thread: value[0] its id, */           \
    /* [1] its slots, [2] capacity, [3] the thread's pid, [4] its tid; the ring's and the thread's eventfd */       \
    /* attached. */                                                                                                 \
    OP(PostRingOpen,    282, postRingOpen,    Messages,     PostRingOpen, Unread,  Object, Seq,        Guests)      \
    /* From the receiver: it dropped a spoilt ring. */                                                              \
    OP(PostRingBad,     285, postRingBad,     Messages,     PostRingRef,  Unread,  None,   OrNoAnswer, Guests)      \
    /* Objects given to the ring's receiver are mapped there before what the ring carries next. */                  \
    OP(PostGiven,       286, postGiven,       Messages,     PostRingRef,  Unread,  Values, Seq,        Guests)      \
    OP(MsgQueueSetup,   287, msgQueueSetup,   Messages,     MsgQueueSetup,Unread,  None,   OrNoAnswer, Guests)      \
    /* As WinGetMsg; value[1] Qmsgs follow, the posts after the first one that match. */                            \
    OP(WinGetMsgBatch,  288, winGetMsgBatch,  Messages,     GetMsgBatch,  Unread,  Data,   Seq,        Guests)      \
    OP(WinGetMsgCancel, 289, winGetMsgCancel, Messages,     GetMsgCancel, Unread,  None,   OrNoAnswer, Guests)      \
    /* The state page (wire/statepage.h): value[0] its size; its sealed descriptor attached. */                      \
    OP(StatePage,       290, mapStatePage,    Connection,   NoRecord,     Unread,  Object, Seq,        Guests)      \
    /* A socket pair to the PM thread (pid, tid) for direct sends where none of its sockets can be named: */        \
    /* value[0] the pair's id, [1] and [2] that thread's pid and tid; this end attached. The thread gets the */      \
    /* other end in a kOpDirectPairNew first. */                                                                    \
    OP(DirectPairOpen,  291, directPairOpen,  Messages,     DirectPairOpen, Nothing, Object, Seq,      Guests)      \
    /* Named shared memory a guest finds and takes itself (wire/shmdirectory.h): value[0] the directory's */       \
    /* size, [1] the backing's; the directory's sealed descriptor and the backing's attached. */                    \
    OP(ShmDirectory,    300, shmDirectory,    SharedMemory, NoRecord,     Nothing, Object, Seq,        Guests)      \
    /* value[0] the size of the process's takes; their sealed descriptor attached. */                               \
    OP(ShmTakes,        301, shmTakes,        SharedMemory, NoRecord,     Nothing, Object, Seq,        Guests)      \
    /* Frames that wait for no answer, sent together: each a Header and its payload, with seq kNoAnswer, */          \
    /* served in order as if each had come alone (none of them another of these). */                                \
    OP(Frames,          305, frames,          Connection,   NoRecord,     Bytes,   None,   OrNoAnswer, Guests)      \
    /* The control tool: JSON text in, JSON text out. */                                                            \
    OP(CtlStatus,       500, ctlStatus,       Control,      NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    OP(CtlShutdown,     501, ctlShutdown,     Control,      NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    OP(CtlProcesses,    502, ctlProcesses,    Control,      NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    OP(CtlHoldings,     503, ctlHoldings,     Control,      NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    /* The windows, focus, active window, capture, pointer, window list and drag. */                                \
    OP(CtlWindows,      504, ctlWindows,      Windows,      NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    /* {type: move | button | wheel | key, ...}: into the system input queue. */                                    \
    OP(CtlInput,        505, ctlInput,        Input,        NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    /* {hwnd, msg, mp1, mp2}. */                                                                                    \
    OP(CtlPost,         506, ctlPost,         Messages,     NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    /* {hwnd}: the window's own description of its content (JSON), once it answers. */                              \
    OP(CtlDescribe,     507, ctlDescribe,     Messages,     NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    /* {path, hwnd?}: the screen (or one window) to a PNG file. */                                                  \
    OP(CtlScreenshot,   508, ctlScreenshot,   Screen,       NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    /* {x, y}: a pixel of the composed screen (PM coordinates). */                                                  \
    OP(CtlPixel,        509, ctlPixel,        Screen,       NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    /* {hwnd}: answered once the window's thread waits with nothing queued. */                                      \
    OP(CtlIdle,         510, ctlIdle,         Messages,     NoRecord,     Bytes,   Text,   Seq,        ControlTool) \
    /* {pid, forced?}: WM_QUIT to each of its queues, answered with {queues}; or, forced, the note that the tool */ \
    /* ended it by force. */                                                                                        \
    OP(CtlQuit,         511, ctlQuit,         Messages,     NoRecord,     Bytes,   Text,   Seq,        ControlTool)
// clang-format on

enum Op : uint16_t {
    // Frames that are not requests to the server.
    kOpReply = 1,          // server → client: answer to the request with the same seq
    kOpHello = 2,          // client → server, first frame of every connection
    kOpMapObject = 3,      // server → guest: map this shared object (fd attached) before going on
    kOpDeliverSend = 215,  // server → guest: DeliverSend; answered with kOpSendResult
    kOpDirectSend = 272,   // guest → guest: WinMessage; answered with kOpDirectResult, same seq
    kOpDirectResult = 273, // guest → guest: DirectResult
    kOpPostRingNew = 283,  // server → guest: PostRingNew; ring, wake socket, inbox page
    kOpPostRingGone = 284, // server → guest: PostRingRef, the ring's sender has ended
    kOpDirectPairNew = 292, // server → guest: DirectPairNew, the receiving thread's end attached
    // server → guest, no payload: sends wait at the server for a thread in no wait the server
    // knows of; one waiting for a direct answer says so (kOpDirectBegin), and they reach it.
    kOpSendsHeld = 293,
    // Numbers kept for requests the server does not serve (it answers ERROR_INVALID_FUNCTION).
    kOpPostQueue = 224,
    kOpSetWindowProcess = 228,

    kOpPmFirst = 200,
    kOpCtlFirst = 500,

#define OS2WIRE_OP_NUMBER(Name, number, ...) kOp##Name = number,
    OS2WIRE_REQUESTS(OS2WIRE_OP_NUMBER)
#undef OS2WIRE_OP_NUMBER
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
// On a request: its sender looks for the answer without sleeping for a moment, so sending it
// wakes nobody and the server sends it at once. Without it (raw clients, a sender that sleeps
// at once) a busy server may leave the answer, and the wake-up, to a writer thread.
constexpr uint16_t kFrameSenderSpins = 2;
// On an answer: the server had many others' requests in hand with this one, so a wait that
// outlasted its spin was spent queued behind them, not in a wake-up that a longer spin would
// have saved; the asker spins less (wire/spinwait.h) and leaves the cores to the server.
constexpr uint16_t kFrameServerBehind = 4;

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

// kOpShmAlloc: a name of "" makes an unnamed object. Reply as kOpShmGetNamed's.
struct ShmAlloc {
    uint32_t size;
    uint32_t flags;
    char name[260];
};
static_assert(sizeof(ShmAlloc) == 268);

// kOpShmGetNamed: reply value[0] = base, value[1] = size, value[2] = this process's access,
// value[3] = 1 when the fd attached is the one backing every named object (wire/shmdirectory.h),
// value[4] = the object's offset in it.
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
// value[2] = flags of this process's access, value[3] = the allocation flags, value[4] = the
// object's offset in the fd attached. kOpShmFree's value[0]: the references this process has left.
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
// kOpPointerReserve's WinRef.value: as many batches as the count needs, not one.
constexpr uint32_t kSeveralBatches = 1;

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
    uint32_t reserved; // a post's stamp past `time` (kQmsgStamped, postring.h); else 0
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

// kOpDirectPairOpen: the thread the pair is to reach.
struct DirectPairOpen {
    uint32_t pid;
    uint32_t tid;
};
static_assert(sizeof(DirectPairOpen) == 8);

// kOpDirectPairNew: who holds the other end of the pair attached, in the server's word (the
// pair's own peer credentials are the server's).
struct DirectPairNew {
    uint32_t pair;
    uint32_t senderPid;
    uint32_t senderTid;
    uint32_t reserved;
};
static_assert(sizeof(DirectPairNew) == 16);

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

// ---- What the server checks of a request before serving it (OS2WIRE_REQUESTS) ----

// The record of a request that has none: what follows starts at the payload's head.
struct NoRecord {};
template <typename T> inline constexpr uint32_t kRecordSize = sizeof(T);
template <> inline constexpr uint32_t kRecordSize<NoRecord> = 0;

enum class Follows : uint8_t {
    kNothing, // the record is the whole payload
    kStrings, // NUL-terminated strings
    kBytes,   // raw bytes (their count is in the record, or the rest of the frame)
    kUnread,  // nothing is meant to follow; whatever does is not read
};

enum class Answer : uint8_t {
    kNone,   // never answered, not even with an error
    kValues, // a Reply: rc and its values
    kData,   // a Reply, then bytes
    kObject, // a Reply with a shared object's descriptor attached
    kText,   // JSON text after a Reply, in one frame or several (kFrameMore)
};

enum class Seq : uint8_t {
    kSeq,        // the sender waits for the answer to its seq
    kOrNoAnswer, // may also come with kNoAnswer: then nothing is answered, not even an error
};

// Which connections may send a request: a set of Role bits.
enum Roles : uint8_t {
    kGuests = (1u << kRoleProcess) | (1u << kRoleThread),
    kControlTool = 1u << kRoleControl,
    kViewers = (1u << kRoleViewer) | (1u << kRoleControl),
};
constexpr bool mayBeSentBy(uint8_t roles, uint32_t role) {
    return role < 8 && ((roles >> role) & 1u) != 0;
}

enum class Service : uint8_t {
    kConnection,
    kSharedMemory,
    kQueues,
    kWindows,
    kMessages,
    kDirect, // the marks of sends that go straight between guest threads
    kInput,  // focus, activation, capture and the pointer
    kTimers,
    kPaint, // update regions
    kPointers,
    kStrings,
    kDrag,
    kWindowList,
    kScreen, // drawing, text layout and what viewers see
    kControl,
};

struct RequestSpec {
    uint16_t op;
    const char *handler;
    Service service;
    uint32_t recordSize;
    Follows follows;
    Answer answer;
    Seq seq;
    uint8_t roles;

    // Whether a payload of this size can be this request.
    constexpr bool fits(uint32_t size) const {
        return follows == Follows::kNothing ? size == recordSize : size >= recordSize;
    }
};

// clang-format off
inline constexpr RequestSpec kRequests[] = {
#define OS2WIRE_REQUEST_SPEC(Name, number, handler, service, Record, follows, answer, seq, roles)  \
    {kOp##Name, #handler, Service::k##service, kRecordSize<Record>, Follows::k##follows,          \
     Answer::k##answer, Seq::k##seq, k##roles},
    OS2WIRE_REQUESTS(OS2WIRE_REQUEST_SPEC)
#undef OS2WIRE_REQUEST_SPEC
};
// clang-format on

// Every request's op is below this, so finding a declaration is one look into a small table.
inline constexpr uint16_t kRequestOpLimit = kOpCtlFirst + 100;

struct RequestIndex {
    uint8_t slot[kRequestOpLimit]; // 1 + the request's place in kRequests; 0: none
};

constexpr RequestIndex makeRequestIndex() {
    RequestIndex index{};
    for (size_t i = 0; i < std::size(kRequests); ++i)
        index.slot[kRequests[i].op] = static_cast<uint8_t>(i + 1);
    return index;
}
inline constexpr RequestIndex kRequestIndex = makeRequestIndex();

// The declaration of a request; null for an op the server does not serve.
constexpr const RequestSpec *requestSpec(uint16_t op) {
    if (op >= kRequestOpLimit || kRequestIndex.slot[op] == 0)
        return nullptr;
    return &kRequests[kRequestIndex.slot[op] - 1];
}

constexpr bool requestsAreIndexed() {
    if (std::size(kRequests) >= 255)
        return false;
    for (size_t i = 0; i < std::size(kRequests); ++i)
        if (kRequests[i].op >= kRequestOpLimit || requestSpec(kRequests[i].op) != &kRequests[i])
            return false; // beyond the table, or two requests with one number
    return true;
}
static_assert(requestsAreIndexed(), "every request has an op number of its own below the limit");

} // namespace os2wire
