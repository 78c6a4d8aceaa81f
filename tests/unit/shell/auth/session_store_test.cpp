/*
 * Checks how a session, an email and a refresh token, is saved, loaded and cleared when the token
 * may live either in a credential store or in session.json. An in-memory store plays the working
 * and failing cases, and temporary folders keep the files of each case apart. The last two tests
 * use the machine's real store; outside Windows, OVRIN_EXPECT_KEYRING decides which of them runs
 * and which is skipped.
 */
#include "shell/auth/session_store.h"

#include "base/log.h"
#include "lib/testutil.h"

#include <gtest/gtest.h>

#include <map>

using namespace ovrin::auth;
using ovrin::testing::TempDir;
using ojson = nlohmann::ordered_json;

namespace {

// A credential store in memory, with the ways real ones misbehave.
class FakeStore : public CredentialStore {
public:
    // Missing differs from Working in available(), Refusing and Forgetful only in set(). Reading
    // and removing work the same for all four.
    enum class Kind { Working, Missing, Refusing, Forgetful };
    explicit FakeStore(Kind k) : kind(k) {}
    bool available() override { return kind != Kind::Missing; }
    void set(const std::string& s, const std::string& a, const std::string& secret) override {
        if (kind == Kind::Refusing) throw std::runtime_error("locked collection");
        if (kind == Kind::Forgetful) return;  // says yes, keeps nothing
        // Service and account are joined with "|", the form in which the clear test plants an
        // entry by hand.
        entries[s + "|" + a] = secret;
    }
    std::optional<std::string> get(const std::string& s, const std::string& a) override {
        auto it = entries.find(s + "|" + a);
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    void remove(const std::string& s, const std::string& a) override { entries.erase(s + "|" + a); }
    Kind kind;
    std::map<std::string, std::string> entries;
};

// Throws on text that is not JSON, which fails the calling test.
ojson file_json(const TempDir& d) { return ojson::parse(ovrin::testing::read_file(d / "session.json")); }

}  // namespace

TEST(SessionStore, WhereTheTokenGoes) {
    struct Case {
        FakeStore::Kind kind;
        bool in_store;
        bool warns;
    } cases[] = {
        {FakeStore::Kind::Working, true, false},
        {FakeStore::Kind::Missing, false, false},
        {FakeStore::Kind::Refusing, false, true},
        {FakeStore::Kind::Forgetful, false, true},  // would otherwise lose the session
    };
    for (const auto& c : cases) {
        TempDir d;
        FakeStore store(c.kind);
        // Has to exist before save() runs, or the warning would be missed.
        ovrin::base::LogCapture logs;
        session_store::save(d / "data", "ana@example.com", "tok-1", store);
        ojson f = ojson::parse(ovrin::testing::read_file(d / "data/session.json"));
        EXPECT_EQ(f["email"], "ana@example.com");
        // A null refresh in the file says that the token is in the store; otherwise the file holds
        // the token itself.
        EXPECT_EQ(f["refresh"], c.in_store ? ojson(nullptr) : ojson("tok-1"));
#ifndef _WIN32  // Windows: the data folder's access list guards it
        EXPECT_EQ(ovrin::testing::file_mode(d / "data/session.json"), 0600u);
#endif
        // Looks for a part of the fallback warning, so rewording that message breaks this check. A
        // store that is simply absent falls back without a warning.
        EXPECT_EQ(logs.contains("se guarda en fichero"), c.warns);
        // Loading must give the same session wherever the token went, so callers need not know the
        // place.
        auto loaded = session_store::load(d / "data", store);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(*loaded, (ojson{{"email", "ana@example.com"}, {"refresh", "tok-1"}}));
    }
}

TEST(SessionStore, WritesOneLine) {
    TempDir d;
    FakeStore store(FakeStore::Kind::Missing);
    session_store::save(d.path(), "ana@example.com", "tok", store);
    // Compares the exact text, including the space after each colon and comma and the lack of a
    // final newline, which a check on parsed JSON would not notice.
    EXPECT_EQ(ovrin::testing::read_file(d / "session.json"), R"({"email": "ana@example.com", "refresh": "tok"})");
}

TEST(SessionStore, LoadIsAbsentForBrokenOrIncompleteFiles) {
    // Neither store holds an entry, so a null refresh in the file has nothing to resolve to.
    FakeStore working(FakeStore::Kind::Working);
    FakeStore missing(FakeStore::Kind::Missing);
    struct Case {
        const char* content;  // nullptr: no file
        CredentialStore* store;
    } cases[] = {
        {nullptr, &working},
        {"{not json", &working},
        {"[1]", &working},
        {R"({"refresh": "tok"})", &working},
        {R"({"email": "", "refresh": "tok"})", &working},
        {R"({"email": "ana@example.com", "refresh": null})", &working},  // store lost the entry
        {R"({"email": "ana@example.com", "refresh": ""})", &missing},
    };
    for (const auto& c : cases) {
        TempDir d;
        if (c.content) d.write("session.json", c.content);
        EXPECT_FALSE(session_store::load(d.path(), *c.store).has_value()) << (c.content ? c.content : "no file");
    }
}

TEST(SessionStore, ClearRemovesFileAndStoreEntry) {
    TempDir d;
    FakeStore store(FakeStore::Kind::Working);
    session_store::save(d.path(), "ana@example.com", "tok", store);
    // Makes sure there is an entry to remove; without it, the empty store further down would prove
    // nothing.
    ASSERT_EQ(store.entries.size(), 1u);
    session_store::clear(d.path(), store);
    EXPECT_FALSE(std::filesystem::exists(d / "session.json"));
    EXPECT_TRUE(store.entries.empty());
    session_store::clear(d.path(), store);  // nothing left: still fine

    // An unreadable file stays, and no store entry is guessed at.
    d.write("session.json", "garbage");
    // The email that names the entry is read from the file. With garbage there, clear() cannot
    // tell which entry belongs to the session, so this one must survive.
    store.entries["net.ovrin.server|ana@example.com"] = "tok";
    session_store::clear(d.path(), store);
    EXPECT_TRUE(std::filesystem::exists(d / "session.json"));
    EXPECT_EQ(store.entries.size(), 1u);
}

TEST(SessionStore, SaveFailsWhenTheFileCannotBeWritten) {
    TempDir d;
    // A plain file in the folder's place blocks the write even for root, whom file permissions
    // would not stop.
    d.write("blocker", "a file where the folder should be");
    FakeStore store(FakeStore::Kind::Missing);
    EXPECT_THROW(session_store::save(d / "blocker", "a@b", "t", store), std::exception);
}

#ifndef _WIN32
// The real store of this machine: as root without a session bus there is none,
// and finding that out must be quick.
TEST(SessionStore, SystemStoreWithoutSessionBusIsUnavailable) {
    // A client can find the bus by its address or by the socket in the runtime folder, so both
    // variables matter here.
    ovrin::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ovrin::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    if (std::getenv("OVRIN_EXPECT_KEYRING")) GTEST_SKIP() << "run inside a session with a keyring";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(system_credential_store().available());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not a bus time-out
}
#endif

// Run by the integration test inside dbus-run-session with gnome-keyring; on
// Windows the Credential Manager is always there.
TEST(SessionStore, SystemStoreRoundTrip) {
#ifndef _WIN32
    if (!std::getenv("OVRIN_EXPECT_KEYRING")) GTEST_SKIP() << "needs a session bus with a Secret Service";
#endif
    TempDir d;
    CredentialStore& store = system_credential_store();
    // Without a store, save() would fall back to the file and the checks below would fail for a
    // misleading reason.
    ASSERT_TRUE(store.available());
    session_store::save(d.path(), "it@example.com", "refresh-xyz", store);
    // Null here shows that the token went to the store, so the load that follows must have fetched
    // it from there.
    EXPECT_EQ(file_json(d)["refresh"], nullptr);
    EXPECT_EQ(session_store::load(d.path(), store)->at("refresh"), "refresh-xyz");
    session_store::clear(d.path(), store);
    // Asks the store directly, because load() would come back empty for want of the file alone.
    EXPECT_FALSE(store.get(session_store::SERVICE, "it@example.com").has_value());
}
