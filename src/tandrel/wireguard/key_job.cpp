/*
 * Starts wg or computes the key at once, and keeps the outcome until get() asks for it. start and
 * compute turn exceptions into a stored message. A job therefore holds a key, a failure or a
 * started tool.
 */
#include "tandrel/wireguard/key_job.h"

#include <exception>
#include <stdexcept>

#include "base/text.h"
#include "tandrel/wireguard/keys.h"

namespace ovrin::tandrel::wireguard {

KeyJob KeyJob::genkey() {
    KeyJob job;
    if (find_wg()) job.start({"genkey"}, std::nullopt);
    else job.compute([] { return x25519_private_key(); });
    return job;
}

KeyJob KeyJob::pubkey(const std::string& private_key) {
    KeyJob job;
    if (find_wg()) job.start({"pubkey"}, private_key + "\n");
    else job.compute([&] { return x25519_public_key(private_key); });
    return job;
}

std::string KeyJob::get() {
    // The stored key and the stored failure are checked first, because in both cases there is no
    // started tool to wait for.
    if (ready_) return *ready_;
    if (!failure_.empty()) throw std::runtime_error(failure_);
    base::RunResult r = tool_.wait();
    if (!r.ok()) throw WgProcessError(args_, std::move(r));
    return base::trim(r.out);
}

void KeyJob::start(std::vector<std::string> args, const std::optional<std::string>& input) {
    args_ = std::move(args);
    try {
        tool_ = start_wg(args_, input);
    } catch (const std::exception& e) {
        fail(e);
    }
}

void KeyJob::compute(const std::function<std::string()>& make) {
    try {
        ready_ = make();
    } catch (const std::exception& e) {
        fail(e);
    }
}

void KeyJob::fail(const std::exception& e) {
    failure_ = e.what();
    // get() takes an empty failure_ to mean no failure, so the text must not stay empty.
    if (failure_.empty()) failure_ = "the key could not be made";
}

}  // namespace ovrin::tandrel::wireguard
