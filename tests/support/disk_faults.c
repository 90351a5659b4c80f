/* A disk that fails on demand, loaded with LD_PRELOAD into one process.
 *
 * Counts the write-side calls (opening for writing, write, rename, fsync,
 * ftruncate, mkdir and their relatives) whose file lies under
 * VELTO_FAULT_DIR, and fails the VELTO_FAULT_AT-th of them (1 is the
 * first; 0 or unset fails none) with VELTO_FAULT_ERRNO (ENOSPC, the
 * default, or EIO), as a full or failing disk would. With VELTO_FAULT_STICKY
 * set, every later one fails too: the disk stays full. At exit the number
 * of calls counted is written to VELTO_FAULT_COUNT_FILE when that is set.
 * Calls on other files pass untouched and are not counted. With
 * VELTO_FAULT_TRACE set, each call counted is named on standard error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// Size of the mark table. Descriptors at or above this number are treated as not watched, so calls
// on them are neither counted nor failed.
#define MAX_FDS 65536

// Resolved form of the folder. A length of 0 means that no folder is set or that it could not be
// resolved, and then under() matches nothing.
static char fault_dir[PATH_MAX];
static size_t fault_dir_length;
static long fault_at;
static int fault_errno = ENOSPC;
static int sticky;
static atomic_long counted;
/* Descriptors opened for writing under the folder. */
static atomic_char watched[MAX_FDS];

// Runs once, from the constructor or from the first call of under(), whichever comes first: code
// of other libraries may open files before this library's constructor has run.
static void set_up(void) {
    static int done;
    if (done) {
        return;
    }
    done = 1;
    const char* dir = getenv("VELTO_FAULT_DIR");
    // realpath() matters because getcwd() and the /proc links used in under() give resolved paths,
    // which are compared with this one as text. The folder must therefore exist when the process
    // starts.
    if (dir != NULL && realpath(dir, fault_dir) != NULL) {
        fault_dir_length = strlen(fault_dir);
    }
    const char* at = getenv("VELTO_FAULT_AT");
    fault_at = at != NULL ? atol(at) : 0;
    const char* code = getenv("VELTO_FAULT_ERRNO");
    // Anything but exactly "EIO" means ENOSPC.
    fault_errno = code != NULL && strcmp(code, "EIO") == 0 ? EIO : ENOSPC;
    sticky = getenv("VELTO_FAULT_STICKY") != NULL;
}

__attribute__((constructor)) static void start(void) {
    set_up();
}

// Runs at normal process end. A process ended by a signal or by _exit() writes no count.
__attribute__((destructor)) static void report(void) {
    const char* count_file = getenv("VELTO_FAULT_COUNT_FILE");
    if (count_file == NULL) {
        return;
    }
    FILE* out = fopen(count_file, "w");
    if (out != NULL) {
        fprintf(out, "%ld\n", atomic_load(&counted));
        fclose(out);
    }
}

/* Whether `path`, taken from the folder `dirfd`, lies in the watched folder. */
static int under(int dirfd, const char* path) {
    set_up();
    if (fault_dir_length == 0 || path == NULL) {
        return 0;
    }
    // Room for a folder path, a slash and a relative path, each part up to PATH_MAX.
    char full[2 * PATH_MAX];
    if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (getcwd(base, sizeof base) == NULL) {
                return 0;
            }
        } else {
            char link[64];
            // The kernel shows an open folder's path as a link here, which turns a path relative
            // to dirfd into a full one. readlink() adds no terminator, hence the byte kept free
            // for it.
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            const ssize_t length = readlink(link, base, sizeof base - 1);
            if (length < 0) {
                return 0;
            }
            base[length] = '\0';
        }
        snprintf(full, sizeof full, "%s/%s", base, path);
    }
    // The character after the prefix must end the folder's name: with "/tmp/a" watched, "/tmp/a/x"
    // and "/tmp/a" match but "/tmp/ab" does not.
    return strncmp(full, fault_dir, fault_dir_length) == 0 &&
           (full[fault_dir_length] == '/' || full[fault_dir_length] == '\0');
}

static int fd_watched(int fd) {
    return fd >= 0 && fd < MAX_FDS && atomic_load(&watched[fd]);
}

// Also called with 0, so that a number used again for another file loses an old mark. The range
// check lets a failed open pass its -1 here.
static void watch(int fd, int on) {
    if (fd >= 0 && fd < MAX_FDS) {
        atomic_store(&watched[fd], (char)on);
    }
}

/* Counts one write-side call; true when it is to fail. */
static int fails_call(const char* call, const char* path, int fd) {
    // The atomic add gives every call its own number, even with several threads, so one call at
    // most is the fault_at-th.
    const long n = atomic_fetch_add(&counted, 1) + 1;
    if (getenv("VELTO_FAULT_TRACE") != NULL) {
        char named[PATH_MAX] = "";
        // Calls on a descriptor carry no path, so the name is looked up for the trace. If that
        // fails the name stays empty.
        if (path == NULL) {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t length = readlink(link, named, sizeof named - 1);
            named[length > 0 ? length : 0] = '\0';
            path = named;
        }
        char line[PATH_MAX + 64];
        const int length =
            snprintf(line, sizeof line, "write-side call %ld: %s %s\n", n, call, path);
        if (length > 0) {
            // The trace goes through libc's write, not the one defined below, so tracing does not
            // count itself or set off a fault.
            static __typeof__(write)* real_write;
            if (!real_write) {
                real_write = (__typeof__(write)*)dlsym(RTLD_NEXT, "write");
            }
            real_write(2, line, (size_t)length);
        }
    }
    // With fault_at 3, calls 1 and 2 pass and call 3 fails; calls 4 and later fail only when
    // sticky is set. errno is set last, after the trace output, which could otherwise change it.
    if (fault_at > 0 && (n == fault_at || (sticky && n > fault_at))) {
        errno = fault_errno;
        return 1;
    }
    return 0;
}

// O_RDONLY is 0 and has no bit to test, so the flags that can change something are tested instead.
// A read-only open with O_CREAT or O_TRUNC counts as a write-side call.
static int writes(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

// The libc function that this one stands in front of.
#define REAL(name)                                                                                 \
    static __typeof__(name)* real_##name;                                                          \
    if (!real_##name) {                                                                            \
        real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name);                                  \
    }

// Uses the parameters `path` and `flags` of the function it stands in and returns from it, so
// nothing can follow it. `call` is evaluated only after the fault check: a failed open creates or
// truncates nothing. __func__ gives the trace the name of the enclosing function.
#define OPEN_BODY(call, dirfd)                                                                     \
    mode_t mode = 0;                                                                               \
    if (flags & (O_CREAT | O_TMPFILE)) {                                                           \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode = va_arg(args, mode_t);                                                               \
        va_end(args);                                                                              \
    }                                                                                              \
    const int watched_path = writes(flags) && under(dirfd, path);                                  \
    if (watched_path && fails_call(__func__, path, -1)) {                                          \
        return -1;                                                                                 \
    }                                                                                              \
    const int fd = call;                                                                           \
    watch(fd, watched_path);                                                                       \
    return fd;

int open(const char* path, int flags, ...) {
    REAL(open);
    OPEN_BODY(real_open(path, flags, mode), AT_FDCWD)
}

int open64(const char* path, int flags, ...) {
    REAL(open64);
    OPEN_BODY(real_open64(path, flags, mode), AT_FDCWD)
}

int openat(int dirfd, const char* path, int flags, ...) {
    REAL(openat);
    OPEN_BODY(real_openat(dirfd, path, flags, mode), dirfd)
}

int openat64(int dirfd, const char* path, int flags, ...) {
    REAL(openat64);
    OPEN_BODY(real_openat64(dirfd, path, flags, mode), dirfd)
}

// Goes through open() above, so it is counted once, traced as "open", and its descriptor gets
// marked there.
int creat(const char* path, mode_t mode) {
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode) {
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int close(int fd) {
    REAL(close);
    // The mark goes before the real close. Afterwards another thread could already have been given
    // the same number for a watched file, and its mark would be wiped.
    watch(fd, 0);
    return real_close(fd);
}

// A call chosen to fail returns before the real write, so none of its bytes reach the file. The
// other descriptor calls below work the same way.
ssize_t write(int fd, const void* buf, size_t count) {
    REAL(write);
    if (fd_watched(fd) && fails_call(__func__, NULL, fd)) {
        return -1;
    }
    return real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    REAL(pwrite);
    if (fd_watched(fd) && fails_call(__func__, NULL, fd)) {
        return -1;
    }
    return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    REAL(pwrite64);
    if (fd_watched(fd) && fails_call(__func__, NULL, fd)) {
        return -1;
    }
    return real_pwrite64(fd, buf, count, offset);
}

// One call counts once, however many buffers it carries.
ssize_t writev(int fd, const struct iovec* iov, int count) {
    REAL(writev);
    if (fd_watched(fd) && fails_call(__func__, NULL, fd)) {
        return -1;
    }
    return real_writev(fd, iov, count);
}

int fsync(int fd) {
    REAL(fsync);
    if (fd_watched(fd) && fails_call(__func__, NULL, fd)) {
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    if (fd_watched(fd) && fails_call(__func__, NULL, fd)) {
        return -1;
    }
    return real_fdatasync(fd);
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    if (fd_watched(fd) && fails_call(__func__, NULL, fd)) {
        return -1;
    }
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off_t length) {
    REAL(ftruncate64);
    if (fd_watched(fd) && fails_call(__func__, NULL, fd)) {
        return -1;
    }
    return real_ftruncate64(fd, length);
}

// Counted once even when both names lie in the folder, because the || stops at the first match. A
// move into or out of the folder counts too, and the trace names the target.
int rename(const char* from, const char* to) {
    REAL(rename);
    if ((under(AT_FDCWD, from) || under(AT_FDCWD, to)) && fails_call(__func__, to, -1)) {
        return -1;
    }
    return real_rename(from, to);
}

// Each name is resolved against its own folder descriptor.
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    REAL(renameat);
    if ((under(from_dir, from) || under(to_dir, to)) && fails_call(__func__, to, -1)) {
        return -1;
    }
    return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    REAL(renameat2);
    if ((under(from_dir, from) || under(to_dir, to)) && fails_call(__func__, to, -1)) {
        return -1;
    }
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir);
    if (under(AT_FDCWD, path) && fails_call(__func__, path, -1)) {
        return -1;
    }
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    REAL(mkdirat);
    if (under(dirfd, path) && fails_call(__func__, path, -1)) {
        return -1;
    }
    return real_mkdirat(dirfd, path, mode);
}
