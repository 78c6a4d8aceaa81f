// Python test peers for the backend-link tests: the development backend and a
// mail server, each started in its own temp folder for the life of the object.
#pragma once

#include "lib/testutil.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ovrin::testing {

using ojson = nlohmann::ordered_json;

// Starts argv[0] (a full path) with standard output and error in files; the pid.
int spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err);
// SIGTERM, then SIGKILL after two seconds; reaps the process.
void stop_process(int pid);

class PythonPeer {
public:
    // Runs /usr/bin/python3 SCRIPT ARGS... and waits for the JSON line it prints.
    PythonPeer(const std::string& script, std::vector<std::string> args);
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    const ojson& info() const { return info_; }
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    int pid_ = -1;
    ojson info_;
};

// tools/devbackend.py (see tools/README.md); `tls` false gives the plain HTTP/WS
// mode; `extra` are more devbackend.py options.
class DevBackend : public PythonPeer {
public:
    explicit DevBackend(bool tls, std::vector<std::string> extra = {});
    std::string url(const std::string& path) const { return info()["url"].get<std::string>() + path; }
    std::string ca() const { return info()["ca"].is_string() ? info()["ca"].get<std::string>() : ""; }
    std::string key_file() const { return info()["shared_key_file"]; }
    // A control call: answers the parsed JSON body (null for an empty one); throws on HTTP errors.
    ojson control(const std::string& method, const std::string& path, const ojson& body = nullptr) const;
    // Registers `device_id` as the demo account's server; the ready provisioning record.
    ojson link(const std::string& device_id) const;
    // Waits until the count of `kind` reaches `min` (GET /control/wait); false on time-out.
    bool wait(const std::string& kind, int min, double seconds, const std::string& extra_query = "") const;
};

// tests/lib/smtp_sink.py in mode "plain", "starttls" or "ssl".
class SmtpSink : public PythonPeer {
public:
    SmtpSink(const std::string& mode, const std::string& auth = "");
    int port() const { return info()["port"]; }
    std::string ca() const { return info()["ca"]; }
    // Parsed mails received so far, oldest first.
    std::vector<ojson> mails() const;
};

// A CA that signed nothing the peers serve.
fs::path make_unrelated_ca(const fs::path& dir);

}  // namespace ovrin::testing
