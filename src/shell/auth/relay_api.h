// The relay coordinator's backend session over the account client: the
// provisioning record of this machine and the relay requests.
#pragma once

#include "shell/auth/client.h"
#include "tandrel/relay/relay_mode.h"

#include <memory>
#include <string>

namespace ovrin::auth {

class AccountRelayApi : public tandrel::relay_mode::RelayApi {
public:
    AccountRelayApi(std::shared_ptr<AuthClient> client, std::string device_id, int vpn_port)
        : client_(std::move(client)), device_id_(std::move(device_id)), vpn_port_(vpn_port) {}

    ojson provisioning() override { return client_->fetch_provisioning(device_id_, vpn_port_); }
    ojson relay_enable(const std::string& public_key) override { return client_->relay_enable(public_key); }
    ojson relay_disable() override { return client_->relay_disable(); }

private:
    std::shared_ptr<AuthClient> client_;
    std::string device_id_;
    int vpn_port_;
};

}  // namespace ovrin::auth
