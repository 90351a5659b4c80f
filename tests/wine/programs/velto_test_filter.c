/* A clean and smudge filter for the Windows run: it rot13s standard input
 * to standard output, byte for byte, which is its own inverse, so that what
 * is stored differs visibly from what is checked out. It takes no
 * arguments: a filter command with one would need a shell. */
#include <stdio.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
    if (argc != 1) {
        fprintf(stderr, "usage: %s < input > output\n", argv[0]);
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
