/* A class file for the class manager's loader: SomDynNewClass builds SomDyn; the module's
   initialisation function builds SomDyn and SomDynPeer, as a file's initialisation builds every
   class of the file. */
#include <som.h>

#include <stddef.h>

typedef long(SOMLINK *somTD_SomDyn_dynAnswer)(SOMAny *somSelf);

SOMEXTERN struct SomDynClassDataStructure {
    SOMAny *classObject;
    somMToken dynAnswer;
} SomDynClassData;
SOMEXTERN struct SomDynPeerClassDataStructure { SOMAny *classObject; } SomDynPeerClassData;
SOMEXTERN SOMAny *SOMLINK SomDynNewClass(integer4 major, integer4 minor);
SOMEXTERN SOMAny *SOMLINK SomDynPeerNewClass(integer4 major, integer4 minor);
SOMEXTERN void SOMLINK SOMInitModule(integer4 major, integer4 minor, const char *className);

struct SomDynClassDataStructure SomDynClassData;
struct SomDynPeerClassDataStructure SomDynPeerClassData;
static struct { SOMAny *classObject; } SomDyntempClassData, SomDynPeertempClassData;

static long SOMLINK SomDyn_dynAnswer(SOMAny *somSelf) {
    (void)somSelf;
    return 42;
}

static void SOMLINK SomDynsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    SOMClass *cls = _somNew(mClsObj);
    SomDyntempClassData.classObject = cls;
    _somInitClass(cls, "SomDyn", pClsObj, 0, 1, 2, 3);
    SomDynClassData.dynAnswer = _somAddStaticMethod(cls, somIdFromString("dynAnswer"), NULL,
                                                    (somMethodProc *)SomDyn_dynAnswer, NULL, NULL);
    _somSetClassData(cls, (somClassDataStructure *)&SomDynClassData);
    _somClassReady(cls);
    SomDynClassData.classObject = cls;
}

static void SOMLINK SomDynPeersomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    SOMClass *cls = _somNew(mClsObj);
    SomDynPeertempClassData.classObject = cls;
    _somInitClass(cls, "SomDynPeer", pClsObj, 0, 0, 1, 0);
    _somSetClassData(cls, (somClassDataStructure *)&SomDynPeerClassData);
    _somClassReady(cls);
    SomDynPeerClassData.classObject = cls;
}

SOMAny *SOMLINK SomDynNewClass(integer4 major, integer4 minor) {
    SOMClass *parent;
    (void)major;
    (void)minor;
    if (SomDynClassData.classObject != NULL)
        return SomDynClassData.classObject;
    parent = SOMObjectNewClass(1, 1);
    somConstructClass(SomDynsomCreateClass, parent, SOM_GetClass(parent),
                      (somClassDataStructure *)&SomDyntempClassData);
    return SomDynClassData.classObject;
}

SOMAny *SOMLINK SomDynPeerNewClass(integer4 major, integer4 minor) {
    SOMClass *parent;
    (void)major;
    (void)minor;
    if (SomDynPeerClassData.classObject != NULL)
        return SomDynPeerClassData.classObject;
    parent = SomDynNewClass(0, 0);
    somConstructClass(SomDynPeersomCreateClass, parent, SOM_GetClass(parent),
                      (somClassDataStructure *)&SomDynPeertempClassData);
    return SomDynPeerClassData.classObject;
}

void SOMLINK SOMInitModule(integer4 major, integer4 minor, const char *className) {
    (void)className;
    SomDynNewClass(major, minor);
    SomDynPeerNewClass(0, 0);
}
