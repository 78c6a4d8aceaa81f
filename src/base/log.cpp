#include "base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/text.h"

namespace ovrin::base {

namespace {

// Level names as our log files have always spelled them.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "DEBUG"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: name = "NOTSET";
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones custom flags along with their formatter; there is no state of our own to copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// The message, kept to one line of valid UTF-8: a value from outside that holds
// a line break, a control character or broken UTF-8 cannot add a line of its
// own or break the file, even where its call site did not escape it.
class SafePayload final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text(msg.payload.data(), msg.payload.size());
        if (is_log_safe(text)) {
            dest.append(text.data(), text.data() + text.size());
        } else {
            std::string safe = log_safe(text);
            dest.append(safe.data(), safe.data() + safe.size());
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SafePayload>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(const char* pattern = "%Y-%m-%d %H:%M:%S,%e %* %n: %v") {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // Our own flags are looked up before spdlog's, so every %v is the safe one.
    f->add_flag<LevelName>('*').add_flag<SafePayload>('v').set_pattern(pattern);
    return f;
}

struct State {
    std::mutex mu;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> err_sink;
    std::shared_ptr<spdlog::sinks::sink> file_sink;
    std::unordered_map<std::string, Logger> loggers;

    State() {
        err_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err_sink->set_formatter(make_formatter());
        dist->add_sink(err_sink);
    }
};

State& state() {
    static State* s = new State();  // never destroyed: loggers may log from exiting threads
    return *s;
}

}  // namespace

// Lookup and insertion share one lock, so two threads asking for the same new module get the same
// logger. It isn't entered in spdlog's own registry, so spdlog's global settings don't reach it.
Logger logger(const std::string& module) {
    State& s = state();
    std::lock_guard lk(s.mu);
    auto it = s.loggers.find(module);
    if (it != s.loggers.end()) return it->second;
    auto lg = std::make_shared<spdlog::logger>(module, s.dist);
    // Trace and debug lines are dropped here, before any sink; lines from info up are flushed as
    // soon as they are written.
    lg->set_level(spdlog::level::info);
    lg->flush_on(spdlog::level::info);
    s.loggers.emplace(module, lg);
    return lg;
}

bool set_log_file(const std::filesystem::path& data_dir, const std::string& file_name) {
    State& s = state();
    std::shared_ptr<spdlog::sinks::sink> sink;
    // The new file is opened before the old sink is touched, so a failure leaves the current
    // destinations as they were. The `false` below appends to an existing file instead of
    // truncating it.
    try {
        std::filesystem::create_directories(data_dir);
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((data_dir / file_name).string(), false);
        sink->set_formatter(make_formatter());
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard lk(s.mu);
    // A second call moves logging to the new file rather than writing to both.
    if (s.file_sink) s.dist->remove_sink(s.file_sink);
    s.file_sink = sink;
    s.dist->add_sink(sink);
    return true;
}

void close_log_file() {
    State& s = state();
    std::lock_guard lk(s.mu);
    if (!s.file_sink) return;
    s.dist->remove_sink(s.file_sink);
    s.file_sink->flush();
    s.file_sink.reset();  // the last reference: the file is closed here
}

void flush_logs() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    State& s = state();
    std::lock_guard lk(s.mu);
    s.dist->flush();
}

void set_stderr_logging(bool on) {
    State& s = state();
    std::lock_guard lk(s.mu);
    // Removing first, even when switching on, keeps the sink from being added twice, which would
    // print every line twice.
    s.dist->remove_sink(s.err_sink);
    if (on) s.dist->add_sink(s.err_sink);
}

void set_brief_stderr(bool on) {
    State& s = state();
    std::lock_guard lk(s.mu);
    // Only the standard error sink changes its format; the log file keeps full lines. This also
    // works while standard error is switched off.
    s.err_sink->set_formatter(on ? make_formatter("%* %v") : make_formatter());
}

void set_timed_stderr() {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.err_sink->set_formatter(make_formatter("%Y-%m-%d %H:%M:%S,%e %* %v"));
}

struct LogCapture::Impl {
    std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
    // The sink holds a plain reference to the stream in `out`, so it is declared after it and
    // destroyed first.
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
    impl_->sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*impl_->out, true);
    impl_->sink->set_formatter(make_formatter());
    state().dist->add_sink(impl_->sink);
}

// Detaches the sink before `impl_` frees the stream it writes to.
LogCapture::~LogCapture() { state().dist->remove_sink(impl_->sink); }

std::string LogCapture::text() const {
    impl_->sink->flush();
    return impl_->out->str();
}

}  // namespace ovrin::base
