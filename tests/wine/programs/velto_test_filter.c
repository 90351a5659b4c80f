/* A clean/smudge filter for the Windows run: "clean" and "smudge" both
 * rot13 standard input to standard output, byte for byte, so that what is
 * stored differs visibly from what is checked out. */
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
    if (argc != 2 || (strcmp(argv[1], "clean") != 0 && strcmp(argv[1], "smudge") != 0)) {
        fprintf(stderr, "usage: velto_test_filter clean|smudge\n");
        return 2;
    }
#ifdef _WIN32
    /* No CR/LF translation: the bytes pass as they are. */
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    for (int c; (c = getchar()) != EOF;) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            const int base = c >= 'a' ? 'a' : 'A';
            c = base + (c - base + 13) % 26;
        }
        putchar(c);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
