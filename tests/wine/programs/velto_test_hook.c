/* A hook for the Windows run, a program rather than a script (under wine a
 * Linux shell's exit status is lost). As commit-msg (one argument, the
 * message file) it refuses a message holding "WIP"; as pre-commit (no
 * argument) it refuses while a file "do-not-commit" is in the folder it runs
 * in, the working tree's root. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc == 2) {
        char message[4096] = {0};
        FILE* file = fopen(argv[1], "rb");
        if (file == NULL) {
            fprintf(stderr, "velto_test_hook: cannot open the message file %s\n", argv[1]);
            return 3;
        }
        fread(message, 1, sizeof message - 1, file);
        fclose(file);
        if (strstr(message, "WIP") != NULL) {
            fprintf(stderr, "velto_test_hook: no WIP commits\n");
            return 1;
        }
        printf("velto_test_hook: commit-msg accepts\n");
        return 0;
    }
    FILE* marker = fopen("do-not-commit", "rb");
    if (marker != NULL) {
        fclose(marker);
        fprintf(stderr, "velto_test_hook: do-not-commit is there\n");
        return 2;
    }
    printf("velto_test_hook: pre-commit accepts\n");
    return 0;
}
