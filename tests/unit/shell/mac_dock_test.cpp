/*
 * Checks how the Dock icon follows the application's windows, without a real NSApplication. The
 * Dock fixture hands a DockFollower a FakeApp that writes down the messages it gets, plus a
 * callback that counts reopen requests. Tests feed the follower window states and compare the
 * recorded messages, including when the application refuses a policy change or throws.
 */
#include "shell/mac_dock.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log.h"

namespace ovrin::shell::mac_dock {
namespace {

// NSApplication as far as the follower uses it; every message recorded.
class FakeApp : public Application {
public:
    explicit FakeApp(std::vector<std::string>& sent) : sent_(sent) {}
    // refuse makes set_policy report failure, fail makes it throw; the message is recorded first
    // in both cases.
    bool refuse = false;
    bool fail = false;

    bool set_policy(long policy) override {
        sent_.push_back(policy == REGULAR ? "regular" : "accessory");
        if (fail) throw std::runtime_error("objc_msgSend crashed");
        return !refuse;
    }
    void activate() override { sent_.push_back("activate"); }

private:
    std::vector<std::string>& sent_;
};

class Dock : public ::testing::Test {
protected:
    std::vector<std::string> sent;
    int reopened = 0;
    // The follower owns this object through its unique_ptr; the raw pointer is kept so tests can
    // flip its switches. sent is declared earlier because FakeApp holds a reference to it.
    FakeApp* app = new FakeApp(sent);
    DockFollower follower{std::unique_ptr<Application>(app), [this] { ++reopened; }};
};

TEST_F(Dock, PolicyFollowsTheWindows) {
    // One change of what is visible, one message; regular also brings us to the front.
    for (bool visible : {false, true, true, false, false, true}) follower.update(visible);
    // Six updates hold four changes. The first false already counts as one, and the two repeats
    // send nothing.
    EXPECT_EQ(sent, (std::vector<std::string>{"accessory", "regular", "activate", "accessory", "regular", "activate"}));
    EXPECT_EQ(follower.last_policy(), REGULAR);
}

TEST_F(Dock, ABurstOfEventsGivesOneUpdate) {
    EXPECT_TRUE(follower.schedule());
    EXPECT_FALSE(follower.schedule());
    EXPECT_FALSE(follower.schedule());
    follower.update(true);
    EXPECT_TRUE(follower.schedule());  // the next event after the update asks again
}

TEST_F(Dock, AFailedChangeIsLoggedAndNotRetried) {
    struct Case {
        const char* what;
        bool refuse, fail;
        std::vector<std::string> sent;
    } cases[] = {
        {"refused", true, false, {"regular", "activate"}},
        {"an error", false, true, {"regular"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        // Starts from accessory so the next update(true) is a real change; its own message is then
        // cleared.
        follower.update(false);
        sent.clear();
        app->refuse = c.refuse;
        app->fail = c.fail;
        base::LogCapture log;
        follower.update(true);
        follower.update(true);
        EXPECT_EQ(sent, c.sent);
        EXPECT_TRUE(log.contains("WARNING mac_dock: no se pudo cambiar el icono del Dock: ")) << log.text();
        // The wanted policy is remembered even after a failure, which is what keeps the second
        // update from trying again. A refusal still activates, an exception skips that.
        EXPECT_EQ(follower.last_policy(), REGULAR);
        // The cases share one follower, so the next one needs a working application for its first
        // update.
        app->refuse = app->fail = false;
    }
}

TEST_F(Dock, ActivatedWithNoWindowReopens) {
    struct Case {
        bool active, visible;
        int reopened;
    } cases[] = {{true, false, 1}, {true, true, 0}, {false, false, 0}};
    for (const auto& c : cases) {
        reopened = 0;
        follower.on_state(c.active, c.visible);
        EXPECT_EQ(reopened, c.reopened) << "active " << c.active << ", visible " << c.visible;
    }
}

TEST(DockOffMacOS, ThereIsNoSharedApplication) {
#ifndef __APPLE__
    std::string why;
    EXPECT_EQ(shared_application(why), nullptr);
    EXPECT_FALSE(why.empty());
#endif
}

}  // namespace
}  // namespace ovrin::shell::mac_dock
