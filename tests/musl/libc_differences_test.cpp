// SPDX-License-Identifier: MIT
// What the launcher does that depends on the C library it was built on,
// run against the tested launcher: the musl tree's where ORVANED_MUSL_TREE
// names one, else this build's.
//
// Where a failing start goes when syslog listens for streams alone:
// glibc's syslog falls back to a stream socket and is heard there, musl's
// sends datagrams only and is not, so a musl launcher must see that and
// write to its standard error instead.
//
// Which real-time signals it relays: those of its C library, from that
// library's SIGRTMIN on. glibc keeps 32 and 33 for itself, musl 32 to 34,
// so a glibc test program's SIGRTMIN is not a musl launcher's.
#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/launcher_harness.h"
#include "support/proc.h"

namespace {

using namespace orvtest;

TEST(LauncherCLibrary, StreamListenerHearsTheFailureOrStandardErrorDoes)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    SyslogCapture streams(SyslogSocket::Stream);
    ASSERT_EQ(streams.error(), "");
    Launch run;
    LaunchOptions o = engine_run("global", "report,exit:0");
    std::string foreign = record(getpid());
    write_file(run.pidfile(), foreign);
    send_syslog_to(streams, o);
    run.start(o);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(read_file(run.pidfile()), foreign);
    const std::string message = "creation of pid file \"orvaned.pid\" failed with 16";
    std::vector<SyslogMessage> heard = streams.messages();
    if (launchers_on_musl()) {
        EXPECT_EQ(run.err(), message + "\n");
        EXPECT_EQ(heard.size(), 0u) << heard[0].raw;
    } else {
        EXPECT_EQ(run.err(), "");
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].text, message);
        EXPECT_EQ(heard[0].facility, LOG_LPR);
        EXPECT_EQ(heard[0].pid, run.pid());
    }
}

TEST(LauncherCLibrary, EveryRealTimeSignalOfItsCLibraryIsRelayed)
{
    become_subreaper();
    const int first = launcher_sigrtmin();
    const int count = SIGRTMAX - first + 1;
    Launch run;
    LaunchOptions o =
        engine_run("global", "catch,report,signals:" + std::to_string(count + 1) + ",exit:0");
    EngineReport report = run.start_engine(o);
    ASSERT_TRUE(report.complete);
    ASSERT_TRUE(eventually([&] { return wchan(run.pid()) == kWatchdogWait; }))
        << "the launcher never reached its wait";
    for (int s = first; s <= SIGRTMAX + 1; ++s) {
        int sent = s <= SIGRTMAX ? s : SIGTERM;
        SCOPED_TRACE(sent);
        ASSERT_EQ(kill(run.pid(), sent), 0);
        // One at a time: two of the same kind could merge into one delivery.
        EXPECT_EQ(run.channel().until("signal ").value_or(""),
                  "signal " + std::to_string(sent) + " from " + std::to_string(run.pid()));
        if (sent != SIGTERM) {
            ASSERT_TRUE(run.running()) << "the launcher ended on signal " << sent;
        }
    }
    EXPECT_EQ(run.exit_code(), 0);
}

}  // namespace
