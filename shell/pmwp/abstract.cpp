// WPAbstract and WPProgram with their metaclasses.
#include "build.h"
#include "model.h"
#include "setup.h"

#include "kernel/paths.h"
#include "kernel/programs.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace wps;

WPAbstractClassDataStructure WPAbstractClassData;
somCClassDataStructure WPAbstractCClassData;
M_WPAbstractClassDataStructure M_WPAbstractClassData;
somCClassDataStructure M_WPAbstractCClassData;
WPProgramClassDataStructure WPProgramClassData;
somCClassDataStructure WPProgramCClassData;
M_WPProgramClassDataStructure M_WPProgramClassData;
somCClassDataStructure M_WPProgramCClassData;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
std::recursive_mutex &lock() {
    return Registry::instance().lock();
}

const char kProgramClass[] = "WPProgram";
constexpr ULONG kKeyExecutable = 1, kKeyParameters = 2, kKeyStartupDir = 3, kKeyProgType = 4,
                kKeyAssocFilter = 5, kKeyAssocType = 6;

struct ProgType {
    const char *name;
    PROGCATEGORY value;
};
constexpr ProgType kProgTypes[] = {
    {"DEFAULT", PROG_DEFAULT},
    {"FULLSCREEN", PROG_FULLSCREEN},
    {"WINDOWABLEVIO", PROG_WINDOWABLEVIO},
    {"PM", PROG_PM},
    {"VDM", PROG_VDM},
    {"WINDOWEDVDM", PROG_WINDOWEDVDM},
};

// ---- M_WPAbstract --------------------------------------------------------------------------

PSZ SOMLINK M_WPAbstract_wpclsQueryTitle(M_WPAbstract *somSelf) {
    (void)somSelf;
    return const_cast<PSZ>("Abstract");
}

// ---- WPProgram -----------------------------------------------------------------------------

void SOMLINK WPProgram_somInit(WPProgram *somSelf) {
    *static_cast<ProgramData **>(somDataResolve(somSelf, WPProgramCClassData.instanceDataToken)) =
        new ProgramData;
    SOM_ParentResolve(SOMObject, WPProgramCClassData.parentMtab, somInit)(somSelf);
}

void SOMLINK WPProgram_somUninit(WPProgram *somSelf) {
    auto **slot =
        static_cast<ProgramData **>(somDataResolve(somSelf, WPProgramCClassData.instanceDataToken));
    delete *slot;
    *slot = nullptr;
    SOM_ParentResolve(SOMObject, WPProgramCClassData.parentMtab, somUninit)(somSelf);
}

void programChanged(WPProgram *self) {
    {
        Guard g(lock());
        objectData(self)->stateDirty = true;
    }
    Registry::instance().changed();
}

BOOL SOMLINK WPProgram_wpSetup(WPProgram *somSelf, PSZ pszSetupString) {
    if (pszSetupString == nullptr)
        return TRUE;
    auto setup = Setup::parse(pszSetupString);
    if (!setup) {
        setError(WPERR_BUFFER_OVERFLOW);
        return FALSE;
    }
    BOOL ok = TRUE;
    bool touched = false;
    {
        Guard g(lock());
        ProgramData *p = programData(somSelf);
        for (const SetupPair &pair : setup->pairs()) {
            if (sameText(pair.key, "EXENAME"))
                p->executable = pair.value;
            else if (sameText(pair.key, "PARAMETERS"))
                p->parameters = pair.value;
            else if (sameText(pair.key, "STARTUPDIR"))
                p->startupDir = pair.value;
            else if (sameText(pair.key, "ASSOCFILTER"))
                p->assocFilter = pair.value;
            else if (sameText(pair.key, "ASSOCTYPE"))
                p->assocType = pair.value;
            else if (sameText(pair.key, "PROGTYPE")) {
                bool known = false;
                for (const ProgType &t : kProgTypes)
                    if (sameText(pair.value, t.name)) {
                        p->progType = t.value;
                        known = true;
                    }
                if (!known) {
                    setError(PMERR_INVALID_PARAMETERS);
                    ok = FALSE;
                    continue;
                }
            } else
                continue;
            touched = true;
        }
    }
    if (touched)
        programChanged(somSelf);
    BOOL parent = SOM_ParentResolve(WPObject, WPProgramCClassData.parentMtab,
                                    wpSetup)(somSelf, pszSetupString);
    return ok && parent;
}

BOOL SOMLINK WPProgram_wpSaveState(WPProgram *somSelf) {
    ProgramData copy;
    {
        Guard g(lock());
        copy = *programData(somSelf);
    }
    PSZ cls = const_cast<PSZ>(kProgramClass);
    bool ok = _wpSaveString(somSelf, cls, kKeyExecutable, copy.executable.data()) &&
              _wpSaveString(somSelf, cls, kKeyParameters, copy.parameters.data()) &&
              _wpSaveString(somSelf, cls, kKeyStartupDir, copy.startupDir.data()) &&
              _wpSaveLong(somSelf, cls, kKeyProgType, copy.progType) &&
              _wpSaveString(somSelf, cls, kKeyAssocFilter, copy.assocFilter.data()) &&
              _wpSaveString(somSelf, cls, kKeyAssocType, copy.assocType.data());
    return ok && SOM_ParentResolve(WPObject, WPProgramCClassData.parentMtab, wpSaveState)(somSelf);
}

std::string restored(WPProgram *self, ULONG key) {
    char text[CCHMAXPATH] = {};
    ULONG cb = sizeof text;
    if (!_wpRestoreString(self, const_cast<PSZ>(kProgramClass), key, text, &cb))
        return "";
    return text;
}

BOOL SOMLINK WPProgram_wpRestoreState(WPProgram *somSelf, ULONG ulReserved) {
    BOOL ok = SOM_ParentResolve(WPObject, WPProgramCClassData.parentMtab,
                                wpRestoreState)(somSelf, ulReserved);
    ProgramData p;
    p.executable = restored(somSelf, kKeyExecutable);
    p.parameters = restored(somSelf, kKeyParameters);
    p.startupDir = restored(somSelf, kKeyStartupDir);
    p.assocFilter = restored(somSelf, kKeyAssocFilter);
    p.assocType = restored(somSelf, kKeyAssocType);
    ULONG type = PROG_DEFAULT;
    if (_wpRestoreLong(somSelf, const_cast<PSZ>(kProgramClass), kKeyProgType, &type))
        p.progType = type;
    Guard g(lock());
    *programData(somSelf) = p;
    return ok;
}

// The details: the record, then its strings; a string without a value is a null pointer.
BOOL SOMLINK WPProgram_wpQueryProgDetails(WPProgram *somSelf, PPROGDETAILS pProgDetails,
                                          PULONG pcb) {
    if (pcb == nullptr)
        return FALSE;
    ProgramData p;
    std::string title;
    {
        Guard g(lock());
        p = *programData(somSelf);
        title = objectData(somSelf)->title;
    }
    const std::string *strings[] = {&title, &p.executable, &p.parameters, &p.startupDir};
    ULONG needed = sizeof(PROGDETAILS);
    for (const std::string *s : strings)
        if (!s->empty())
            needed += static_cast<ULONG>(s->size() + 1);
    if (pProgDetails == nullptr) {
        *pcb = needed;
        return TRUE;
    }
    if (*pcb < needed) {
        *pcb = needed;
        return FALSE;
    }
    std::memset(pProgDetails, 0, sizeof(PROGDETAILS));
    pProgDetails->Length = sizeof(PROGDETAILS);
    pProgDetails->progt.progc = p.progType;
    pProgDetails->progt.fbVisible = SHE_VISIBLE;
    char *at = reinterpret_cast<char *>(pProgDetails + 1);
    PSZ *fields[] = {&pProgDetails->pszTitle, &pProgDetails->pszExecutable,
                     &pProgDetails->pszParameters, &pProgDetails->pszStartupDir};
    for (size_t i = 0; i < std::size(strings); ++i) {
        if (strings[i]->empty())
            continue;
        std::memcpy(at, strings[i]->c_str(), strings[i]->size() + 1);
        *fields[i] = at;
        at += strings[i]->size() + 1;
    }
    *pcb = needed;
    return TRUE;
}

BOOL SOMLINK WPProgram_wpSetProgDetails(WPProgram *somSelf, PPROGDETAILS pProgDetails) {
    if (pProgDetails == nullptr)
        return FALSE;
    auto fits = [](PSZ s) { return s == nullptr || std::strlen(s) <= CCHMAXSETUPVALUE; };
    if (!fits(pProgDetails->pszExecutable) || !fits(pProgDetails->pszParameters) ||
        !fits(pProgDetails->pszStartupDir)) {
        setError(WPERR_BUFFER_OVERFLOW);
        return FALSE;
    }
    {
        Guard g(lock());
        ProgramData *p = programData(somSelf);
        p->progType = pProgDetails->progt.progc;
        p->executable = pProgDetails->pszExecutable ? pProgDetails->pszExecutable : "";
        p->parameters = pProgDetails->pszParameters ? pProgDetails->pszParameters : "";
        p->startupDir = pProgDetails->pszStartupDir ? pProgDetails->pszStartupDir : "";
    }
    programChanged(somSelf);
    if (pProgDetails->pszTitle != nullptr && *pProgDetails->pszTitle != '\0')
        return _wpSetTitle(somSelf, pProgDetails->pszTitle);
    return TRUE;
}

PSZ SOMLINK WPProgram_wpQueryAssociationFilter(WPProgram *somSelf) {
    Guard g(lock());
    ProgramData *p = programData(somSelf);
    return p->assocFilter.empty() ? nullptr : p->assocFilter.data();
}

BOOL SOMLINK WPProgram_wpSetAssociationFilter(WPProgram *somSelf, PSZ pszFilter) {
    if (pszFilter != nullptr && std::strlen(pszFilter) > CCHMAXSETUPVALUE)
        return FALSE;
    {
        Guard g(lock());
        programData(somSelf)->assocFilter = pszFilter != nullptr ? pszFilter : "";
    }
    programChanged(somSelf);
    return TRUE;
}

PSZ SOMLINK WPProgram_wpQueryAssociationType(WPProgram *somSelf) {
    Guard g(lock());
    ProgramData *p = programData(somSelf);
    return p->assocType.empty() ? nullptr : p->assocType.data();
}

BOOL SOMLINK WPProgram_wpSetAssociationType(WPProgram *somSelf, PSZ pszType) {
    if (pszType != nullptr && std::strlen(pszType) > CCHMAXSETUPVALUE)
        return FALSE;
    {
        Guard g(lock());
        programData(somSelf)->assocType = pszType != nullptr ? pszType : "";
    }
    programChanged(somSelf);
    return TRUE;
}

// Why the program cannot start, for the person who asked: the file, or what the system said.
std::string whyNotStarted(const ProgramData &p, ERRORID error) {
    if (p.executable.empty())
        return "No program file is named.";
    os2::paths::HostPath exe = os2::paths::guestToHost(p.executable);
    if (!exe || !exe.found)
        return "The program file " + p.executable + " does not exist.";
    if (auto why = os2::programs::whyNotProgram(exe.host))
        return "The program file " + p.executable + " cannot be run: " + *why + ".";
    if (!p.startupDir.empty()) {
        os2::paths::HostPath dir = os2::paths::guestToHost(p.startupDir);
        if (!dir || !dir.found)
            return "The working directory " + p.startupDir + " does not exist.";
    }
    char code[16];
    std::snprintf(code, sizeof code, "%X", static_cast<unsigned>(error & 0xFFFF));
    return "The system could not start " + p.executable + " (RC " + code + ").";
}

// The program runs in the session with the object's parameters and working directory; when it
// cannot, a box says why (the attempt is in the journal either way).
HWND SOMLINK WPProgram_wpOpen(WPProgram *somSelf, HWND hwndCnr, ULONG ulView, ULONG param) {
    (void)param;
    if (ulView != OPEN_DEFAULT && ulView != OPEN_RUNNING)
        return SOM_ParentResolve(WPObject, WPProgramCClassData.parentMtab, wpOpen)(somSelf, hwndCnr,
                                                                                   ulView, param);
    ProgramData p;
    std::string title;
    {
        Guard g(lock());
        p = *programData(somSelf);
        title = objectData(somSelf)->title;
    }
    PROGDETAILS details{};
    details.Length = sizeof details;
    details.progt.progc = p.progType;
    details.pszTitle = title.data();
    details.pszExecutable = p.executable.empty() ? nullptr : p.executable.data();
    details.pszParameters = p.parameters.empty() ? nullptr : p.parameters.data();
    details.pszStartupDir = p.startupDir.empty() ? nullptr : p.startupDir.data();
    HAPP app = WinStartApp(NULLHANDLE, &details, nullptr, nullptr, 0);
    if (app != NULLHANDLE) {
        log("%s: started %s (process %lu)", title.c_str(), p.executable.c_str(),
            static_cast<unsigned long>(app));
        return static_cast<HWND>(app);
    }
    ERRORID error = WinGetLastError(0);
    std::string text = "Cannot start \"" + title + "\".\n" + whyNotStarted(p, error);
    log("%s", text.c_str());
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, text.c_str(), title.c_str(), 0,
                  MB_OK | MB_ERROR | MB_MOVEABLE);
    return NULLHANDLE;
}

PSZ SOMLINK M_WPProgram_wpclsQueryTitle(M_WPProgram *somSelf) {
    (void)somSelf;
    return const_cast<PSZ>("Program");
}

// ---- the classes ---------------------------------------------------------------------------

#define TOKEN(cls, m) offsetof(cls##ClassDataStructure, m)

const build::Override kM_WPAbstractOverrides[] = {
    {"wpclsQueryTitle", build::proc(M_WPAbstract_wpclsQueryTitle)},
};

const build::Method kWPProgramMethods[] = {
    {"wpQueryProgDetails", build::proc(WPProgram_wpQueryProgDetails),
     TOKEN(WPProgram, wpQueryProgDetails)},
    {"wpSetProgDetails", build::proc(WPProgram_wpSetProgDetails),
     TOKEN(WPProgram, wpSetProgDetails)},
    {"wpQueryAssociationFilter", build::proc(WPProgram_wpQueryAssociationFilter),
     TOKEN(WPProgram, wpQueryAssociationFilter)},
    {"wpSetAssociationFilter", build::proc(WPProgram_wpSetAssociationFilter),
     TOKEN(WPProgram, wpSetAssociationFilter)},
    {"wpQueryAssociationType", build::proc(WPProgram_wpQueryAssociationType),
     TOKEN(WPProgram, wpQueryAssociationType)},
    {"wpSetAssociationType", build::proc(WPProgram_wpSetAssociationType),
     TOKEN(WPProgram, wpSetAssociationType)},
};
const build::Override kWPProgramOverrides[] = {
    {"somInit", build::proc(WPProgram_somInit)},
    {"somUninit", build::proc(WPProgram_somUninit)},
    {"wpSetup", build::proc(WPProgram_wpSetup)},
    {"wpSaveState", build::proc(WPProgram_wpSaveState)},
    {"wpRestoreState", build::proc(WPProgram_wpRestoreState)},
    {"wpOpen", build::proc(WPProgram_wpOpen)},
};
const build::Override kM_WPProgramOverrides[] = {
    {"wpclsQueryTitle", build::proc(M_WPProgram_wpclsQueryTitle)},
};

build::TempClassData WPAbstracttempClassData, M_WPAbstracttempClassData, WPProgramtempClassData,
    M_WPProgramtempClassData;

const build::ClassSpec kWPAbstract = {
    "WPAbstract",
    WPAbstract_MajorVersion,
    WPAbstract_MinorVersion,
    0,
    WPObjectNewClass,
    "WPObject",
    WPObject_MajorVersion,
    WPObject_MinorVersion,
    M_WPAbstractNewClass,
    "M_WPAbstract",
    nullptr,
    0,
    nullptr,
    0,
    reinterpret_cast<somClassDataStructure *>(&WPAbstractClassData),
    &WPAbstractCClassData,
    &WPAbstracttempClassData,
};
const build::ClassSpec kM_WPAbstract = {
    "M_WPAbstract",
    M_WPAbstract_MajorVersion,
    M_WPAbstract_MinorVersion,
    0,
    M_WPObjectNewClass,
    "M_WPObject",
    M_WPObject_MajorVersion,
    M_WPObject_MinorVersion,
    nullptr,
    nullptr,
    nullptr,
    0,
    kM_WPAbstractOverrides,
    std::size(kM_WPAbstractOverrides),
    reinterpret_cast<somClassDataStructure *>(&M_WPAbstractClassData),
    &M_WPAbstractCClassData,
    &M_WPAbstracttempClassData,
};
const build::ClassSpec kWPProgram = {
    "WPProgram",
    WPProgram_MajorVersion,
    WPProgram_MinorVersion,
    sizeof(ProgramData *),
    WPAbstractNewClass,
    "WPAbstract",
    WPAbstract_MajorVersion,
    WPAbstract_MinorVersion,
    M_WPProgramNewClass,
    "M_WPProgram",
    kWPProgramMethods,
    std::size(kWPProgramMethods),
    kWPProgramOverrides,
    std::size(kWPProgramOverrides),
    reinterpret_cast<somClassDataStructure *>(&WPProgramClassData),
    &WPProgramCClassData,
    &WPProgramtempClassData,
};
const build::ClassSpec kM_WPProgram = {
    "M_WPProgram",
    M_WPProgram_MajorVersion,
    M_WPProgram_MinorVersion,
    0,
    M_WPAbstractNewClass,
    "M_WPAbstract",
    M_WPAbstract_MajorVersion,
    M_WPAbstract_MinorVersion,
    nullptr,
    nullptr,
    nullptr,
    0,
    kM_WPProgramOverrides,
    std::size(kM_WPProgramOverrides),
    reinterpret_cast<somClassDataStructure *>(&M_WPProgramClassData),
    &M_WPProgramCClassData,
    &M_WPProgramtempClassData,
};

} // namespace

WPS_DEFINE_CLASS(WPAbstract, kWPAbstract)
WPS_DEFINE_CLASS(M_WPAbstract, kM_WPAbstract)
WPS_DEFINE_CLASS(WPProgram, kWPProgram)
WPS_DEFINE_CLASS(M_WPProgram, kM_WPProgram)
