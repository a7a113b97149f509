/*
 * A Windows host: loads decomprima.dll at run time and restores one file.
 * The same source builds for 32-bit and 64-bit Windows; each loads the
 * DLL of its own bitness. __stdcall is what the 32-bit DLL uses, and
 * 64-bit compilers ignore it.
 *
 * usage: host CODE_FILE RESTORED_FILE
 */
#include <windows.h>

#include <stdio.h>

typedef int(__stdcall *decomprima_fn)(char *, char *);

int main(int argc, char **argv)
{
    if (argc != 3)
        return 64;
    HMODULE dll = LoadLibraryA("decomprima.dll");
    /* Through void (*)(void): FARPROC is a function type of its own. */
    decomprima_fn decomprima =
        dll ? (decomprima_fn)(void (*)(void))GetProcAddress(dll, "decomprima") : NULL;
    if (decomprima == NULL) {
        fprintf(stderr, "decomprima.dll not found\n");
        return 70;
    }
    /* 0 restored, 1 code file unreadable, 2 restored file not created;
       an invalid code file ends this process with 3, 4 or 5. */
    return decomprima(argv[1], argv[2]);
}
