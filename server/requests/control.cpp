// The session's own requests: a guest's ping and journal entries, and the control tool's status,
// shutdown, process list and holdings.
#include "os2values.h"
#include "server.h"

#include "os2render/cp850.h"
#include "subpool.h"

#include <sys/mman.h>
#include <unistd.h>

namespace os2server {
namespace {

// How many blocks a sub-allocation pool at the object's base has handed out; nothing for an
// object that holds no pool. Read without the guests' lock: a snapshot, for people and tests.
std::optional<uint32_t> poolBlocks(const ShmObject &obj) {
    // An object smaller than the pool header holds no pool, and reading the magic from it would
    // run past its end.
    if (obj.fd < 0 || obj.mappedSize < sizeof(os2wire::subpool::Header))
        return std::nullopt;
    // The server maps a view of its own for this one look. It is read-only, so counting can't
    // disturb the pool, and shared, so it shows what the guests have written so far.
    void *view = ::mmap(nullptr, obj.mappedSize, PROT_READ, MAP_SHARED, obj.fd, obj.offset);
    if (view == MAP_FAILED)
        return std::nullopt;
    const auto *bytes = static_cast<const unsigned char *>(view);
    const auto *header = reinterpret_cast<const os2wire::subpool::Header *>(bytes);
    std::optional<uint32_t> blocks;
    // The magic is checked before anything is counted, since most of what guests share need not be
    // a pool. Without it `blocks` stays empty, which is not the same as 0, a pool with no block
    // handed out.
    if (header->magic == os2wire::subpool::kMagic)
        blocks = os2wire::subpool::countBlocks(bytes, obj.mappedSize);
    ::munmap(view, obj.mappedSize);
    return blocks;
}

} // namespace

bool Server::ping(const Request &rq, const NoRecord &) {
    rq.replyRc(NO_ERROR);
    return true;
}

// Hands the guest a descriptor for the state page, with the page's size in value[0] so that it
// knows how much to map. The descriptor is not closed after the answer, so it remains with
// statePage_ for the next guest that asks.
bool Server::mapStatePage(const Request &rq, const NoRecord &) {
    int fd = statePage_->guestFd();
    if (fd < 0)
        return rq.refuse(ERROR_NOT_SUPPORTED); // no sealed memory here: the guest asks instead
    os2wire::Reply r{};
    r.value[0] = static_cast<uint32_t>(sizeof(os2wire::statepage::Page));
    rq.reply(r, nullptr, 0, &fd, 1);
    return true;
}

// Turns one record into one journal entry. What `a` and `b` hold depends on the kind, and up to
// two strings follow the record; a kind that uses neither string simply ignores them.
bool Server::journal(const Request &rq, const os2wire::Journal &j) {
    std::string text1 = rq.text();
    // Steps over the first string and its NUL: for a tail of "AB\0CD\0" text1 has 2 bytes, so
    // `rest` starts at 3 and text2 becomes "CD". With no NUL, as in a bare "AB", 3 would lie past
    // the end and substr would throw; min holds it at 2, which leaves `rest` empty.
    std::string_view rest = rq.bytes().substr(std::min(text1.size() + 1, rq.tail.size()));
    // If the second string has no NUL, find gives npos and substr takes all that is left.
    std::string text2(rest.substr(0, rest.find('\0')));
    nlohmann::json f = {{"pid", rq.conn.pid}, {"tid", rq.conn.tid}};
    switch (j.kind) {
    case os2wire::kJournalBeep:
        f["frequency"] = j.a;
        f["duration"] = j.b;
        journal_->add("beep", f);
        break;
    case os2wire::kJournalAlarm:
        f["style"] = j.a;
        journal_->add("alarm", f);
        break;
    // Both events share one layout, so that a closed box can be matched with its showing; only the
    // closed one has a result to add.
    case os2wire::kJournalMsgBoxShown:
    case os2wire::kJournalMsgBoxClosed:
        f["hwnd"] = j.a;
        f["title"] = os2render::cp850ToUtf8(text1);
        f["text"] = os2render::cp850ToUtf8(text2);
        if (j.kind == os2wire::kJournalMsgBoxClosed)
            f["result"] = j.b;
        journal_->add(j.kind == os2wire::kJournalMsgBoxShown ? "msgbox_shown" : "msgbox_closed", f);
        break;
    case os2wire::kJournalProgramStart:
        f["program"] = os2render::cp850ToUtf8(text1);
        f["started"] = j.a;
        // Zero in `a` means that the program did not start; only then are `b` and the second
        // string recorded, as the error and its reason.
        if (j.a == 0) {
            f["error"] = j.b;
            f["reason"] = os2render::cp850ToUtf8(text2);
        }
        journal_->add("program_start", f);
        break;
    default:
        // A kind not listed above is still kept, as a note with its first string, and is answered
        // like the others.
        f["text"] = os2render::cp850ToUtf8(text1);
        journal_->add("note", f);
        break;
    }
    // Answered last, so a guest that waits for the answer knows that its entry has been added.
    rq.replyRc(NO_ERROR);
    return true;
}

bool Server::ctlStatus(const Request &rq, const NoRecord &) {
    // Taken once, so the reader figures below come from a single call.
    const Readers::Counts readers = readers_.counts();
    replyJson(rq.conn, rq.seq,
              {{"pid", ::getpid()},
               {"session", sessionDir_},
               {"processes", processes_.size()},
               {"limits", limits_.toJson()},
               {"display", display_->stats()},
               {"sends", pm_->sendStats()},
               {"connections",
                {{"open", openConnections_},
                 {"without_hello", silentCount_},
                 {"refused", refused_},
                 {"wakeups", wakeups_},
                 {"timer_rearms", clock_.rearms()}}},
               {"readers",
                {{"count", readers_.count()},
                 {"connections", readers.connections},
                 {"frames", readers.frames},
                 {"wakeups", readers.wakeups},
                 {"moves", readers.moves}}}});
    return true;
}

bool Server::ctlShutdown(const Request &rq, const NoRecord &) {
    // Only the flag is set here and nothing is torn down, so the answer can still go out on this
    // connection.
    stopping_ = true;
    rq.replyJson({{"stopping", true}});
    return true;
}

bool Server::ctlProcesses(const Request &rq, const NoRecord &) {
    // Made an array from the start: with no processes the tool gets [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto &[pid, p] : processes_)
        out.push_back({{"pid", pid}, {"exe", p->exe}, {"threads", p->threads.size()}});
    rq.replyJson(out);
    return true;
}

// Lists every shared object with its reference counts by pid, then adds what the pointer and
// string tables say of themselves.
bool Server::ctlHoldings(const Request &rq, const NoRecord &) {
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json objects = nlohmann::json::array();
    for (const auto &[base, obj] : shm_.objects()) {
        // With the holders the server knows only from their own takes (wire/shmdirectory.h), as
        // one reference each.
        std::map<uint32_t, uint32_t> counts = obj->holders;
        nlohmann::json taken = nlohmann::json::array();
        for (uint32_t pid : shm_.uncountedTakers(*obj)) {
            // `counts` is a copy, so this leaves the object's own holders alone. A pid not yet in
            // it starts at 0: holders {7: 2} with takers 7 and 9 are reported as {"7": 3, "9": 1},
            // with 7 and 9 also listed under "taken".
            ++counts[pid];
            taken.push_back(pid);
        }
        nlohmann::json holders = nlohmann::json::object();
        for (const auto &[pid, count] : counts)
            holders[std::to_string(pid)] = count;
        nlohmann::json entry = {{"base", base},        {"size", obj->size},  {"name", obj->name},
                                {"flags", obj->flags}, {"holders", holders}, {"taken", taken}};
        // The key is left out for an object without a pool, while an empty pool shows 0.
        if (auto blocks = poolBlocks(*obj))
            entry["pool_blocks"] = *blocks;
        objects.push_back(entry);
    }
    out["shared_memory"] = objects;
    out["pointers"] = pointers_->describe();
    out["string_handles"] = strings_.describe();
    rq.replyJson(out);
    return true;
}

} // namespace os2server
