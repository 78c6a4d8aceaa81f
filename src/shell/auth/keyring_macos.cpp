// macOS: generic passwords in the user's Keychain.
#ifdef __APPLE__

#include "shell/auth/keyring.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <stdexcept>

namespace ovrin::auth {
namespace {

// Reads, writes and deletes generic-password items through the Security framework. The three
// operations start from the same dictionary of class, service and account, to which writing adds
// the data and reading adds the request for a result. Core Foundation objects that the code owns
// sit in a holder that releases them at the end of the scope, also when a failed status is thrown.
// An absent item is a normal outcome for reading and deleting.
struct CF {
    CFTypeRef ref;
    explicit CF(CFTypeRef r) : ref(r) {}
    ~CF() { if (ref) CFRelease(ref); }
    CF(const CF&) = delete;
    CF& operator=(const CF&) = delete;
};

CFStringRef cfstr(const std::string& s) {
    return CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8);
}

// The caller owns the returned dictionary. It retains its keys and values, so it does not depend
// on the caller's references to the two strings.
CFMutableDictionaryRef query_for(CFStringRef service, CFStringRef account) {
    CFMutableDictionaryRef q = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(q, kSecAttrService, service);
    CFDictionarySetValue(q, kSecAttrAccount, account);
    return q;
}

[[noreturn]] void fail(OSStatus status) {
    throw std::runtime_error("Keychain error " + std::to_string(static_cast<int>(status)));
}

class KeychainStore : public CredentialStore {
public:
    bool available() override { return true; }

    void set(const std::string& service, const std::string& account, const std::string& secret) override {
        CF s(cfstr(service)), a(cfstr(account));
        CF data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(secret.data()),
                             static_cast<CFIndex>(secret.size())));
        CF q(query_for((CFStringRef)s.ref, (CFStringRef)a.ref));
        // SecItemAdd refuses an item that already exists, so the old one goes first. This must
        // precede adding kSecValueData, so that the deletion matches on class, service and account
        // alone. Its status is ignored because on a first save there is nothing to delete.
        SecItemDelete((CFDictionaryRef)q.ref);
        CFDictionarySetValue((CFMutableDictionaryRef)q.ref, kSecValueData, data.ref);
        OSStatus st = SecItemAdd((CFDictionaryRef)q.ref, nullptr);
        if (st != errSecSuccess) fail(st);
    }

    std::optional<std::string> get(const std::string& service, const std::string& account) override {
        CF s(cfstr(service)), a(cfstr(account));
        CF q(query_for((CFStringRef)s.ref, (CFStringRef)a.ref));
        CFDictionarySetValue((CFMutableDictionaryRef)q.ref, kSecReturnData, kCFBooleanTrue);
        CFDictionarySetValue((CFMutableDictionaryRef)q.ref, kSecMatchLimit, kSecMatchLimitOne);
        CFTypeRef out = nullptr;
        OSStatus st = SecItemCopyMatching((CFDictionaryRef)q.ref, &out);
        if (st == errSecItemNotFound) return std::nullopt;
        if (st != errSecSuccess) fail(st);
        // A Copy function hands over ownership, so the holder releases the data after the bytes
        // have been copied into the string.
        CF data(out);
        return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr((CFDataRef)out)),
                           static_cast<size_t>(CFDataGetLength((CFDataRef)out)));
    }

    void remove(const std::string& service, const std::string& account) override {
        CF s(cfstr(service)), a(cfstr(account));
        CF q(query_for((CFStringRef)s.ref, (CFStringRef)a.ref));
        OSStatus st = SecItemDelete((CFDictionaryRef)q.ref);
        if (st != errSecSuccess && st != errSecItemNotFound) fail(st);
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_store() { return std::make_unique<KeychainStore>(); }

}  // namespace ovrin::auth

#endif
