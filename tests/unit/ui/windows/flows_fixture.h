// The fixture of the tests of the server workflows, with or without the
// window: the demo account signed in with nobody serving it, a server manager
// and an agent controller in memory (server_world.h), and at the end the
// flows' owner closed first, then every worker waited for.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "shell/auth/client.h"
#include "desktop_env.h"
#include "server_world.h"
#include "ui/text.h"
#include "ui/workers.h"

namespace ovrin::ui::testing {

class FlowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::i18n::set_language("en", false);
        backend().control("POST", "/control/unlink", {{"email", EMAIL}});
        reset_backend();
        client->login(EMAIL, PASSWORD);
    }
    void TearDown() override {
        close();
        workers::wait_all(60000);
        agent->stop();
        backend().control("DELETE", "/control/next");
    }
    // Ends what owns the flows (the window, or the flows themselves).
    virtual void close() = 0;

    ovrin::testing::TempDir dir;
    shell::Config config = make_config(dir, "[wireguard]\ninterface_name = wgt\n");
    ClientPtr client = std::make_shared<auth::AuthClient>(config);
    std::shared_ptr<FakeServer> wg = std::make_shared<FakeServer>(config);
    QuietAgent world{config.data_dir()};
    std::shared_ptr<integration::AgentController> agent =
        std::make_shared<integration::AgentController>(config, client, world.seams());
};

}  // namespace ovrin::ui::testing
