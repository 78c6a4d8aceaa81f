// The shared NSApplication reached through the C functions of the Objective-C
// runtime (objc_getClass, sel_registerName, objc_msgSend), loaded at run time so
// a missing library is a warning rather than a program that cannot start. Off
// macOS there is no such application.
#include "mac_dock.h"

#ifdef __APPLE__

#include <dlfcn.h>

#include <cstring>

namespace ovrin::shell::mac_dock {

namespace {

// Objects, classes and selectors are opaque pointers to us.
using Object = void*;
using Selector = void*;
// BOOL is a bool on arm64 and a signed char on x86_64.
#if defined(__arm64__) || defined(__aarch64__)
using Bool = bool;
#else
using Bool = signed char;
#endif

constexpr const char* LIBRARY = "/usr/lib/libobjc.A.dylib";

template <class Function>
Function symbol(void* library, const char* name) {
    void* address = ::dlsym(library, name);
    Function f = nullptr;
    static_assert(sizeof f == sizeof address);
    std::memcpy(&f, &address, sizeof f);
    return f;
}

// objc_msgSend has to be called through a pointer of the method's own type.
template <class Result, class... Args>
Result send(void* msg_send, Object receiver, Selector selector, Args... args) {
    Result (*method)(Object, Selector, Args...) = nullptr;
    std::memcpy(&method, &msg_send, sizeof method);
    return method(receiver, selector, args...);
}

class SharedApplication : public Application {
public:
    SharedApplication(void* msg_send, Object app, Selector set_policy, Selector activate)
        : msg_send_(msg_send), app_(app), set_policy_(set_policy), activate_(activate) {}

    bool set_policy(long policy) override { return send<Bool>(msg_send_, app_, set_policy_, policy) != 0; }
    void activate() override { send<void>(msg_send_, app_, activate_, static_cast<Bool>(1)); }

private:
    void* msg_send_;
    Object app_;
    Selector set_policy_, activate_;
};

}  // namespace

std::unique_ptr<Application> shared_application(std::string& why) {
    // Kept loaded for the life of the program: the handle's functions live in it.
    void* library = ::dlopen(LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        const char* error = ::dlerror();
        why = error ? error : std::string("cannot load ") + LIBRARY;
        return nullptr;
    }
    auto get_class = symbol<Object (*)(const char*)>(library, "objc_getClass");
    auto register_name = symbol<Selector (*)(const char*)>(library, "sel_registerName");
    void* msg_send = ::dlsym(library, "objc_msgSend");
    if (!get_class || !register_name || !msg_send) {
        why = std::string(LIBRARY) + ": objc_getClass, sel_registerName or objc_msgSend is missing";
        return nullptr;
    }
    Object cls = get_class("NSApplication");
    if (!cls) {
        why = "no NSApplication class";
        return nullptr;
    }
    Object app = send<Object>(msg_send, cls, register_name("sharedApplication"));
    if (!app) {
        why = "no shared NSApplication";
        return nullptr;
    }
    return std::make_unique<SharedApplication>(msg_send, app, register_name("setActivationPolicy:"),
                                               register_name("activateIgnoringOtherApps:"));
}

}  // namespace ovrin::shell::mac_dock

#else

namespace ovrin::shell::mac_dock {

std::unique_ptr<Application> shared_application(std::string& why) {
    why = "no NSApplication outside macOS";
    return nullptr;
}

}  // namespace ovrin::shell::mac_dock

#endif
