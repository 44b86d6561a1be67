/* Preloaded into the bridge by the power-loss checks only, to record a bridge
 * that saves its ledger wrongly and to show that the checks catch it. The fault
 * is named by VARNELLO_LEDGER_FAULT:
 *
 *   rename-order      the rename of the tombstone file is held back until the
 *                     ledger file's rename has been made durable (by the folder
 *                     sync after it), then done and synced: the ledger file can
 *                     name a reservation that the tombstone file on disk lacks.
 *   skip-folder-sync  an fsync of a folder does nothing, so a rename reaches the
 *                     disk only with whatever sync comes next.
 *
 * The ledger saves from one thread at a time, so the held rename needs no lock. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char tombstoneName[] = "tombstones-v1.bin";
static const char ledgerName[] = "command-ledger.json";

static char heldFrom[PATH_MAX];
static char heldTo[PATH_MAX];
static int held;               /* a tombstone rename is waiting */
static int ledgerRenamedSince; /* the ledger file was renamed after it */

static int faultIs(const char* name) {
    const char* fault = getenv("VARNELLO_LEDGER_FAULT");
    return fault != NULL && strcmp(fault, name) == 0;
}

static int endsWith(const char* text, const char* tail) {
    const size_t length = strlen(text);
    const size_t tailLength = strlen(tail);
    return length >= tailLength && strcmp(text + length - tailLength, tail) == 0;
}

/* Raw system calls: these must not recurse into the functions replaced here. */
static int realRename(const char* from, const char* to) {
    return (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
}

static int isFolder(int descriptor) {
    struct stat status;
    return syscall(SYS_fstat, descriptor, &status) == 0 && S_ISDIR(status.st_mode);
}

int rename(const char* from, const char* to) {
    if (faultIs("rename-order") && endsWith(to, tombstoneName) && strlen(from) < PATH_MAX &&
        strlen(to) < PATH_MAX) {
        if (held) {
            realRename(heldFrom, heldTo);
        }
        strcpy(heldFrom, from);
        strcpy(heldTo, to);
        held = 1;
        ledgerRenamedSince = 0;
        return 0;
    }
    const int result = realRename(from, to);
    if (result == 0 && held && endsWith(to, ledgerName)) {
        ledgerRenamedSince = 1;
    }
    return result;
}

int fsync(int descriptor) {
    if (faultIs("skip-folder-sync") && isFolder(descriptor)) {
        return 0;
    }
    const int result = (int)syscall(SYS_fsync, descriptor);
    if (result == 0 && held && ledgerRenamedSince && isFolder(descriptor)) {
        /* The ledger file's new name is durable now; only then the tombstone file's. */
        held = 0;
        ledgerRenamedSince = 0;
        if (realRename(heldFrom, heldTo) != 0) {
            return -1;
        }
        return (int)syscall(SYS_fsync, descriptor);
    }
    return result;
}
