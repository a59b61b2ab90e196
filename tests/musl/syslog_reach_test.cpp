// Where the launcher's failing start goes when syslog listens for streams
// alone: glibc's syslog falls back to a stream socket and is heard there,
// musl's sends datagrams only and is not, so a musl launcher must see that
// and write to its standard error instead. The tested launcher is the
// musl tree's where ORVANED_MUSL_TREE names one.
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/launcher_harness.h"

namespace {

using namespace orvtest;

TEST(SyslogReach, StreamListenerHearsTheFailureOrStandardErrorDoes)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    SyslogCapture streams(SyslogSocket::Stream);
    ASSERT_EQ(streams.error(), "");
    Launch run;
    LaunchOptions o;
    o.program = ORVTEST_LAUNCHER_TEST;
    o.path_dirs = ORVTEST_ENGINE_DIR;
    o.steps = "report,exit:0";
    std::string foreign = record(getpid());
    write_file(run.pidfile(), foreign);
    send_syslog_to(streams, o);
    run.start(o);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(read_file(run.pidfile()), foreign);
    const std::string message = "creation of pid file \"orvaned.pid\" failed with 16";
    std::vector<SyslogMessage> heard = streams.messages();
    if (ORVTEST_LAUNCHER_MUSL) {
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

}  // namespace
