/* Class libraries that the shell must refuse, each a real DLL:
   - NOCLASS.dll loads, but makes nothing a shell can register: it has no <Class>NewClass for any
     name but two, of which NullClsNewClass gives no class and PlainNewClass a plain SOM class
     that is not a Workplace Shell class.
   - BADINIT.dll (built with TESTCLASS_INIT_FAILS) has a NewClass but refuses to be loaded: its
     _DLL_InitTerm returns 0. */
#include <os2.h>

extern "C" __attribute__((visibility("default"))) ULONG _DLL_InitTerm(ULONG hmod, ULONG flag);
SOMEXTERN SOMClass *SOMLINK NullClsNewClass(integer4 major, integer4 minor);
SOMEXTERN SOMClass *SOMLINK PlainNewClass(integer4 major, integer4 minor);
SOMEXTERN SOMClass *SOMLINK BadInitNewClass(integer4 major, integer4 minor);

typedef struct {
    SOMAny *classObject;
} PlainClassDataStructure;
static PlainClassDataStructure PlainClassData;
static struct { SOMAny *classObject; } PlaintempClassData;
static somCClassDataStructure PlainCClassData;

SOMClass *SOMLINK NullClsNewClass(integer4 major, integer4 minor) {
    (void)major;
    (void)minor;
    return NULL;
}

static void SOMLINK PlainsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    SOMClass *cls = _somNew(mClsObj);
    PlaintempClassData.classObject = cls;
    _somInitClass(cls, "Plain", pClsObj, 0, 0, 1, 1);
    PlainCClassData.instanceDataToken = _somGetInstanceToken(cls);
    PlainCClassData.parentMtab = _somGetPClsMtab(cls);
    _somSetClassData(cls, (somClassDataStructure *)&PlainClassData);
    _somClassReady(cls);
    PlainClassData.classObject = cls;
}

SOMClass *SOMLINK PlainNewClass(integer4 major, integer4 minor) {
    SOMClass *pParent;
    (void)major;
    (void)minor;
    if (PlainClassData.classObject != NULL)
        return PlainClassData.classObject;
    if (SOMClassMgrObject == NULL)
        somEnvironmentNew();
    pParent = SOMObjectNewClass(1, 1);
    somConstructClass(PlainsomCreateClass, pParent, SOM_GetClass(pParent),
                      (somClassDataStructure *)&PlaintempClassData);
    return PlainClassData.classObject;
}

SOMClass *SOMLINK BadInitNewClass(integer4 major, integer4 minor) {
    return PlainNewClass(major, minor);
}

ULONG _DLL_InitTerm(ULONG hmod, ULONG flag) {
    (void)hmod;
#ifdef TESTCLASS_INIT_FAILS
    return flag != 0 ? 1 : 0;
#else
    (void)flag;
    return 1;
#endif
}
