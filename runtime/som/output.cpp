// The replaceable routines (memory, errors, character output) and formatted printing.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

void *SOMLINK defaultMalloc(size_t nbytes) {
    return std::malloc(nbytes);
}

void *SOMLINK defaultCalloc(size_t count, size_t size) {
    return std::calloc(count, size);
}

void *SOMLINK defaultRealloc(void *memory, size_t nbytes) {
    return std::realloc(memory, nbytes);
}

void SOMLINK defaultFree(void *memory) {
    std::free(memory);
}

int SOMLINK defaultOutChar(char c) {
    return std::fputc(static_cast<unsigned char>(c), stderr) == EOF ? 0 : 1;
}

void SOMLINK defaultError(int code, const char *fileName, int lineNum) {
    const bool fatal = code % 10 == SOM_Fatal;
    somPrintf("SOM %s %d in %s line %d\n", fatal ? "fatal error" : "warning", code,
              fileName != nullptr ? fileName : "(unknown file)", lineNum);
    if (fatal) {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(1);
    }
}

// Sends text through the character routine; the default one gets it in one write, so that lines
// of different threads do not mix.
int emit(const char *text, size_t length) {
    if (SOMOutCharRoutine == &defaultOutChar) {
        size_t written = std::fwrite(text, 1, length, stderr);
        return static_cast<int>(written);
    }
    somTD_SOMOutCharRoutine *out = SOMOutCharRoutine;
    size_t i = 0;
    for (; i < length; ++i) {
        if (out == nullptr || out(text[i]) == 0)
            break;
    }
    return static_cast<int>(i);
}

} // namespace

extern "C" {

somTD_SOMMalloc *SOMDLINK SOMMalloc = &defaultMalloc;
somTD_SOMCalloc *SOMDLINK SOMCalloc = &defaultCalloc;
somTD_SOMRealloc *SOMDLINK SOMRealloc = &defaultRealloc;
somTD_SOMFree *SOMDLINK SOMFree = &defaultFree;
somTD_SOMError *SOMDLINK SOMError = &defaultError;
somTD_SOMOutCharRoutine *SOMDLINK SOMOutCharRoutine = &defaultOutChar;
int SOMDLINK SOM_TraceLevel = 0;

int SOMLINK somVprintf(const char *fmt, va_list ap) {
    if (fmt == nullptr)
        return 0;
    char small[512];
    va_list again;
    va_copy(again, ap);
    int needed = std::vsnprintf(small, sizeof small, fmt, ap);
    if (needed < 0) {
        va_end(again);
        return 0;
    }
    int written;
    if (static_cast<size_t>(needed) < sizeof small) {
        written = emit(small, static_cast<size_t>(needed));
    } else {
        std::string large(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(large.data(), large.size(), fmt, again);
        written = emit(large.data(), static_cast<size_t>(needed));
    }
    va_end(again);
    return written;
}

int SOMLINK somPrintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int written = somVprintf(fmt, ap);
    va_end(ap);
    return written;
}

void SOMLINK somPrefixLevel(integer4 level) {
    for (integer4 i = 0; i < level; ++i)
        emit("  ", 2);
}

int SOMLINK somLPrintf(integer4 level, const char *fmt, ...) {
    somPrefixLevel(level);
    va_list ap;
    va_start(ap, fmt);
    int written = somVprintf(fmt, ap);
    va_end(ap);
    return written;
}

} // extern "C"

namespace som {

void fail(int code, const char *file, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    somVprintf(fmt, ap);
    va_end(ap);
    if (SOMError != nullptr)
        SOMError(code, file, line);
    else
        defaultError(code, file, line);
}

} // namespace som
