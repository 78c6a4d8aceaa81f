/*
 * Runs Python helper scripts as child processes and talks to them over HTTP or through files.
 * PythonPeer launches a script with spawn, polls its captured standard output for a first line of
 * JSON and keeps that as info(), where the derived classes find their addresses. DevBackend sends
 * its requests through control, so link and wait build on its error handling, while SmtpSink reads
 * mails from the peer's folder. The destructor ends the child through stop_process.
 */
#include "lib/peers.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace ovrin::testing {

namespace {

std::string source(const std::string& rel) { return std::string(OVRIN_SOURCE_DIR) + "/" + rel; }

// libcurl takes a smaller count than it offered as a write error and aborts the transfer, so this
// returns the full size.
std::size_t collect(char* d, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
}

}  // namespace

// The pointer array is built before the fork, so the child only redirects and executes. A program
// that can't be executed doesn't throw here: the child exits with 127.
int spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    return pid;
}

void stop_process(int pid) {
    // kill treats 0 and negative pids as groups of processes, so the -1 of a child already reaped
    // must stop here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

PythonPeer::PythonPeer(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    // Callers can't know the temp folder beforehand, so they pass "{dir}" as a whole argument;
    // "{dir}/x" would stay as it is.
    for (auto& a : argv) {
        if (a == "{dir}") a = dir_.path().string();
    }
    fs::path out = dir_ / "stdout.txt";
    pid_ = spawn(argv, out, dir_ / "stderr.txt");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // Python starts slowly on a busy machine
    while (std::chrono::steady_clock::now() < end) {
        std::string text = read_file(out);
        // Parsing waits for the newline, because a poll can catch the line half written.
        if (auto nl = text.find('\n'); nl != std::string::npos) {
            info_ = ojson::parse(text.substr(0, nl));
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so its pid may be reused; -1 keeps the kill below away
            // from another process.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string err = read_file(dir_ / "stderr.txt");
    // The destructor doesn't run when the constructor throws, so a child still silent after 60
    // seconds is ended here.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    throw std::runtime_error(script + " did not start: " + err);
}

PythonPeer::~PythonPeer() { stop_process(pid_); }

namespace {
std::vector<std::string> backend_args(bool tls, std::vector<std::string> extra) {
    std::vector<std::string> args{"--state-dir", "{dir}"};
    if (!tls) args.push_back("--plain");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}
}  // namespace

DevBackend::DevBackend(bool tls, std::vector<std::string> extra)
    : PythonPeer(source("tools/devbackend.py"), backend_args(tls, std::move(extra))) {}

ojson DevBackend::link(const std::string& device_id) const {
    return control("POST", "/control/link", {{"device_id", device_id}});
}

// control throws for transport errors as well as for a status of 400 or above, so false can also
// mean that the backend couldn't be reached.
bool DevBackend::wait(const std::string& kind, int min, double seconds, const std::string& extra_query) const {
    try {
        control("GET", "/control/wait?kind=" + kind + "&min=" + std::to_string(min) +
                           "&timeout=" + std::to_string(seconds) + extra_query);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

ojson DevBackend::control(const std::string& method, const std::string& path, const ojson& body) const {
    CURL* h = curl_easy_init();
    std::string url = info()["control"].get<std::string>() + path;
    // The default body is JSON null and goes out as an empty payload, not as the text "null".
    std::string payload = body.is_null() ? "" : body.dump();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
    if (method != "GET") {
        // libcurl keeps only the pointer, so payload must live until curl_easy_perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    CURLcode rc = curl_easy_perform(h);
    // Stays 0 when no response arrived, so the error text then shows (0).
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK || status >= 400) {
        throw std::runtime_error("control " + method + " " + path + " failed (" + std::to_string(status) +
                                 "): " + answer);
    }
    return answer.empty() ? ojson() : ojson::parse(answer);
}

SmtpSink::SmtpSink(const std::string& mode, const std::string& auth)
    : PythonPeer(source("tests/lib/smtp_sink.py"),
                 auth.empty() ? std::vector<std::string>{"--dir", "{dir}", "--mode", mode}
                              : std::vector<std::string>{"--dir", "{dir}", "--mode", mode, "--auth", auth}) {}

std::vector<ojson> SmtpSink::mails() const {
    std::vector<ojson> out;
    // The first missing number ends the scan: with mail-1, mail-2 and mail-4 present, two mails
    // are returned.
    for (int i = 1;; ++i) {
        fs::path p = dir() / ("mail-" + std::to_string(i) + ".json");
        if (!fs::exists(p)) break;
        out.push_back(ojson::parse(read_file(p)));
    }
    return out;
}

fs::path make_unrelated_ca(const fs::path& dir) {
    fs::create_directories(dir);
    std::string cmd = "/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" + source("tools") +
                      "\"); import devbackend; devbackend.make_ca(sys.argv[1])' '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not make a CA");
    return dir / "ca.pem";
}

}  // namespace ovrin::testing
