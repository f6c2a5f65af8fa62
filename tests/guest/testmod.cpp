// A class-library-like DLL for the loader tests: records its _DLL_InitTerm calls in the file
// named by TESTMOD_LOG, and refuses to load when TESTMOD_FAIL is set.
#include <os2.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) ULONG _DLL_InitTerm(ULONG hmod, ULONG flag) {
    if (const char *log = std::getenv("TESTMOD_LOG")) {
        if (std::FILE *f = std::fopen(log, "a")) {
            std::fprintf(f, "%lu %lu\n", hmod, flag);
            std::fclose(f);
        }
    }
    return std::getenv("TESTMOD_FAIL") != nullptr && flag == 0 ? 0 : 1;
}

__attribute__((visibility("default"))) int TestModAnswer(void) { return 42; }

} // extern "C"
