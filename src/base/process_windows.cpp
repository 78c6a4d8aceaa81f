// The real runner on Windows. Each tool starts without a console window, inside
// a job object so that a time-out ends it together with whatever it started,
// and one thread waits on all three pipes with overlapped I/O. A program run on
// the terminal (run_attached) inherits the console instead.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/process_attached.h"
#include "base/process_spawn.h"

namespace ovrin::base {

namespace {

static_assert(CREATE_NO_WINDOW == 0x08000000);

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Console tools write to a pipe in the OEM code page (PowerShell, netsh, sc,
// schtasks), newer ones in UTF-8 (wg). Text that already reads as UTF-8 is
// kept, anything else is taken as OEM; line ends become "\n".
std::string tool_text(const std::string& bytes) {
    std::string text = bytes;
    if (!bytes.empty() && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                              static_cast<int>(bytes.size()), nullptr, 0) == 0) {
        int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
        if (n > 0) MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
        text = narrow(wide);
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

[[noreturn]] void fail(const char* what) { throw ProcessError(std::string(what) + ": " + error_text(GetLastError())); }

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) CloseHandle(h);
        h = nullptr;
    }
};

// Our end of one pipe with the overlapped operation in flight on it. A pending
// operation is cancelled and waited for before its buffer goes away.
struct Channel {
    Handle pipe;
    Handle event;
    OVERLAPPED ov{};
    bool pending = false;
    std::vector<char> buf;  // what a read fills
    std::string data;       // what a write sends
    size_t written = 0;

    Channel() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!event.valid()) fail("CreateEvent");
    }
    ~Channel() { close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool open() const { return pipe.valid(); }
    void close() {
        if (pending) {
            DWORD n = 0;
            CancelIoEx(pipe.h, &ov);
            GetOverlappedResult(pipe.h, &ov, &n, TRUE);
            pending = false;
        }
        pipe.reset();
    }
    void arm() {
        ResetEvent(event.h);
        ov = OVERLAPPED{};
        ov.hEvent = event.h;
    }
    // A call that completes at once still signals the event, so every result is
    // collected in the wait loop. False when the pipe is already closed.
    bool start_read() {
        arm();
        if (ReadFile(pipe.h, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov) ||
            GetLastError() == ERROR_IO_PENDING) {
            pending = true;
            return true;
        }
        return false;
    }
    bool start_write() {
        arm();
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - written, 65536));
        if (WriteFile(pipe.h, data.data() + written, chunk, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) {
            pending = true;
            return true;
        }
        return false;
    }
};

std::atomic<unsigned long> g_pipe_serial{0};

// Anonymous pipes cannot do overlapped I/O, so each pipe is a named one that
// only this process can have created (first instance, no remote clients). Our
// end is overlapped; the tool's end is an ordinary inheritable handle with the
// rights CreatePipe would give it.
void make_pipe(bool tool_reads, Handle& ours, Handle& theirs) {
    std::wstring name = L"\\\\.\\pipe\\ovrin-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(++g_pipe_serial);
    DWORD mode = (tool_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
    ours.h = CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              1, 65536, 65536, 0, nullptr);
    if (!ours.valid()) fail("CreateNamedPipe");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    DWORD access = tool_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    theirs.h = CreateFileW(name.c_str(), access, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!theirs.valid()) fail("CreateFile on a pipe");
}

// The inherited environment with the command's changes, as a block for
// CreateProcessW; empty when the tool simply inherits ours.
std::wstring environment_block(const Command& cmd) {
    if (cmd.env.empty() && cmd.unset_env.empty()) return {};
    std::vector<std::string> inherited;
    if (wchar_t* all = GetEnvironmentStringsW()) {
        for (const wchar_t* e = all; *e; e += std::wcslen(e) + 1) inherited.push_back(narrow(e));
        FreeEnvironmentStringsW(all);
    }
    std::wstring block;
    for (const auto& entry : merge_environment(inherited, cmd, EnvNames::IgnoreCase)) {
        block += widen(entry);
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

class ProcThreadAttributes {
public:
    // Only these handles reach the tool, so tools that other threads start at the
    // same moment never inherit, and hold open, each other's pipes.
    explicit ProcThreadAttributes(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        store_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(store_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) fail("InitializeProcThreadAttributeList");
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list_);
            fail("UpdateProcThreadAttribute");
        }
    }
    ~ProcThreadAttributes() { DeleteProcThreadAttributeList(list_); }
    ProcThreadAttributes(const ProcThreadAttributes&) = delete;
    ProcThreadAttributes& operator=(const ProcThreadAttributes&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> store_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool is_file(const std::wstring& p) {
    DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A name as given when it has an extension, then as a program (.exe, .com).
// Batch files are never picked by themselves: cmd.exe would read their
// arguments by other rules than the ones we quote for.
std::string find_program(const std::wstring& base) {
    auto slash = base.find_last_of(L"\\/");
    bool has_ext = base.find(L'.', slash == std::wstring::npos ? 0 : slash + 1) != std::wstring::npos;
    if (has_ext && is_file(base)) return narrow(base);
    for (const wchar_t* ext : {L".exe", L".com"})
        if (is_file(base + ext)) return narrow(base + ext);
    return {};
}

std::wstring path_variable() {
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(L"PATH", v.data(), n);
    v.resize(n);
    return v;
}

}  // namespace

std::string which(const std::string& name) {
    if (name.empty()) return {};
    std::wstring wname = widen(name);
    if (wname.find_first_of(L"\\/:") != std::wstring::npos) return find_program(wname);
    // PATH only, like POSIX: not the current folder, which Windows itself would try first.
    std::wstring path = path_variable();
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty()) {
            if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
            std::string found = find_program(dir + wname);
            if (!found.empty()) return found;
        }
        start = end + 1;
    }
    return {};
}

RunResult run_real(const Command& cmd) {
    if (cmd.argv.empty()) throw ProcessError("empty command line");
    std::string program = which(cmd.argv[0]);
    if (program.empty()) throw ProcessError("No such file or directory: '" + cmd.argv[0] + "'");
    std::wstring app = widen(program);
    std::wstring line = widen(windows_command_line(cmd.argv));
    std::wstring env = environment_block(cmd);
    std::wstring cwd = widen(cmd.cwd);

    // The channels come first so that they outlive every handle of the tool.
    Channel in, out, err;
    out.buf.resize(16384);
    err.buf.resize(16384);
    Handle in_child, out_child, err_child;
    make_pipe(true, in.pipe, in_child);
    make_pipe(false, out.pipe, out_child);
    make_pipe(false, err.pipe, err_child);

    Handle process, thread;
    Handle job(CreateJobObjectW(nullptr, nullptr));
    {
        ProcThreadAttributes attrs({in_child.h, out_child.h, err_child.h});
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in_child.h;
        si.StartupInfo.hStdOutput = out_child.h;
        si.StartupInfo.hStdError = err_child.h;
        si.lpAttributeList = attrs.get();
        // Suspended until it is in the job, so nothing it starts can slip out.
        DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.empty() ? nullptr : env.data(),
                            cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
            throw ProcessError(error_text(GetLastError()) + ": '" + cmd.argv[0] + "'");
        }
        process.h = pi.hProcess;
        thread.h = pi.hThread;
    }
    // Without a job (one we run in may forbid it) a time-out ends the tool alone.
    bool in_job = job.valid() && AssignProcessToJobObject(job.h, process.h);
    ResumeThread(thread.h);
    thread.reset();
    in_child.reset();
    out_child.reset();
    err_child.reset();

    auto end_tool = [&] {
        if (!in_job || !TerminateJobObject(job.h, 1)) TerminateProcess(process.h, 1);
        WaitForSingleObject(process.h, 10'000);
    };

    RunResult res;
    in.data = cmd.input.value_or("");
    if (in.data.empty()) in.close();

    auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
    auto wait_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<long long>(left.count());
    };
    while (out.open() || err.open()) {
        if (out.open() && !out.pending && !out.start_read()) out.close();
        if (err.open() && !err.pending && !err.start_read()) err.close();
        if (in.open() && !in.pending && !in.start_write()) in.close();  // the tool has closed its input
        if (!out.open() && !err.open()) break;
        long long left = wait_ms();
        if (left <= 0) {
            res.timed_out = true;
            break;
        }
        Channel* busy[3];
        HANDLE events[3];
        DWORD n = 0;
        for (Channel* c : {&out, &err, &in}) {
            if (!c->pending) continue;
            busy[n] = c;
            events[n++] = c->event.h;
        }
        DWORD w = WaitForMultipleObjects(n, events, FALSE, static_cast<DWORD>(std::min(left, 1000LL)));
        if (w == WAIT_TIMEOUT) continue;
        if (w >= WAIT_OBJECT_0 + n) break;  // cannot wait on the pipes; the exit wait below still holds
        for (DWORD i = 0; i < n; ++i) {
            Channel& c = *busy[i];
            DWORD got = 0;
            if (!GetOverlappedResult(c.pipe.h, &c.ov, &got, FALSE)) {
                if (GetLastError() == ERROR_IO_INCOMPLETE) continue;
                c.pending = false;  // broken pipe: that end is closed
                c.close();
                continue;
            }
            c.pending = false;
            if (&c == &in) {
                in.written += got;
                if (in.written >= in.data.size()) in.close();
            } else {
                (&c == &out ? res.out : res.err).append(c.buf.data(), got);
            }
        }
    }
    in.close();
    out.close();
    err.close();

    if (!res.timed_out) {
        // Output closed: the tool has ended or handed its pipes on; it has the
        // rest of the time limit to exit.
        while (true) {
            long long left = wait_ms();
            DWORD w = WaitForSingleObject(process.h, static_cast<DWORD>(std::clamp(left, 0LL, 1000LL)));
            if (w == WAIT_OBJECT_0) break;
            if (left <= 0 || w == WAIT_FAILED) {
                res.timed_out = true;
                break;
            }
        }
    }
    res.out = tool_text(res.out);
    res.err = tool_text(res.err);
    if (res.timed_out) {
        end_tool();
        res.code = -1;
        return res;
    }
    DWORD code = 1;
    GetExitCodeProcess(process.h, &code);
    res.code = static_cast<int>(code);
    return res;
}

// Windows has no pipes to poll later from the caller's thread: a thread of ours
// feeds and reads the tool while the caller goes on. A tool that is not there
// fails here, at the start; one that Windows refuses to start fails in wait().
StartedTool start_real(const Command& cmd) {
    if (cmd.argv.empty()) throw ProcessError("empty command line");
    if (which(cmd.argv[0]).empty()) throw ProcessError("No such file or directory: '" + cmd.argv[0] + "'");
    auto result = std::make_shared<std::future<RunResult>>(std::async(std::launch::async, [cmd] { return run_real(cmd); }));
    return StartedTool([result] { return result->get(); });
}

int run_attached(const std::vector<std::string>& argv) {
    if (argv.empty()) return 127;
    const std::string program = which(argv[0]);
    if (program.empty()) return 127;
    std::wstring app = widen(program);
    std::wstring line;
    try {
        line = widen(windows_command_line(argv));
    } catch (const ProcessError&) {
        return 127;
    }
    std::cout.flush();
    // The console and the standard handles are inherited as they are.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 127;
    Handle process(pi.hProcess), thread(pi.hThread);
    DWORD code = 1;
    if (WaitForSingleObject(process.h, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.h, &code)) return 1;
    return static_cast<int>(code);
}

}  // namespace ovrin::base

#endif  // _WIN32
