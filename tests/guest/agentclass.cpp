// Loads Orvintal.dll with DosLoadModule into a process that has the object model and the shell's
// classes (som, PMWP) but no shell, and reports what the class construction did, one "key value"
// line each, for tests/e2e/agent_class_test.cpp. The object model's error routine is replaced by
// one that records the code and returns, and its output routine by one that collects the text.
//
//   agentclass versions     OrvintalNewClass with accepted and refused versions
//   agentclass environment  the first call creates the object model's environment; the class tree
//   agentclass metaclass    M_OrvintalNewClass alone, then OrvintalNewClass
//   agentclass exports      which names the module exports
//   agentclass noenv        no environment can be made (SOMCalloc fails)
//   agentclass noparent     the parent WPAbstract cannot be built (SOMCalloc fails after the
//                           environment is up)
//   agentclass nometa       the metaclass M_Orvintal cannot be built (SOMCalloc fails after
//                           the parents are up)
//   agentclass classmethods the class methods' answers, trace lines and the module handle
//   agentclass lifecycle    wpclsInitData starts the communication window; on the input line
//                           "uninit" wpclsUnInitData ends it and reports how long it took
#include <os2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> gErrors;
std::string gOutput;

void SOMLINK recordError(int code, const char *, int) {
    gErrors.push_back(code);
}
int SOMLINK collect(char c) {
    gOutput += c;
    return 1;
}
void *SOMLINK noCalloc(size_t, size_t) {
    return nullptr;
}

void say(const std::string &key, const std::string &value) {
    std::printf("%s %s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
}

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// GCC 12 at -O3 reports a bogus -Wrestrict overlap inside std::string's concatenation with a short
// literal here (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string errors() {
    std::string out;
    for (int code : gErrors)
        out += (out.empty() ? "" : ",") + std::to_string(code);
    return out.empty() ? "-" : out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void clear() {
    gErrors.clear();
    gOutput.clear();
}

using NewClass = SOMAny *(SOMLINK *)(integer4, integer4);

struct Module {
    HMODULE hmod = NULLHANDLE;
    NewClass newClass = nullptr;
    NewClass newMetaClass = nullptr;
    SOMAny **classData = nullptr;     // OrvintalClassData.classObject
    SOMAny **metaClassData = nullptr; // M_OrvintalClassData.classObject
    somMethodTab **metaParentMtab = nullptr;
    somMethodTab **parentMtab = nullptr; // OrvintalCClassData.parentMtab
};

bool load(Module *m) {
    char failed[CCHMAXPATH] = "";
    APIRET rc = DosLoadModule(failed, sizeof failed, "Orvintal", &m->hmod);
    say("load", std::to_string(rc) + (rc ? std::string(" ") + failed : ""));
    if (rc != NO_ERROR)
        return false;
    PFN pfn = nullptr;
    auto get = [&](const char *name) {
        pfn = nullptr;
        DosQueryProcAddr(m->hmod, 0, name, &pfn);
        return reinterpret_cast<void *>(pfn);
    };
    m->newClass = reinterpret_cast<NewClass>(get("OrvintalNewClass"));
    m->newMetaClass = reinterpret_cast<NewClass>(get("M_OrvintalNewClass"));
    m->classData = static_cast<SOMAny **>(get("OrvintalClassData"));
    m->metaClassData = static_cast<SOMAny **>(get("M_OrvintalClassData"));
    m->metaParentMtab = static_cast<somMethodTab **>(get("M_OrvintalCClassData"));
    m->parentMtab = static_cast<somMethodTab **>(get("OrvintalCClassData"));
    return m->newClass && m->newMetaClass && m->classData && m->metaClassData &&
           m->metaParentMtab && m->parentMtab;
}

std::string nameOf(SOMAny *cls) {
    if (cls == nullptr)
        return "-";
    return SOM_Resolve(cls, SOMClass, somGetName)(cls);
}

void versions(Module &m) {
    const integer4 cases[][2] = {{0, 0}, {1, 1}, {1, -1}, {1, 2}, {2, 0}, {1, 0}, {0, 1}};
    SOMAny *first = nullptr;
    for (const auto &c : cases) {
        clear();
        SOMAny *cls = m.newClass(c[0], c[1]);
        if (first == nullptr)
            first = cls;
        say("call:" + std::to_string(c[0]) + "," + std::to_string(c[1]),
            std::string(cls != nullptr && cls == first ? "same" : "other") + " errors " + errors() +
                " text " + quoted(gOutput));
    }
    say("name", nameOf(first));
}

void environment(Module &m) {
    say("manager_before", SOMClassMgrObject ? "set" : "null");
    clear();
    SOMAny *cls = m.newClass(0, 0);
    say("manager_after", SOMClassMgrObject ? "set" : "null");
    say("errors", errors());
    if (cls == nullptr)
        return;
    say("class", nameOf(cls));
    say("class_data", *m.classData == cls ? "same" : "other");
    SOMAny *parent = SOM_Resolve(cls, SOMClass, somGetParent)(cls);
    say("parent", nameOf(parent));
    SOMAny *meta = SOM_GetClass(cls);
    say("metaclass", nameOf(meta));
    say("metaclass_data", *m.metaClassData == meta ? "same" : "other");
    SOMAny *metaParent = SOM_Resolve(meta, SOMClass, somGetParent)(meta);
    say("metaclass_parent", nameOf(metaParent));
    say("metaclass_metaclass",
        SOM_GetClass(meta) == SOM_GetClass(metaParent) ? "parents" : "other");
    integer4 major = 0, minor = 0;
    SOM_Resolve(cls, SOMClass, somGetVersionNumbers)(cls, &major, &minor);
    say("version", std::to_string(major) + "." + std::to_string(minor));
    say("instance_part", std::to_string(SOM_Resolve(cls, SOMClass, somGetInstancePartSize)(cls)));
    SOMAny *found = SOM_Resolve(SOMClassMgrObject, SOMClassMgr,
                                somFindClass)(SOMClassMgrObject, somIdFromString("Orvintal"), 1, 1);
    say("registered", found == cls ? "same" : "other");

    // Later calls return the class without asking the object model: with its own traces on
    // (level 3), a call into it would show.
    SOM_TraceLevel = 3;
    clear();
    SOMAny *again = m.newClass(1, 1);
    say("second", std::string(again == cls ? "same" : "other") + " errors " + errors() + " text " +
                      quoted(gOutput));
    clear();
    again = m.newClass(1, 2);
    say("second_refused", std::string(again == cls ? "same" : "other") + " errors " + errors() +
                              " text " + quoted(gOutput));
    SOM_TraceLevel = 0;
}

void metaclass(Module &m) {
    clear();
    SOMAny *meta = m.newMetaClass(0, 0);
    say("metaclass", nameOf(meta) + " errors " + errors());
    say("class_data", *m.classData == nullptr ? "null" : "set");
    say("metaclass_data", *m.metaClassData == meta ? "same" : "other");
    clear();
    SOMAny *cls = m.newClass(0, 0);
    say("class", nameOf(cls) + " errors " + errors());
    say("class_metaclass", SOM_GetClass(cls) == meta ? "same" : "other");
    say("metaclass_data_after", *m.metaClassData == meta ? "same" : "other");
    clear();
    SOMAny *again = m.newMetaClass(2, 0);
    say("metaclass_refused", std::string(again == meta ? "same" : "other") + " errors " + errors() +
                                 " text " + quoted(gOutput));
}

void exports(Module &m) {
    const char *names[] = {"OrvintalClassData",
                           "OrvintalCClassData",
                           "M_OrvintalCClassData",
                           "OrvintalNewClass",
                           "M_OrvintalClassData",
                           "M_OrvintalNewClass",
                           "_DLL_InitTerm",
                           "hmodUs",
                           "printf",
                           "Msg",
                           "HeapAlloc",
                           "pHeap",
                           "pCommData",
                           "CommwinCreate",
                           "OrvintalsomCreateClass"};
    for (const char *name : names) {
        PFN pfn = nullptr;
        say("export:" + std::string(name), std::to_string(DosQueryProcAddr(m.hmod, 0, name, &pfn)));
    }
    // A lookup in the module also sees what it links, so printf is found: it must be the C
    // library's, not the module's own.
    PFN pfn = nullptr;
    DosQueryProcAddr(m.hmod, 0, "printf", &pfn);
    say("printf",
        reinterpret_cast<void *>(pfn) == reinterpret_cast<void *>(&std::printf) ? "libc" : "own");
}

void noenv(Module &m) {
    SOMCalloc = noCalloc;
    clear();
    SOMAny *cls = m.newClass(0, 0);
    say("class", cls ? "set" : "null");
    say("errors", errors());
    say("manager", SOMClassMgrObject ? "set" : "null");
}

// The class is asked for with the object model out of memory once the environment (and, with
// `parentsBuilt`, the parent classes) are up; what the library reported and what it built.
void outOfMemory(Module &m, bool parentsBuilt) {
    somEnvironmentNew();
    if (parentsBuilt) {
        WPAbstractNewClass(WPAbstract_MajorVersion, WPAbstract_MinorVersion);
        M_WPAbstractNewClass(M_WPAbstract_MajorVersion, M_WPAbstract_MinorVersion);
    }
    SOMCalloc = noCalloc;
    clear();
    SOMAny *cls = m.newClass(0, 0);
    say("class", cls ? "set" : "null");
    say("errors", errors());
    say("class_data", *m.classData ? "set" : "null");
    say("metaclass_data", *m.metaClassData ? "set" : "null");
}

void classmethods(Module &m) {
    SOMAny *cls = m.newClass(0, 0);
    if (cls == nullptr)
        return;
    say("trace_before", std::to_string(SOM_TraceLevel));
    clear();
    ULONG cb = SOM_Resolve(cls, M_WPObject, wpclsQueryIconData)(cls, nullptr);
    say("icon_null", std::to_string(cb) + " trace " + std::to_string(SOM_TraceLevel) + " text " +
                         quoted(gOutput));

    ICONINFO info;
    std::memset(&info, 0x5A, sizeof info);
    clear();
    cb = SOM_Resolve(cls, M_WPObject, wpclsQueryIconData)(cls, &info);
    bool untouched = info.cb == 0x5A5A5A5Au && info.cbIconData == 0x5A5A5A5Au &&
                     reinterpret_cast<uintptr_t>(info.pszFileName) == 0x5A5A5A5Au &&
                     reinterpret_cast<uintptr_t>(info.pIconData) == 0x5A5A5A5Au;
    say("icon", std::to_string(cb) + " format " + std::to_string(info.fFormat) + " resid " +
                    std::to_string(info.resid) + " hmod " +
                    (info.hmod == m.hmod ? "loader" : std::to_string(info.hmod)) + " rest " +
                    (untouched ? "untouched" : "changed"));
    say("icon_trace", quoted(gOutput));

    clear();
    PSZ title = SOM_Resolve(cls, M_WPObject, wpclsQueryTitle)(cls);
    PSZ again = SOM_Resolve(cls, M_WPObject, wpclsQueryTitle)(cls);
    say("title", quoted(title ? title : "") + (title == again ? " same" : " other"));
    say("title_trace", quoted(gOutput));

    // The parent's answer, asked the way the override asks it.
    ULONG parentStyle = reinterpret_cast<somTD_M_WPObject_wpclsQueryStyle>(
        somParentResolve(*m.metaParentMtab, M_WPObjectClassData.wpclsQueryStyle))(cls);
    ULONG style = SOM_Resolve(cls, M_WPObject, wpclsQueryStyle)(cls);
    say("style",
        std::to_string(style == (parentStyle | 0x90)) + " parent " + std::to_string(parentStyle));

    // The class's own wpDraggedOverObject, over no object at all, which WPObject refuses.
    auto draggedOver = reinterpret_cast<somTD_WPObject_wpDraggedOverObject>(
        SOM_Resolve(cls, SOMClass, somFindSMethodOk)(cls, somIdFromString("wpDraggedOverObject")));
    auto parentDraggedOver = reinterpret_cast<somTD_WPObject_wpDraggedOverObject>(
        somParentResolve(*m.parentMtab, WPObjectClassData.wpDraggedOverObject));
    auto answer = reinterpret_cast<uintptr_t>(draggedOver(cls, nullptr));
    auto parentAnswer = reinterpret_cast<uintptr_t>(parentDraggedOver(cls, nullptr));
    say("dragged_over", std::to_string(answer) + " parent " + std::to_string(parentAnswer));
}

void lifecycle(Module &m) {
    SOMAny *cls = m.newClass(0, 0);
    if (cls == nullptr)
        return;
    SOM_Resolve(cls, M_WPObject, wpclsInitData)(cls);
    say("initialised", "1");
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strncmp(line, "uninit", 6) == 0) {
            auto start = std::chrono::steady_clock::now();
            SOM_Resolve(cls, M_WPObject, wpclsUnInitData)(cls);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            say("uninit_ms", std::to_string(took.count()));
        } else if (std::strncmp(line, "end", 3) == 0) {
            break;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: agentclass SCENARIO\n", stderr);
        return 2;
    }
    SOMError = recordError;
    SOMOutCharRoutine = collect;
    std::string scenario = argv[1];
    Module m;
    if (!load(&m))
        return 1;
    if (scenario == "versions")
        versions(m);
    else if (scenario == "environment")
        environment(m);
    else if (scenario == "metaclass")
        metaclass(m);
    else if (scenario == "exports")
        exports(m);
    else if (scenario == "noenv")
        noenv(m);
    else if (scenario == "noparent")
        outOfMemory(m, false);
    else if (scenario == "nometa")
        outOfMemory(m, true);
    else if (scenario == "classmethods")
        classmethods(m);
    else if (scenario == "lifecycle")
        lifecycle(m);
    else
        return 2;
    say("done", "0");
    return 0;
}
