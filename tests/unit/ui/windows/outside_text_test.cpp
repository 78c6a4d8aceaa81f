// Texts that come from outside (the backend's user record, session.json) are
// shown as they are: an address holding markup must not turn into a link or
// a picture in our windows.
#include <gtest/gtest.h>

#include <QLabel>
#include <functional>
#include <memory>

#include "shell/auth/client.h"
#include "desktop_env.h"
#include "ui/main_window.h"
#include "ui/splash_window.h"
#include "ui/verify_window.h"

namespace ovrin::ui {
namespace {

using ovrin::testing::TempDir;

const QString MARKUP = "<a href='https://example.net/'><img src='x'>ana</a>@example.com";

TEST(OutsideText, AccountAddressIsNeverMarkup) {
    TempDir dir;
    shell::Config config = testing::make_config(dir);
    auto client = std::make_shared<auth::AuthClient>(config);
    client->merge_user({{"username", MARKUP.toStdString()}, {"email", MARKUP.toStdString()}});
    struct Case {
        const char* window;
        std::function<std::unique_ptr<QWidget>()> make;
    } cases[] = {
        {"splash", [] { return std::make_unique<SplashWindow>(MARKUP); }},
        {"verification", [&] { return std::make_unique<VerifyEmailWindow>(client); }},
        {"main", [&] { return std::make_unique<MainWindow>(config, client); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        auto w = c.make();
        int shown = 0;
        for (QLabel* label : w->findChildren<QLabel*>()) {
            if (label->text() != MARKUP) continue;
            ++shown;
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
        EXPECT_EQ(shown, 1);
    }
}

}  // namespace
}  // namespace ovrin::ui
