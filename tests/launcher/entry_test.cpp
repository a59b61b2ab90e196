// SPDX-License-Identifier: MIT
// The launcher's start-up, seen from outside: version banner, invocation
// check, what the program file carries, and the syslog identity rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher.h"
#include "support/launcher_harness.h"
#include "support/pty.h"
#include "support/seccomp.h"

namespace {

using namespace orvtest;

const std::string kBanner = std::string("orvaned version ") + ORVTEST_VERSION;

RunResult run_launcher(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &env, const std::string &cwd = "")
{
    RunOptions options;
    options.program = program;
    options.argv = {"orvaned"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env;
    options.env.push_back(std::string("PATH=") + ORVTEST_ENGINE_DIR + ":/usr/bin:/bin");
    options.cwd = cwd;
    options.timeout_seconds = 30;
    return orvtest::run(options);
}

struct BannerCase {
    std::vector<std::string> args;
    bool banner;
};

TEST(LauncherBanner, OnlyLeadingOptionsWithSecondCharacterVPrintIt)
{
    const BannerCase cases[] = {
        {{"-v"}, true},       {{"-verbose"}, true},       {{"-vx"}, true}, {{"-x", "-v"}, true},
        {{"-v", "x"}, true},  {{"--version"}, false},     {{"-"}, false},  {{"--"}, false},
        {{"x", "-v"}, false}, {{"-x", "x", "-v"}, false},
    };
    for (const BannerCase &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += "[" + a + "]";
        SCOPED_TRACE(label);
        // No ORVANE_SVC: the banner comes before the service check.
        RunResult r = run_launcher(ORVTEST_LAUNCHER, c.args, {"ORVANE_SVC"});
        ASSERT_TRUE(r.exited());
        if (c.banner) {
            EXPECT_EQ(r.exit_code(), 0);
            EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
            ASSERT_FALSE(r.out.empty());
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1)
                << "one line ending in a newline: " << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(r.out.find(ORVTEST_VERSION), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "improper invocation.\n");
        }
    }
}

TEST(LauncherBanner, SetsUpNothingElse)
{
    // With a valid service variable the banner still ends the run at once:
    // no pid file is claimed and no engine is started.
    TempDir dir;
    orvtest::ReportChannel channel(dir / "report");
    RunResult r = run_launcher(
        ORVTEST_LAUNCHER_TEST, {"-x", "-v"},
        {"ORVANE_SVC=global", "ORVTEST_STEPS=report,exit:0", "ORVTEST_REPORT=" + channel.path()},
        dir.path());
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
    EXPECT_FALSE(orvtest::file_exists(dir / "orvaned.pid"));
    EXPECT_EQ(channel.next(0.3), std::nullopt) << "an engine was started";
}

TEST(LauncherInvocation, RefusedWithoutGlobalItem)
{
    const char *refused[] = {nullptr, "", "daemon", "xglobal", "glob", "daemon:xglobal", ":::"};
    for (const char *svc : refused) {
        SCOPED_TRACE(svc ? std::string("ORVANE_SVC=") + svc : std::string("unset"));
        RunResult r =
            run_launcher(ORVTEST_LAUNCHER, {},
                         {svc ? std::string("ORVANE_SVC=") + svc : std::string("ORVANE_SVC")});
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, "improper invocation.\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(LauncherInvocation, AcceptedItemsGoOnToTheEngine)
{
    // An item that begins with "global" counts, wherever it stands.
    for (const char *svc : {"global", "globalx", "::global:", "x:global"}) {
        SCOPED_TRACE(svc);
        TempDir dir;
        orvtest::ReportChannel channel(dir / "report");
        RunResult r = run_launcher(ORVTEST_LAUNCHER_TEST, {},
                                   {std::string("ORVANE_SVC=") + svc, "ORVTEST_STEPS=report,exit:0",
                                    "ORVTEST_REPORT=" + channel.path()},
                                   dir.path());
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(channel.until("ready", 5).has_value()) << "the engine did not run";
    }
}

// A fatal message written to a pipe nobody reads raises SIGPIPE, one of the
// relayed signals; it must not turn the failure into the relay's 0.
TEST(LauncherFatalMessage, BrokenStandardErrorStillEndsWithOne)
{
    become_subreaper();
    // The claim's message reaches standard error only where syslog cannot be
    // reached: a /dev without a log socket, or this machine's own.
    std::unique_ptr<SyslogCapture> no_syslog;
    if (orvtest::syslog_capture_available(nullptr))
        no_syslog = std::make_unique<SyslogCapture>(orvtest::SyslogSocket::Missing);
    else if (access("/dev/log", F_OK) == 0)
        GTEST_SKIP() << "a system log is reachable and no private /dev can be made (needs root)";
    struct Case {
        const char *what;
        const char *svc;
        bool busy_pidfile;
    } cases[] = {{"refusal", "-", false}, {"failed claim", "global", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        LaunchOptions o = engine_run(c.svc, "report");
        std::string foreign = orvtest::record(getpid());
        if (c.busy_pidfile)
            orvtest::write_file(run.pidfile(), foreign);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);
        o.pass = {{ends[1], 2}};
        if (no_syslog)
            send_syslog_to(*no_syslog, o);
        run.start(o);
        close(ends[1]);
        EXPECT_EQ(run.exit_code(), 1);
        if (c.busy_pidfile) {
            EXPECT_EQ(orvtest::read_file(run.pidfile()), foreign);
        }
        EXPECT_EQ(run.channel().next(0.1), std::nullopt) << "an engine was started";
    }
}

// A set-user-ID launcher whose drop of the effective id fails must not go
// on with the id it was to give up: it ends with 1 and says why before
// anything else, the banner included.
TEST(LauncherPrivilege, FailedDropEndsTheLauncherBeforeAnythingElse)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-ID-root copy and filter its calls";
    become_subreaper();
    const std::vector<std::string> argument_lists[] = {{}, {"-v"}};
    for (const std::vector<std::string> &args : argument_lists) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        Launch run;
        // Only where set-user-ID takes effect (no nosuid mount) is there a
        // drop to fail: id -u of a set-user-ID-root copy shows it.
        std::string id = copy_program("/usr/bin/id", run.dir() / "id", 0755);
        ASSERT_EQ(chown(id.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(id.c_str(), 04755), 0);
        orvtest::RunOptions probe;
        probe.argv = {id, "-u"};
        probe.uid = 65534;
        probe.gid = 65534;
        if (orvtest::run(probe).out != "0\n")
            GTEST_SKIP() << "set-user-ID has no effect in " << run.dir().path();

        std::string launcher = copy_program(ORVTEST_LAUNCHER_TEST, run.dir() / "orvaned", 0755);
        ASSERT_EQ(chown(launcher.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(launcher.c_str(), 04755), 0);
        LaunchOptions o;
        o.program = launcher;
        o.path_dirs = ORVTEST_ENGINE_DIR;
        o.args = args;
        // LeakSanitizer cannot inspect a set-user-ID process.
        o.env = {"LSAN_OPTIONS=detect_leaks=0"};
        // The filter as root and without no_new_privs, so that the
        // set-user-ID bit still counts; then the user. The drop is
        // seteuid(real id): setresuid(-1, id, -1) in the C library.
        o.in_child = [] {
            if (!orvtest::fail_system_call_keeping_privileges(SYS_setresuid, -1, EPERM) ||
                !orvtest::change_user(65534, 65534))
                _exit(125);
        };
        run.start(o);
        EXPECT_EQ(run.exit_code(), 1);
        EXPECT_EQ(run.err(), "seteuid(65534) failed with " + std::to_string(EPERM) + "\n");
        EXPECT_EQ(run.out(), "") << "the banner";
        EXPECT_FALSE(orvtest::file_exists(run.pidfile()));
        EXPECT_EQ(run.channel().next(0.1), std::nullopt) << "an engine was started";
    }
}

TEST(LauncherProgramFile, CarriesTheIdentificationTexts)
{
    std::string image = orvtest::read_file(ORVTEST_LAUNCHER);
    ASSERT_FALSE(image.empty());
    EXPECT_NE(image.find(std::string("FileVersion: ") + ORVTEST_VERSION_COMMAS + '\0'),
              std::string::npos);
    EXPECT_NE(image.find(std::string("$Revision: ") + ORVTEST_REVISION + "$" + '\0'),
              std::string::npos);
}

// What readelf prints for a program file; empty (with a failure) if it
// cannot run.
std::string readelf(const char *options, const std::string &file)
{
    std::string command = std::string("readelf -W ") + options + " '" + file + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr)
        return "";
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return status == 0 ? output : "";
}

std::set<std::string> needed_libraries(const std::string &file)
{
    std::string output = readelf("-d", file);
    std::set<std::string> needed;
    for (size_t at = output.find("(NEEDED)"); at != std::string::npos;
         at = output.find("(NEEDED)", at + 1)) {
        size_t open = output.find('[', at), close = output.find(']', at);
        needed.insert(output.substr(open + 1, close - open - 1));
    }
    return needed;
}

// The names the program file defines, from its symbol tables.
std::set<std::string> defined_symbols(const std::string &file)
{
    std::istringstream lines(readelf("-s", file));
    std::set<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        // "   Num:    Value          Size Type    Bind   Vis      Ndx Name"
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string word;
        while (fields >> word)
            f.push_back(word);
        if (f.size() >= 8 && !f[0].empty() && f[0].back() == ':' && f[6] != "UND" && f[6] != "Ndx")
            names.insert(f[7]);
    }
    return names;
}

// A name that only the C++ runtime (libstdc++, libsupc++) defines: the
// std and ABI namespaces, typeinfo, operator new and delete, the exception
// machinery. The static C library brings look-alikes of its own that say
// nothing about C++: its __cxa_atexit family, and the unwinder of libgcc
// (_Unwind_*, __gcc_personality_v0) that its cancellation code uses. The
// launcher's own functions are C++ and mangled too, in other namespaces.
bool is_cxx_runtime_symbol(const std::string &name)
{
    static const char *const c_library_own[] = {"__cxa_atexit", "__cxa_finalize",
                                                "__cxa_at_quick_exit", "__cxa_thread_atexit_impl"};
    for (const char *own : c_library_own) {
        if (name == own)
            return false;
    }
    static const char *const prefixes[] = {
        "_ZSt",
        "_ZNSt",
        "_ZNKSt",  // std::
        // std's abbreviations: allocator, basic_string, string, the streams
        "_ZNSa",
        "_ZNSb",
        "_ZNSs",
        "_ZNSi",
        "_ZNSo",
        "_ZNSd",
        "_ZNKSa",
        "_ZNKSb",
        "_ZNKSs",
        "_ZNKSi",
        "_ZNKSo",
        "_ZNKSd",
        "_ZN9__gnu_cxx",
        "_ZNK9__gnu_cxx",
        "_ZN10__cxxabiv1",
        "_ZNK10__cxxabiv1",
        "_ZGTt",
        "_ZTI",
        "_ZTS",  // typeinfo and its name: RTTI
        "_ZTVSt",
        "_ZTVNSt",
        "_ZTVN9__gnu_cxx",
        "_ZTVN10__cxxabiv1",  // the runtime's vtables
        "_Znw",
        "_Zna",
        "_Zdl",
        "_Zda",  // operator new, new[], delete, delete[]
        "__cxa_",
        "__gxx_",
        "__dynamic_cast",
    };
    for (const char *prefix : prefixes) {
        if (name.compare(0, strlen(prefix), prefix) == 0)
            return true;
    }
    return false;
}

std::set<std::string> cxx_runtime_symbols(const std::set<std::string> &names)
{
    std::set<std::string> found;
    for (const std::string &name : names) {
        if (is_cxx_runtime_symbol(name))
            found.insert(name);
    }
    return found;
}

// A dynamic launcher names libc.so.6 alone. A static one has no library
// and no loader at all, so there the C++ runtime would be inside the file:
// its symbols show whether it is. The static glibc recipe makes a static
// PIE; musl's compiler driver makes a plain static executable.
TEST(LauncherProgramFile, NeedsTheCLibraryAlone)
{
    if (ORVTEST_SANITIZED)
        GTEST_SKIP() << "sanitizer builds link their runtimes";
    if (!ORVTEST_LAUNCHER_STATIC) {
        EXPECT_EQ(needed_libraries(ORVTEST_LAUNCHER), std::set<std::string>{"libc.so.6"});
        return;
    }
    const char *type =
        launchers_on_musl() ? "EXEC (Executable file)" : "DYN (Position-Independent Executable";
    EXPECT_NE(readelf("-h", ORVTEST_LAUNCHER).find(type), std::string::npos)
        << "not of the type " << type;
    std::string headers = readelf("-l", ORVTEST_LAUNCHER);
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.find("INTERP"), std::string::npos) << headers;
    EXPECT_EQ(needed_libraries(ORVTEST_LAUNCHER), std::set<std::string>{});
    std::set<std::string> symbols = defined_symbols(ORVTEST_LAUNCHER);
    ASSERT_TRUE(symbols.count("main")) << "no symbol table to check";
    EXPECT_EQ(cxx_runtime_symbols(symbols), std::set<std::string>{});
}

// The check above on a static launcher of the same recipe that uses the
// C++ runtime on purpose (an allocation, a throw and a typeid): the link
// takes the runtime's archive members in without a word, and the symbols
// give them away, while the C library's look-alikes do not count.
TEST(LauncherProgramFile, SymbolCheckFindsTheCxxRuntimeInAStaticLauncher)
{
    if (ORVTEST_SANITIZED)
        GTEST_SKIP() << "sanitizer builds link no launcher statically";
    std::set<std::string> symbols = defined_symbols(ORVTEST_LAUNCHER_CXX_RUNTIME);
    ASSERT_TRUE(symbols.count("main")) << "no symbol table to check";
    EXPECT_EQ(needed_libraries(ORVTEST_LAUNCHER_CXX_RUNTIME), std::set<std::string>{});
    std::set<std::string> found = cxx_runtime_symbols(symbols);
    for (const char *name : {"_Znwm", "__cxa_throw", "__gxx_personality_v0", "_ZTIi"})
        EXPECT_TRUE(found.count(name)) << name << " not found";
    for (const char *name : {"__cxa_atexit", "_Unwind_Resume", "__gcc_personality_v0", "main",
                             "_Z9superviseiPPc", "_ZN12_GLOBAL__N_19run_childEPNS_12SpawnRequestE"})
        EXPECT_FALSE(is_cxx_runtime_symbol(name)) << name;
}

// Every launcher build binds its symbols when it is loaded.
TEST(LauncherProgramFile, BindsAtLoadTime)
{
    if (launchers_on_musl())
        GTEST_SKIP() << "a static musl launcher has no dynamic section: nothing is bound at run "
                        "time";
    std::string dynamic = readelf("-d", ORVTEST_LAUNCHER);
    ASSERT_FALSE(dynamic.empty());
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
}

TEST(LauncherIdentity, LastComponentOfArgumentZero)
{
    struct Case {
        const char *argv0;
        const char *identity;
    } cases[] = {
        {"/usr/sbin/orvaned", "orvaned"},
        {"orvaned", "orvaned"},
        {"./bin/other", "other"},
        {"/usr/sbin/", ""},
        {"/", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0);
        char *argv[] = {const_cast<char *>(c.argv0), nullptr};
        const char *identity = launcher_identity(1, argv, "fallback");
        ASSERT_NE(identity, nullptr);
        EXPECT_STREQ(identity, c.identity);
        // A pointer into argv[0], not a copy that could go stale or leak.
        EXPECT_GE(identity, c.argv0);
        EXPECT_LE(identity, c.argv0 + strlen(c.argv0));
    }
}

TEST(LauncherIdentity, EmptyArgumentVectorGivesTheDaemonName)
{
    char *argv[] = {nullptr};
    EXPECT_STREQ(launcher_identity(0, argv, "orvaned"), "orvaned");
}

TEST(LauncherInvocation, RefusalInTheBackgroundOfATerminalShowsOnTheTerminal)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    SyslogCapture capture;
    ASSERT_EQ(capture.error(), "");
    orvtest::RunOptions wrapped = capture.wrap({});
    std::vector<std::string> env = orvtest::merged_environment({"ORVANE_SVC"});
    std::vector<char *> env_ptrs = orvtest::exec_vector(env);
    char argv0[] = "orvaned";
    char *argv[] = {argv0, nullptr};

    // A job whose terminal shows another foreground group, as after "&" in a
    // shell: the refusal must still reach the terminal.
    orvtest::PtyOptions pty;
    pty.role = orvtest::PtyRole::Job;
    pty.background = true;
    orvtest::PtyResult r = orvtest::run_on_pty(
        [&] {
            wrapped.in_child();
            execve(ORVTEST_LAUNCHER, argv, env_ptrs.data());
            return 127;
        },
        pty);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.output.find("improper invocation.\n"), std::string::npos) << r.output;
    for (const SyslogMessage &m : capture.messages())
        EXPECT_EQ(m.text.find("improper invocation."), std::string::npos) << m.raw;
}

TEST(LauncherSyslog, IdentityIsTheLastComponentWithPidAndFacilityLpr)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    struct Case {
        const char *argv0;
        const char *identity;
    } cases[] = {
        {"/usr/sbin/orvaned", "orvaned"}, {"orvaned-other", "orvaned-other"}, {"/usr/sbin/", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0);
        TempDir dir;
        // A pid file naming a living process (this one) makes the claim fail
        // and the launcher report it.
        std::string holder = orvtest::record(getpid());
        orvtest::write_file(dir / "orvaned.pid", holder);
        orvtest::RunOptions o;
        o.program = ORVTEST_LAUNCHER_TEST;
        o.argv = {c.argv0};
        o.env = {"ORVANE_SVC=global", std::string("PATH=") + ORVTEST_ENGINE_DIR + ":/usr/bin:/bin"};
        o.cwd = dir.path();
        orvtest::SyslogRun run = orvtest::run_with_syslog(o);
        ASSERT_EQ(run.result.exit_code(), 1) << run.result.err;
        std::vector<SyslogMessage> mine = messages_of(run.messages, run.result.pid);
        ASSERT_EQ(mine.size(), 1u) << (run.messages.empty() ? "nothing" : run.messages[0].raw);
        EXPECT_EQ(mine[0].facility, LOG_LPR);
        EXPECT_EQ(mine[0].severity, LOG_ERR);
        EXPECT_EQ(mine[0].identity, c.identity);
        EXPECT_EQ(mine[0].text, "creation of pid file \"orvaned.pid\" failed with 16");
        EXPECT_EQ(run.result.err, "") << "the message went to the stream too";
        EXPECT_EQ(orvtest::read_file(dir / "orvaned.pid"), holder);
    }
}

TEST(LauncherSyslog, ConnectionIsOpenBeforeTheFirstMessageAndNotInherited)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    become_subreaper();
    SyslogCapture capture;
    ASSERT_EQ(capture.error(), "");
    Launch run;
    LaunchOptions o = engine_run("global", "report,catch,until:15,exit:0");
    send_syslog_to(capture, o);
    EngineReport report = run.start_engine(o);
    ASSERT_TRUE(report.complete);
    ASSERT_TRUE(eventually([&] {
        return wchan(run.pid()) == kWatchdogWait && fd_target(run.pid(), 1) == "/dev/null";
    }));

    // Nothing was logged, yet the launcher holds its syslog socket, and
    // holds it close-on-exec: the engine has no socket at all.
    EXPECT_TRUE(capture.messages().empty());
    int sockets = 0;
    for (const auto &[fd, target] : open_fds(run.pid())) {
        if (target.rfind("socket:", 0) != 0)
            continue;
        ++sockets;
        std::string info = proc_text(run.pid(), ("fdinfo/" + std::to_string(fd)).c_str());
        unsigned long flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
        EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_EQ(sockets, 1);
    for (const auto &[fd, target] : report.fds)
        EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << "engine descriptor " << fd;
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.exit_code(), 0);
}

}  // namespace
