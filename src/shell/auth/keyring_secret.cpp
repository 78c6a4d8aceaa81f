// Linux: the Secret Service (gnome-keyring, KWallet) over the session bus.
#ifdef OVRIN_WITH_LIBSECRET

#include "shell/auth/keyring.h"

#include "base/log.h"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace ovrin::auth {
namespace {

// Secret Service calls go through D-Bus and may wait on a stuck or prompting
// daemon; every call is cancelled after this long.
constexpr auto CALL_LIMIT = std::chrono::seconds(5);

// Keeps secrets in the Secret Service through libsecret's blocking calls, identified by the two
// attributes of one shared schema. Each operation creates its own time limit, whose helper thread
// cancels the call if it is still waiting when the limit expires; the cancelled call then reports
// an error, which is thrown as an exception. Whether the store is usable is decided once per
// object, by checking for a session bus and then trying a real lookup, and the answer is
// remembered.
const SecretSchema* schema() {
    // With DONT_MATCH_NAME, items are found by their attributes alone, even if they were saved
    // under another schema name. Static storage keeps the returned pointer valid.
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    };
    return &s;
}

// A cancellable that fires by itself after CALL_LIMIT.
class Deadline {
public:
    Deadline() : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this] {
            std::unique_lock lock(mu_);
            // The predicate covers spurious wake-ups and a call that finishes before this thread
            // starts waiting. A call that takes 1 second sets done_ and nothing is cancelled; at 5
            // seconds without done_, the cancellable fires.
            if (!cv_.wait_for(lock, CALL_LIMIT, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        // The watcher may still be using the cancellable, so it must have ended before the
        // reference is dropped. Thanks to the notification, the join does not wait out the rest of
        // the limit.
        watcher_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

// Takes ownership of the error: its message is copied before it is freed. Null is accepted and
// gives a generic message.
[[noreturn]] void fail(GError* error) {
    std::string msg = error ? error->message : "Secret Service error";
    if (error) g_error_free(error);
    throw std::runtime_error(msg);
}

// Without a session bus address (or the per-user bus socket) there is no
// store; GLib would otherwise try to autolaunch a bus, which needs X11.
bool has_session_bus() {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr && *addr) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st{};
    // With XDG_RUNTIME_DIR set to /run/user/1000, for example, /run/user/1000/bus must exist and
    // be a socket.
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SecretServiceStore : public CredentialStore {
public:
    bool available() override {
        std::lock_guard lock(mu_);
        // The lock is held during the probe, so simultaneous first callers share one result. A
        // failure is remembered too: a daemon that starts later is not noticed by this object.
        if (!probed_) {
            probed_ = true;
            available_ = probe();
        }
        return available_;
    }

    void set(const std::string& service, const std::string& account, const std::string& secret) override {
        Deadline d;
        GError* error = nullptr;
        std::string label = "Password for '" + account + "' on '" + service + "'";
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 d.get(), &error, "service", service.c_str(), "username",
                                                 account.c_str(), nullptr);
        if (!ok || error) fail(error);
    }

    std::optional<std::string> get(const std::string& service, const std::string& account) override {
        Deadline d;
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(schema(), d.get(), &error, "service", service.c_str(), "username",
                                                   account.c_str(), nullptr);
        if (error) fail(error);
        // Null without an error means that no item matches, which is not a failure.
        if (!value) return std::nullopt;
        std::string out(value);
        secret_password_free(value);
        return out;
    }

    void remove(const std::string& service, const std::string& account) override {
        Deadline d;
        GError* error = nullptr;
        secret_password_clear_sync(schema(), d.get(), &error, "service", service.c_str(), "username", account.c_str(),
                                   nullptr);
        // The returned boolean is not used, since it is also false when there was nothing to
        // delete; only an error counts.
        if (error) fail(error);
    }

private:
    // A store counts only when a lookup really goes through.
    bool probe() {
        if (!has_session_bus()) {
            base::logger("auth.session_store")->debug("no session bus: no system credential store");
            return false;
        }
        // The entry need not exist: an empty answer still proves that the service replies. Only an
        // exception, including one caused by the time limit, marks the store as unavailable.
        try {
            get("net.ovrin.server", "probe");
            return true;
        } catch (const std::exception& e) {
            base::logger("auth.session_store")->debug("credential store unavailable: {}", e.what());
            return false;
        }
    }

    std::mutex mu_;
    bool probed_ = false;
    bool available_ = false;
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace ovrin::auth

#endif
