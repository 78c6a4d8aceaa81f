// Logging: one logger per module, named by its module path ("main", "runlock",
// "tandrel.websocket.notify"). Lines look like
//   2026-12-20 20:42:18,123 INFO tandrel.upnp.upnp: message
// and go to standard error and, once set_log_file() was called, to a file.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>

namespace ovrin::base {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a module; created on first use, shared afterwards.
Logger logger(const std::string& module);

// Adds `ovrin-server.log` in `data_dir` (created with its parents) as a second
// destination. Returns false, and keeps logging to standard error alone, when
// the folder or the file cannot be created.
bool set_log_file(const std::filesystem::path& data_dir, const std::string& file_name = "ovrin-server.log");

// Closes the log file (before its folder is deleted); standard error goes on.
void close_log_file();

// Writes out what every logger holds (before an end without destructors).
void flush_logs();

// Switches standard error output off (tools that print their own results) or on.
void set_stderr_logging(bool on);

// Standard error lines as "LEVEL message" alone (command-line tools whose log
// lines sit among their printed ones), or back to the full form.
void set_brief_stderr(bool on);

// Standard error lines as "date time LEVEL message", without the module name
// (the notify command, whose lines a service manager collects).
void set_timed_stderr();

// For tests: capture every line in memory (formatted as above).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::base
