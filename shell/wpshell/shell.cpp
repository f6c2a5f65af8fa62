#include "shell.h"

#include "../pmwp/model.h"
#include "../pmwp/setup.h"
#include "../pmwp/view.h"

#include "cp850.h"
#include "kernel/modules.h"
#include "kernel/paths.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace wpsh {
namespace {

using wps::Registry;
using Guard = std::lock_guard<std::recursive_mutex>;

bool isDirectory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
}

Answer failed(ERRORID error) {
    return Answer{0, error, ""};
}

// The error the model left for a failed call, or a general one.
ERRORID modelError(ERRORID otherwise) {
    ERRORID e = wps::takeError();
    return e != 0 ? e : otherwise;
}

std::string className(WPObject *obj) {
    return _somGetName(SOM_GetClass(obj));
}

std::string hex(ULONG v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(v));
    return buf;
}

} // namespace

Shell::Shell(std::string stateDir, std::string desktopDir)
    : stateDir_(std::move(stateDir)), desktopDir_(std::move(desktopDir)), store_(stateDir_) {}

void Shell::changed() {
    dirty_ = true;
    if (std::this_thread::get_id() == mainThread_ && depth_ > 0)
        return; // saved when the request is answered
    if (!savePosted_.exchange(true) && requestSave)
        requestSave();
}

bool Shell::start(std::string *problem) {
    mainThread_ = std::this_thread::get_id();
    Registry &reg = Registry::instance();
    reg.hooks().changed = [this] { changed(); };
    reg.hooks().saveNow = [this] {
        if (std::this_thread::get_id() == mainThread_)
            save();
        else
            changed();
    };
    reg.hooks().classOf = [this](const std::string &name) { return classes_.loaded(name); };

    SOMClass *own[] = {WPObjectNewClass(1, 2),  WPAbstractNewClass(1, 2),
                       WPProgramNewClass(1, 2), WPFileSystemNewClass(1, 2),
                       WPFolderNewClass(1, 2),  WPDesktopNewClass(1, 2),
                       WPDataFileNewClass(1, 2)};
    for (SOMClass *cls : own) {
        if (cls == nullptr) {
            *problem = "the shell's own classes cannot be built";
            return false;
        }
        classes_.addBuiltin(cls);
        _wpclsInitData(cls);
    }
    State state = store_.load();
    restore(state);
    WPObject *desktop = reg.desktop();
    if (desktop == nullptr) {
        *problem = "the desktop " + desktopDir_ + " cannot be opened";
        return false;
    }
    RECTL screen{0, 0, WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN),
                 WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN)};
    desktopView_ = wps::FolderView::open(desktop, screen, true);
    if (desktopView_ == nullptr) {
        *problem = "the desktop's view cannot be made";
        return false;
    }
    save();
    return true;
}

void Shell::stop() {
    releasePending();
    save();
}

void Shell::restore(State &state) {
    Registry &reg = Registry::instance();
    reg.setNextLow(false, state.nextAbstract);
    reg.setNextLow(true, state.nextFileSystem);
    for (const SavedClass &c : state.classes) {
        ERRORID e = 0;
        if (!classes_.load(c.name, c.module, &e)) {
            wps::log("saved class %s (%s) is not available (error %#lx); its objects wait for it",
                     c.name.c_str(), c.module.c_str(), static_cast<unsigned long>(e));
            classes_.keepUnavailable(c.name, c.module);
        }
    }
    // No new object may take a saved handle.
    for (const SavedObject &o : state.objects)
        reg.reserve(o.handle);

    const SavedObject *savedDesktop = nullptr;
    for (const SavedObject &o : state.objects)
        if (o.className == "WPDesktop" && o.path == desktopDir_)
            savedDesktop = &o;
    WPObject *desktop = wps::awaken(WPDesktopClassData.classObject, desktopDir_, nullptr,
                                    savedDesktop != nullptr ? savedDesktop->handle : NULLHANDLE);
    if (desktop == nullptr)
        return;
    if (savedDesktop != nullptr) {
        {
            Guard g(reg.lock());
            wps::objectData(desktop)->saved = savedDesktop->values;
        }
        _wpRestoreState(desktop, 0);
    }
    _wpSetObjectID(desktop, const_cast<PSZ>("<WP_DESKTOP>"));
    reg.setDesktop(desktop);

    // Folders before what is in them: file-system objects by the depth of their path, then the
    // abstract ones.
    std::vector<const SavedObject *> order;
    for (const SavedObject &o : state.objects)
        if (&o != savedDesktop && !(o.className == "WPDesktop"))
            order.push_back(&o);
    std::stable_sort(order.begin(), order.end(), [](const SavedObject *a, const SavedObject *b) {
        if (a->fileSystem() != b->fileSystem())
            return a->fileSystem();
        return std::count(a->path.begin(), a->path.end(), '/') <
               std::count(b->path.begin(), b->path.end(), '/');
    });
    for (const SavedObject *o : order) {
        if (classes_.loaded(o->className) == nullptr) {
            if (o->fileSystem())
                reg.reservePath(o->path);
            dormant_.push_back(*o);
            continue;
        }
        if (restoreObject(*o) == nullptr)
            reg.release(o->handle);
    }
    _wpPopulate(desktop, 0, nullptr, FALSE);
    dirty_ = true;
}

WPObject *Shell::restoreObject(const SavedObject &o) {
    Registry &reg = Registry::instance();
    SOMClass *cls = classes_.loaded(o.className);
    if (cls == nullptr)
        return nullptr;
    WPObject *obj = nullptr;
    if (o.fileSystem()) {
        if (!pathExists(o.path)) {
            wps::log("%s (%s %s) is gone: its object is dropped", o.path.c_str(),
                     o.className.c_str(), hex(o.handle).c_str());
            return nullptr;
        }
        if (WPObject *awake = reg.byPath(o.path)) {
            wps::log("%s is awake already as %s; saved handle %s is dropped", o.path.c_str(),
                     hex(_wpQueryHandle(awake)).c_str(), hex(o.handle).c_str());
            return nullptr;
        }
        std::string parent = parentOf(o.path);
        WPObject *folder = reg.byPath(parent);
        if (folder == nullptr && wps::insideDesktop(parent))
            folder = wps::awakenPath(parent);
        if (folder != nullptr && !wps::isFolder(folder))
            folder = nullptr;
        obj = wps::awaken(cls, o.path, folder, o.handle);
    } else {
        WPObject *folder = reg.byHandle(o.folder);
        if (folder == nullptr || !wps::isFolder(folder)) {
            wps::log("the folder %s of object %s is gone: it goes on the desktop",
                     hex(o.folder).c_str(), hex(o.handle).c_str());
            folder = reg.desktop();
        }
        std::string title = o.className;
        auto c = o.values.find("WPObject");
        if (c != o.values.end())
            if (auto t = c->second.find(wps::kKeyTitle); t != c->second.end() && !t->second.empty())
                title = t->second;
        obj = wps::newObject(cls, title, folder, o.handle);
    }
    if (obj == nullptr) {
        wps::log("object %s of class %s cannot be restored", hex(o.handle).c_str(),
                 o.className.c_str());
        return nullptr;
    }
    {
        Guard g(reg.lock());
        wps::objectData(obj)->saved = o.values;
    }
    _wpRestoreState(obj, 0);
    if (!o.fileSystem())
        wps::addToFolder(obj);
    else
        wps::updateViews(obj);
    return obj;
}

void Shell::restoreDormant(const std::string &name) {
    std::vector<SavedObject> waiting;
    for (auto it = dormant_.begin(); it != dormant_.end();) {
        if (it->className == name) {
            waiting.push_back(*it);
            it = dormant_.erase(it);
        } else {
            ++it;
        }
    }
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const SavedObject &a, const SavedObject &b) {
                         return a.fileSystem() && !b.fileSystem();
                     });
    for (const SavedObject &o : waiting) {
        if (o.fileSystem())
            Registry::instance().releasePath(o.path);
        if (restoreObject(o) == nullptr)
            Registry::instance().release(o.handle);
        else
            wps::log("object %s of class %s is back", hex(o.handle).c_str(), name.c_str());
    }
    if (!waiting.empty())
        changed();
}

SavedObject Shell::snapshot(WPObject *obj) {
    Registry &reg = Registry::instance();
    bool dirty;
    {
        Guard g(reg.lock());
        dirty = wps::objectData(obj)->stateDirty;
    }
    if (dirty) {
        _wpSaveState(obj);
        Guard g(reg.lock());
        wps::objectData(obj)->stateDirty = false;
    }
    SavedObject s;
    Guard g(reg.lock());
    wps::ObjectData *d = wps::objectData(obj);
    s.handle = d->handle;
    s.className = className(obj);
    if (wps::isFileSystem(obj))
        s.path = wps::hostPath(obj);
    else
        s.folder = d->folder != nullptr ? wps::objectData(d->folder)->handle : NULLHANDLE;
    s.values = d->saved;
    return s;
}

void Shell::save() {
    Registry &reg = Registry::instance();
    dirty_ = false;
    State st;
    st.nextAbstract = reg.nextLow(false);
    st.nextFileSystem = reg.nextLow(true);
    for (const ClassEntry &e : classes_.entries())
        if (!e.builtin)
            st.classes.push_back({e.name, e.module});
    for (WPObject *obj : reg.all())
        st.objects.push_back(snapshot(obj));
    for (const SavedObject &o : dormant_)
        st.objects.push_back(o);
    store_.save(st);
}

void Shell::saveIfChanged() {
    savePosted_ = false;
    if (dirty_)
        save();
}

void Shell::releasePending() {
    std::vector<Release> pending;
    pending.swap(pending_);
    for (Release &r : pending)
        classes_.release(r);
}

// ---- the object functions ------------------------------------------------------------------

namespace {

// Counts a request being served; the state is saved when the outermost one is answered.
class Serving {
  public:
    Serving(int &depth, std::function<void()> done) : depth_(depth), done_(std::move(done)) {
        ++depth_;
        wps::takeError();
    }
    ~Serving() {
        if (--depth_ == 0)
            done_();
    }

  private:
    int &depth_;
    std::function<void()> done_;
};

} // namespace

#define SERVING Serving serving(depth_, [this] { saveIfChanged(); })

Answer Shell::registerClass(const std::string &name, const std::string &module) {
    SERVING;
    for (const Release &r : pending_)
        if (r.name == name) {
            releasePending(); // the old class goes before its library builds it anew
            break;
        }
    ERRORID e = 0;
    bool already = false;
    if (!classes_.load(name, module, &e, &already))
        return failed(e);
    restoreDormant(name);
    // A class registered already changes nothing that is saved: no save for it.
    if (!already)
        changed();
    return Answer{TRUE};
}

Answer Shell::deregisterClass(const std::string &name) {
    SERVING;
    Release rel;
    ERRORID e = 0;
    if (!classes_.take(name, &rel, &e))
        return failed(e);
    Registry &reg = Registry::instance();
    if (rel.cls != nullptr) {
        for (WPObject *obj : reg.all()) {
            if (!reg.live(obj) || SOM_GetClass(obj) != rel.cls)
                continue;
            if (wps::isFolder(obj)) {
                // What is in it cannot wait with it: files are awakened again with it, abstract
                // objects go on the desktop.
                std::vector<WPObject *> content;
                {
                    Guard g(reg.lock());
                    content = wps::folderData(obj)->content;
                }
                for (WPObject *inner : content)
                    if (reg.live(inner) &&
                        (wps::isFileSystem(inner) || !_wpMoveObject(inner, reg.desktop())))
                        wps::putToRest(inner);
            }
            SavedObject s = snapshot(obj);
            if (s.fileSystem())
                reg.reservePath(s.path);
            wps::removeFromFolder(obj);
            {
                Guard g(reg.lock());
                reg.remove(obj);
                reg.reserve(s.handle);
            }
            rel.objects.push_back(obj);
            dormant_.push_back(std::move(s));
        }
    }
    wps::log("class %s deregistered; %zu of its objects wait for it", name.c_str(),
             rel.objects.size());
    pending_.push_back(std::move(rel));
    if (requestRelease)
        requestRelease();
    changed();
    return Answer{TRUE};
}

WPObject *Shell::folderAt(const std::string &location) const {
    Registry &reg = Registry::instance();
    WPObject *obj = nullptr;
    if (!location.empty() && location.front() == '<') {
        obj = reg.byId(location);
    } else if (!location.empty()) {
        os2::paths::HostPath hp = os2::paths::guestToHost(location);
        if (hp && hp.found && isDirectory(hp.host))
            obj = wps::awakenPath(hp.host);
    }
    return obj != nullptr && wps::isFolder(obj) ? obj : nullptr;
}

Answer Shell::createObject(const std::string &clsName, const std::string &titleText,
                           const char *setupText, const std::string &location, ULONG flags) {
    SERVING;
    Registry &reg = Registry::instance();
    if (flags > CO_UPDATEIFEXISTS)
        return failed(WPERR_INVALID_FLAGS);
    SOMClass *cls = classes_.loaded(clsName);
    if (cls == nullptr || clsName == "WPObject" || clsName == "WPFileSystem" ||
        clsName == "WPDesktop") {
        wps::log("WinCreateObject: no class %s to create objects of", clsName.c_str());
        return failed(WPERR_INVALID_CLASS);
    }
    std::string setupString = setupText != nullptr ? setupText : "";
    std::string problem;
    auto setup = wps::Setup::parse(setupString, &problem);
    if (!setup) {
        wps::log("WinCreateObject %s: setup string refused: %s", clsName.c_str(), problem.c_str());
        return failed(WPERR_BUFFER_OVERFLOW);
    }
    if (titleText.size() > CCHMAXSETUPVALUE)
        return failed(WPERR_BUFFER_OVERFLOW);
    std::string title = wps::titleFromSetup(titleText);
    WPObject *folder = folderAt(location);
    if (folder == nullptr) {
        wps::log("WinCreateObject %s: %s is no folder", clsName.c_str(), location.c_str());
        return failed(WPERR_INVALID_FOLDER);
    }
    // The object it would be: the one with its object id, or a file of its name.
    WPObject *existing = nullptr;
    if (const std::string *id = setup->find("OBJECTID")) {
        if (!wps::validObjectId(*id))
            return failed(WPERR_INVALID_OBJECTID);
        existing = reg.byId(*id);
    }
    if (existing == nullptr && wps::isFileSystemClass(cls) && wps::validFileName(title)) {
        std::string path = wps::hostPath(folder) + "/" + os2wire::cp850::toUtf8(title);
        if (pathExists(path))
            existing = wps::awakenPath(path);
    }
    if (existing != nullptr) {
        switch (flags) {
        case CO_FAILIFEXISTS:
            return failed(WPERR_ALREADY_EXISTS);
        case CO_UPDATEIFEXISTS:
            if (!_wpSetup(existing, setupString.data()))
                return failed(modelError(PMERR_INVALID_PARAMETERS));
            if (!title.empty() && !wps::isFileSystem(existing))
                _wpSetTitle(existing, title.data());
            return Answer{_wpQueryHandle(existing)};
        case CO_REPLACEIFEXISTS:
            if (!_wpFree(existing))
                return failed(modelError(WPERR_INVALID_OBJECT));
            break;
        }
    }
    WPObject *obj = _wpclsNew(cls, title.data(), setupString.data(), folder, FALSE);
    if (obj == nullptr)
        return failed(modelError(WPERR_INVALID_OBJECT));
    changed();
    return Answer{_wpQueryHandle(obj)};
}

Answer Shell::destroyObject(HOBJECT handle) {
    SERVING;
    WPObject *obj = Registry::instance().byHandle(handle);
    if (obj == nullptr)
        return failed(WPERR_INVALID_OBJECT);
    if (!_wpFree(obj))
        return failed(modelError(WPERR_INVALID_OBJECT));
    changed();
    return Answer{TRUE};
}

Answer Shell::queryObject(const std::string &idOrPath) {
    SERVING;
    Registry &reg = Registry::instance();
    WPObject *obj = nullptr;
    if (!idOrPath.empty() && idOrPath.front() == '<') {
        obj = reg.byId(idOrPath);
    } else if (!idOrPath.empty()) {
        os2::paths::HostPath hp = os2::paths::guestToHost(idOrPath);
        if (hp && hp.found) {
            bool known = reg.byPath(hp.host) != nullptr;
            obj = wps::awakenPath(hp.host);
            if (obj != nullptr && !known)
                changed();
        }
    }
    if (obj == nullptr)
        return failed(WPERR_OBJECT_NOT_FOUND);
    return Answer{_wpQueryHandle(obj)};
}

Answer Shell::setObjectData(HOBJECT handle, const char *setupText) {
    SERVING;
    WPObject *obj = Registry::instance().byHandle(handle);
    if (obj == nullptr)
        return failed(WPERR_INVALID_OBJECT);
    std::string setup = setupText != nullptr ? setupText : "";
    std::string problem;
    if (!wps::Setup::parse(setup, &problem)) {
        wps::log("WinSetObjectData %s: setup string refused: %s", hex(handle).c_str(),
                 problem.c_str());
        return failed(WPERR_BUFFER_OVERFLOW);
    }
    if (!_wpSetup(obj, setup.data()))
        return failed(modelError(PMERR_INVALID_PARAMETERS));
    changed();
    return Answer{TRUE};
}

Answer Shell::queryObjectPath(HOBJECT handle) {
    SERVING;
    WPObject *obj = Registry::instance().byHandle(handle);
    if (obj == nullptr || !wps::isFileSystem(obj))
        return failed(WPERR_INVALID_OBJECT);
    std::string path = wps::guestPath(obj);
    if (path.empty())
        return failed(WPERR_INVALID_OBJECT);
    return Answer{TRUE, 0, path};
}

// ---- the listing ---------------------------------------------------------------------------

nlohmann::json Shell::listing() const {
    Registry &reg = Registry::instance();
    nlohmann::json classes = nlohmann::json::array();
    for (const ClassEntry &e : classes_.entries()) {
        nlohmann::json c = {{"name", os2wire::cp850::toUtf8(e.name)},
                            {"module", os2wire::cp850::toUtf8(e.module)},
                            {"builtin", e.builtin},
                            {"loaded", e.cls != nullptr}};
        if (e.cls != nullptr) {
            PSZ title = _wpclsQueryTitle(e.cls);
            c["title"] = os2wire::cp850::toUtf8(title != nullptr ? title : "");
            c["style"] = _wpclsQueryStyle(e.cls);
        }
        if (std::string description;
            e.hmod != NULLHANDLE && os2::modules::description(e.hmod, &description))
            c["description"] = bytesToText(description);
        classes.push_back(c);
    }
    nlohmann::json objects = nlohmann::json::array();
    for (WPObject *obj : reg.all()) {
        if (!reg.live(obj))
            continue;
        nlohmann::json o;
        std::string title, id, icon;
        WPObject *folder;
        std::vector<wps::ViewRecord> records;
        HOBJECT handle;
        {
            Guard g(reg.lock());
            wps::ObjectData *d = wps::objectData(obj);
            handle = d->handle;
            title = d->title;
            id = d->objectId;
            icon = d->iconSource;
            folder = d->folder;
            records = d->records;
        }
        o["handle"] = handle;
        o["class"] = os2wire::cp850::toUtf8(className(obj));
        o["title"] = os2wire::cp850::toUtf8(title);
        o["objectId"] = os2wire::cp850::toUtf8(id);
        o["icon"] = os2wire::cp850::toUtf8(icon.empty() ? "class" : icon);
        o["hptrIcon"] = _wpQueryIcon(obj);
        o["style"] = _wpQueryStyle(obj);
        if (folder != nullptr) {
            PSZ folderId = _wpQueryObjectID(folder);
            o["location"] = os2wire::cp850::toUtf8(folderId != nullptr ? std::string(folderId)
                                                                       : wps::guestPath(folder));
            o["folder"] = _wpQueryHandle(folder);
        } else {
            o["location"] = "";
            o["folder"] = 0;
        }
        if (wps::isFileSystem(obj))
            o["path"] = os2wire::cp850::toUtf8(wps::guestPath(obj));
        if (wps::isFolder(obj)) {
            std::vector<wps::FolderView *> views;
            {
                Guard g(reg.lock());
                views = wps::folderData(obj)->views;
            }
            for (wps::FolderView *v : views)
                if (v->framed())
                    o["window"] = v->window();
        }
        if (WPProgramClassData.classObject != nullptr &&
            _somIsA(obj, WPProgramClassData.classObject)) {
            wps::ProgramData p;
            {
                Guard g(reg.lock());
                p = *wps::programData(obj);
            }
            o["program"] = {{"executable", os2wire::cp850::toUtf8(p.executable)},
                            {"parameters", os2wire::cp850::toUtf8(p.parameters)},
                            {"startupDir", os2wire::cp850::toUtf8(p.startupDir)},
                            {"progType", p.progType}};
        }
        if (!records.empty()) {
            o["record"] = reinterpret_cast<ULONG>(records.front().record);
            RECTL r{};
            if (records.front().view->iconRect(records.front().record, &r))
                o["rect"] = {r.xLeft, r.yBottom, r.xRight, r.yTop};
        }
        objects.push_back(o);
    }
    nlohmann::json dormant = nlohmann::json::array();
    for (const SavedObject &s : dormant_)
        dormant.push_back({{"handle", s.handle}, {"class", os2wire::cp850::toUtf8(s.className)}});
    nlohmann::json out = {{"classes", classes}, {"objects", objects}, {"dormant", dormant}};
    if (WPObject *desktop = reg.desktop()) {
        out["desktop"] = {{"handle", _wpQueryHandle(desktop)},
                          {"path", os2wire::cp850::toUtf8(wps::guestPath(desktop))},
                          {"hostPath", os2wire::cp850::toUtf8(wps::hostPath(desktop))}};
        if (desktopView_ != nullptr) {
            out["desktop"]["window"] = desktopView_->window();
            out["desktop"]["container"] = desktopView_->container();
        }
    }
    return out;
}

} // namespace wpsh
