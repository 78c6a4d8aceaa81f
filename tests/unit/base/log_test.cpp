/*
 * Checks the form of a log line and that values from outside cannot break it, whichever
 * destination the line goes to. One set of hostile values is logged through the same helper to the
 * log file, to captured text and to standard error, and a second helper then reads the output back
 * and expects one escaped line per value. The destination and the form of standard error are set
 * through global calls, so a test sets what it needs before it logs.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/text.h"
#include "lib/testutil.h"

using namespace ovrin::base;

TEST(Log, LineFormatAndLevelNames) {
    LogCapture cap;
    auto lg = logger("tandrel.websocket.notify");
    lg->info("hello {}", 1);
    lg->warn("careful");
    lg->error("bad");
    // Debug lines are left out, so four calls give the three lines counted below.
    lg->debug("hidden");
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) tandrel\.websocket\.notify: .*)");
    auto text = cap.text();
    int n = 0;
    for (auto& l : split_lines(text)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++n;
    }
    EXPECT_EQ(n, 3);
    EXPECT_NE(text.find("INFO tandrel.websocket.notify: hello 1"), std::string::npos);
    EXPECT_NE(text.find("WARNING tandrel.websocket.notify: careful"), std::string::npos);
}

TEST(Log, FileDestinationCreatesFolder) {
    ovrin::testing::TempDir d;
    ASSERT_TRUE(set_log_file(d / "sub" / "dir"));
    logger("main")->info("to the file");
    auto text = ovrin::testing::read_file(d / "sub" / "dir" / "ovrin-server.log");
    EXPECT_NE(text.find("INFO main: to the file"), std::string::npos);
    d.write("plain-file", "x");
    // A plain file stands where a folder is needed, so the call reports failure.
    EXPECT_FALSE(set_log_file(d / "plain-file" / "below"));  // no folder can be made there
}

namespace {

// Values from outside as a hostile backend or peer sends them, and how each
// shows in a line.
struct Hostile {
    const char* what;
    std::string value, shown;
};
const Hostile HOSTILE[] = {
    {"ordinary Spanish text", "Ñandú-casa año €", "Ñandú-casa año €"},
    {"a second, forged line", "n1\n2027-01-01 00:00:00,000 INFO main: PreUp = touch /tmp/x",
     "n1\\n2027-01-01 00:00:00,000 INFO main: PreUp = touch /tmp/x"},
    {"carriage return", "n1\r\nx", "n1\\r\\nx"},
    {"NUL", std::string("n\0x", 3), "n\\x00x"},
    {"terminal escape", "\x1b[2J\x1b[1;1H", "\\x1b[2J\\x1b[1;1H"},
    {"C1 next line", "a\xc2\x85z", "a\\u0085z"},
    {"right-to-left override", "evil\xe2\x80\xaegnp.exe", "evil\\u202egnp.exe"},
    {"bidi isolate", "\xe2\x81\xa6z\xe2\x81\xa9", "\\u2066z\\u2069"},
    {"binary bytes", "\xff\xfe\x80z", "\\xff\\xfe\\x80z"},
    {"overlong slash", "..\xc0\xaf..", "..\\xc0\\xaf.."},
};

// Logs every hostile value once and checks that `text` holds one line for
// each, in order, valid UTF-8, with the value escaped.
void log_hostile_values() {
    auto lg = logger("tandrel.websocket.ovrin_manager");
    for (const Hostile& h : HOSTILE) lg->info("[commands] client '{}' deleted -> {}", h.value, "OK");
}
void expect_one_line_each(const std::string& text) {
    // Lines end as this system ends them (CR LF on Windows).
    const std::string_view eol = SPDLOG_EOL;
    std::vector<std::string> lines;
    // Each round cuts one line and moves past its ending; text left without an ending fails the
    // test.
    for (size_t start = 0, end; start < text.size(); start = end + eol.size()) {
        end = text.find(eol, start);
        ASSERT_NE(end, std::string::npos) << "the last line is not ended: " << text;
        lines.push_back(text.substr(start, end - start));
    }
    // Ten values must give ten lines; a raw line break in the forged entry alone would already
    // make eleven.
    ASSERT_EQ(lines.size(), std::size(HOSTILE)) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(HOSTILE[i].what);
        EXPECT_TRUE(is_log_safe(lines[i])) << lines[i];
        // Only the end is compared, since what comes before the message varies with the time and
        // the chosen form.
        EXPECT_TRUE(ends_with(lines[i], "client '" + HOSTILE[i].shown + "' deleted -> OK")) << lines[i];
    }
}

#ifndef _WIN32
// Standard error into a file for the object's life.
class StderrToFile {
public:
    // Flushing first sends text already buffered to the old destination. The duplicate keeps that
    // destination open for the destructor, and O_TRUNC empties the file so that each form starts
    // afresh.
    explicit StderrToFile(const std::filesystem::path& file) {
        std::fflush(stderr);
        saved_ = ::dup(::fileno(stderr));
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, ::fileno(stderr));
        ::close(fd);
    }
    // The flush has to come before the descriptor is put back, or buffered text would miss the
    // file.
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, ::fileno(stderr));
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

private:
    int saved_ = -1;
};
#endif

}  // namespace

TEST(Log, OutsideValuesCannotAddALineToTheFile) {
    ovrin::testing::TempDir d;
    ASSERT_TRUE(set_log_file(d.path()));
    log_hostile_values();
    close_log_file();
    expect_one_line_each(ovrin::testing::read_file(d / "ovrin-server.log"));
}

TEST(Log, OutsideValuesCannotAddALineToCapturedText) {
    LogCapture cap;
    log_hostile_values();
    expect_one_line_each(cap.text());
}

#ifndef _WIN32
// The service manager's journal takes standard error in every form the tools set.
TEST(Log, OutsideValuesCannotAddAJournalLine) {
    ovrin::testing::TempDir d;
    struct Form {
        const char* what;
        std::function<void()> set;
    } forms[] = {
        {"full", [] { set_brief_stderr(false); }},
        {"brief", [] { set_brief_stderr(true); }},
        {"timed", [] { set_timed_stderr(); }},
    };
    set_stderr_logging(true);
    for (const Form& form : forms) {
        SCOPED_TRACE(form.what);
        form.set();
        {
            // The inner scope ends the redirection, and with it flushes the last text, before the
            // file is read.
            StderrToFile to(d / "stderr");
            log_hostile_values();
        }
        expect_one_line_each(ovrin::testing::read_file(d / "stderr"));
    }
    // The form outlives this test, so the full one is put back for those that follow.
    set_brief_stderr(false);
}
#endif

TEST(Log, QuotedFormsAreNotEscapedTwice) {
    LogCapture cap;
    // The value holds a backslash, an n, a real line break and the byte FF. The expected text has
    // them escaped once by `repr`, and the logger must leave those backslashes alone.
    logger("main")->warn("non-JSON message: {}", repr("a\\n\n\xff"));
    EXPECT_TRUE(cap.contains("WARNING main: non-JSON message: 'a\\\\n\\n\\xff'" SPDLOG_EOL)) << cap.text();
}
