// Windows: generic credentials in the Credential Manager, target "account@service".
#ifdef _WIN32

#include "shell/auth/keyring.h"

#include <windows.h>
#include <wincred.h>

#include <stdexcept>

namespace ovrin::auth {
namespace {

// Keeps secrets as generic credentials through the wide-character Credential Manager calls, so
// names are first converted from UTF-8 to UTF-16. Writing, reading and deleting build the same
// target name from account and service, which is what makes them reach the same entry. A missing
// entry is a normal result when reading or deleting; other failures are thrown with the system's
// error number.
std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    // The count includes the terminator: "abc" gives n = 4 and a string of length 3. An empty
    // input gives 1 and a failed conversion 0, and both end as an empty string.
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
    return out;
}

std::wstring target(const std::string& service, const std::string& account) { return wide(account + "@" + service); }

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed: error " + std::to_string(GetLastError()));
}

class CredentialManagerStore : public CredentialStore {
public:
    bool available() override { return true; }

    void set(const std::string& service, const std::string& account, const std::string& secret) override {
        // Named variables, because the credential structure holds bare pointers into them until
        // CredWriteW returns.
        std::wstring t = target(service, account), user = wide(account);
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = t.data();
        cred.UserName = user.data();
        // The size is in bytes and has no terminator; reading relies on this same size to rebuild
        // the string.
        cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!CredWriteW(&cred, 0)) fail("CredWrite");
    }

    std::optional<std::string> get(const std::string& service, const std::string& account) override {
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target(service, account).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
            if (GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
            fail("CredRead");
        }
        std::string out(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
        // CredReadW allocated the structure, so it is freed here, after the secret has been copied
        // out.
        CredFree(cred);
        return out;
    }

    void remove(const std::string& service, const std::string& account) override {
        if (!CredDeleteW(target(service, account).c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND)
            fail("CredDelete");
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_store() { return std::make_unique<CredentialManagerStore>(); }

}  // namespace ovrin::auth

#endif
