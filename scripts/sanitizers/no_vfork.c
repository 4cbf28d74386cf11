// Preloaded into the ThreadSanitizer test run (scripts/sanitize.sh thread).
//
// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): until exec, the child runs in
// the parent's memory. ThreadSanitizer's hooks run in that child too and leave the state it
// keeps for the parent's thread broken: every lock and join that thread takes part in later
// is lost, and correct code is reported as racing. Without CLONE_VM the child starts as after
// fork(), in a copy of the memory (the parent still waits for its exec); nothing else changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/types.h>

typedef int (*clone_fn)(int (*)(void*), void*, int, void*, ...);

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    pid_t* parent_tid = va_arg(ap, pid_t*);
    void* tls = va_arg(ap, void*);
    pid_t* child_tid = va_arg(ap, pid_t*);
    va_end(ap);
    static clone_fn real;
    if (!real) real = (clone_fn)dlsym(RTLD_NEXT, "clone");
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK)) flags &= ~CLONE_VM;
    return real(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
