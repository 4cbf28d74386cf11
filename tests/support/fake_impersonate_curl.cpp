// A stand-in for an impersonating libcurl build (loaded at run time by the engine's library
// lookup): it exports the entry points such a build has, forwards every transfer to the real
// libcurl of the process and knows a few browser targets of its own. Tests read what it did
// through tolv_fake_perform_count().
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

struct Real {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    const char* (*easy_strerror)(CURLcode);
    CURLcode (*global_init)(long);
};

template <typename F>
void bind(void* lib, F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));  // looked up in libcurl itself, never in this file
}

const Real& real() {
    static const Real r = [] {
        Real x{};
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return x;
        bind(lib, x.easy_init, "curl_easy_init");
        bind(lib, x.easy_setopt, "curl_easy_setopt");
        bind(lib, x.easy_perform, "curl_easy_perform");
        bind(lib, x.easy_getinfo, "curl_easy_getinfo");
        bind(lib, x.easy_cleanup, "curl_easy_cleanup");
        bind(lib, x.slist_append, "curl_slist_append");
        bind(lib, x.slist_free_all, "curl_slist_free_all");
        bind(lib, x.easy_strerror, "curl_easy_strerror");
        bind(lib, x.global_init, "curl_global_init");
        return x;
    }();
    return r;
}

std::atomic<int> g_performs{0};

// Targets this build knows; the engine's preferred names ("chrome", "firefox", "chrome116", ...)
// are deliberately missing for two browsers, so it has to fall back to older ones.
const char* const KNOWN[] = {"edge101", "ff117", "chrome110"};

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    return real().global_init ? real().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    return real().easy_init ? real().easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
    va_list ap;
    va_start(ap, opt);
    CURLcode rc;
    // The option's number tells the type of its one argument, as in libcurl.
    if (opt < CURLOPTTYPE_OBJECTPOINT) {
        rc = real().easy_setopt(h, opt, va_arg(ap, long));
    } else if (opt < CURLOPTTYPE_OFF_T) {
        rc = real().easy_setopt(h, opt, va_arg(ap, void*));
    } else if (opt < CURLOPTTYPE_BLOB) {
        rc = real().easy_setopt(h, opt, va_arg(ap, curl_off_t));
    } else {
        rc = real().easy_setopt(h, opt, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

CURLcode curl_easy_perform(CURL* h) {
    ++g_performs;
    return real().easy_perform(h);
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return real().easy_getinfo(h, info, out);
}

void curl_easy_cleanup(CURL* h) {
    real().easy_cleanup(h);
}

struct curl_slist* curl_slist_append(struct curl_slist* l, const char* s) {
    return real().slist_append(l, s);
}

void curl_slist_free_all(struct curl_slist* l) {
    real().slist_free_all(l);
}

const char* curl_easy_strerror(CURLcode c) {
    return real().easy_strerror(c);
}

__attribute__((visibility("default"))) CURLcode curl_easy_impersonate(CURL*, const char* target, int) {
    for (const char* k : KNOWN)
        if (target && std::strcmp(k, target) == 0) return CURLE_OK;
    return CURLE_BAD_FUNCTION_ARGUMENT;
}

__attribute__((visibility("default"))) int tolv_fake_perform_count() {
    return g_performs.load();
}

}  // extern "C"
