// SPDX-License-Identifier: MIT
// The registries' shared exit clean-up, as the three facilities that keep
// a registry run it: whatever it meets, the caller's errno survives it.
#include <errno.h>
#include <string.h>
#include <limits.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "files/commit_file.h"
#include "files/pidfile.h"
#include "files/temp_file.h"
#include "support/run.h"

namespace {

// Registers one file in dir and returns its path; the clean-up's own
// calls then fail on it once it is gone (open, unlink: ENOENT).
struct Facility {
    const char *name;
    std::function<std::string(const std::string &dir)> register_file;
    void (*cleanup)(void *);
};

TEST(RegistryCleanup, KeepsTheCallersErrnoWhateverItMeets)
{
    const Facility facilities[] = {
        {"pid file",
         [](const std::string &dir) {
             std::string path = dir + "/run.pid";
             return pidfile_ctl(path.c_str(), PIDFILE_CREATE) == 0 ? path : "";
         },
         pidfile_cleanup},
        {"commit file",
         [](const std::string &dir) {
             orvtest::write_file(dir + "/target", "old");
             CommitFile *file = commit_open((dir + "/target").c_str());
             return file != nullptr ? std::string(file->companion_path) : "";
         },
         commit_cleanup},
        {"temporary file",
         [](const std::string &dir) {
             char path[PATH_MAX];
             int fd = temp_file_create(dir.c_str(), "t", path, 0600);
             if (fd < 0)
                 return std::string();
             close(fd);
             return std::string(path);
         },
         temp_file_cleanup},
    };
    for (const Facility &f : facilities) {
        for (bool gone_before : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (gone_before ? ", file gone before" : ""));
            orvtest::TempDir dir;
            std::string path = f.register_file(dir.path());
            ASSERT_FALSE(path.empty()) << strerror(errno);
            if (gone_before) {
                ASSERT_EQ(unlink(path.c_str()), 0);
            }
            errno = EDOM;
            f.cleanup(nullptr);
            EXPECT_EQ(errno, EDOM);
            EXPECT_FALSE(orvtest::file_exists(path));
        }
    }
}

}  // namespace
