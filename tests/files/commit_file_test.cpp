// SPDX-License-Identifier: MIT
// Commit-on-close files: commit and discard, locking between and within
// processes, ownership across fork, clean-up at exit, and racing writers.
#include "files/commit_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/commit_file_internal.h"
#include "process/signals.h"
#include "support/child.h"
#include "support/failure_check.h"
#include "support/proc.h"
#include "support/run.h"

namespace {

using orvtest::code_in_child;
using orvtest::list_dir;
using orvtest::make_deep_directory;

// Counts the descriptors open in the calling process. The tests compare two counts taken in the
// same process, so whatever is open anyway cancels out and only a leak shows.
int open_descriptor_count()
{
    return static_cast<int>(orvtest::open_fds(getpid()).size());
}

// Reads from the descriptor's current offset to the end and leaves the offset there, so a second
// call on the same descriptor returns an empty string. A read error ends the loop just as the end
// of the file does, and the caller gets what was read up to then.
std::string read_fd(int fd)
{
    std::string content;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        content.append(chunk, static_cast<size_t>(n));
    return content;
}

// Makes a single write call and counts a short write as a failure. Nothing is retried, so after
// false a part of data may already be in the file.
bool write_fd(int fd, const std::string &data)
{
    return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// Returns the permission bits with set-user-ID, set-group-ID and sticky kept, so a test can see
// that 04755 has become 0755. When stat fails the result has all bits set, which no value masked
// with 07777 can equal, so a comparison with a real mode fails.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

// Gives each test a new directory whose only entry is the file "state" holding "old content". Many
// tests compare the whole directory listing afterwards, so a stray companion or temporary file
// fails them without being looked for by name.
class CommitFileTest : public ::testing::Test {
protected:
    orvtest::TempDir dir;
    // Initialised from dir, so it must stay declared after it: members are initialised in the
    // order of declaration.
    std::string target = dir / "state";
    void SetUp() override { orvtest::write_file(target, "old content"); }
    // The name expected for the companion that process pid makes beside the target: for process
    // 1234 it is the target's path followed by "-fta1234". The id is a parameter because some
    // tests look for the companion of a child.
    std::string companion_of(pid_t pid) const
    {
        return target + "-fta" + std::to_string(static_cast<unsigned long>(pid));
    }
};

}  // namespace

TEST_F(CommitFileTest, CommitReplacesTheTargetWithTheOldPermissionBits)
{
    // This mask strips the group and other bits from any file created under it. A target of 0644
    // that is still 0644 after the commit therefore shows that the bits were set explicitly and
    // did not depend on the mask.
    mode_t old_umask = umask(077);
    // 04755 is the case where the result differs from the old mode: only the bits of 0777 are
    // carried over, giving 0755. 0444 comes last, so the write_file at the top of the loop never
    // meets a read-only target.
    for (mode_t mode : {0644, 04755, 0600, 0444}) {
        SCOPED_TRACE(mode);
        orvtest::write_file(target, "old content");
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        // Opened before the commit and read only after it. It has its own offset, so the read
        // through target_fd in between does not move it. Still finding "old content" at the end
        // shows that the commit put a new file under the name and did not overwrite the old one in
        // place.
        int old_fd = open(target.c_str(), O_RDONLY);
        ASSERT_GE(old_fd, 0);

        CommitFile *file = commit_open(target.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(file->target_path, target.c_str());
        EXPECT_EQ(file->companion_path, companion_of(getpid()));
        EXPECT_EQ(file->permissions, static_cast<uint32_t>(mode & 0777));
        // Until the commit the companion is open to its owner only, even where the target is
        // readable by everyone.
        EXPECT_EQ(mode_of(file->companion_path), 0600u);
        EXPECT_EQ(read_fd(file->target_fd), "old content");
        EXPECT_TRUE(write_fd(file->companion_fd, "new content, longer than before"));

        EXPECT_EQ(commit_close(file, CF_COMMIT), 0);
        EXPECT_EQ(orvtest::read_file(target), "new content, longer than before");
        EXPECT_EQ(mode_of(target), mode & 0777);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"state"});
        EXPECT_EQ(read_fd(old_fd), "old content");
        EXPECT_EQ(commit_file_registry(), nullptr);
        close(old_fd);
    }
    // The mask belongs to the whole process and would otherwise carry over into the tests that run
    // after this one.
    umask(old_umask);
}

TEST_F(CommitFileTest, DiscardLeavesTheTargetAndRemovesTheCompanion)
{
    // All three values have bit 0 clear. The last one sets every other bit, so the close must
    // discard whatever else is set in flags.
    for (uint32_t flags : {0u, 0x2u, 0xfffffffeu}) {
        SCOPED_TRACE(flags);
        CommitFile *file = commit_open(target.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(write_fd(file->companion_fd, "discarded"));
        EXPECT_EQ(commit_close(file, flags), 0);
        EXPECT_EQ(orvtest::read_file(target), "old content");
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"state"});
        EXPECT_EQ(commit_file_registry(), nullptr);
    }
}

// Every failure leaves no descriptor, no lock, no node and no new file.
TEST_F(CommitFileTest, OpenFailures)
{
    ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct Case {
        const char *name;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"missing target", dir / "missing", ENOENT},
        {"directory", dir / "subdir", EACCES},
        {"FIFO, refused without waiting for a writer", dir / "fifo", EACCES},
        {"through a file", target + "/below", ENOTDIR},
    };
    // The listing includes the subdirectory and the FIFO made above, so comparing with it after
    // each case shows that a failed open neither added nor removed a name.
    std::vector<std::string> before = list_dir(dir.path());
    EXPECT_EQ(commit_open(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // In a child, so that an open waiting for a FIFO writer is ended.
        EXPECT_EQ(code_in_child(
                      [&] {
                          // Counted inside the child, since the comparison must be between two
                          // states of the same process. The results 1 to 4 tell which check
                          // failed: an unexpected success, the wrong errno, a leaked descriptor,
                          // or a record left in the registry.
                          int descriptors = open_descriptor_count();
                          errno = 0;
                          if (commit_open(c.path.c_str()) != nullptr)
                              return 1;
                          if (errno != c.error)
                              return 2;
                          if (open_descriptor_count() != descriptors)
                              return 3;
                          return commit_file_registry() == nullptr ? 0 : 4;
                      },
                      20),
                  0);
        EXPECT_EQ(list_dir(dir.path()), before);
        EXPECT_EQ(list_dir(dir / "subdir"), std::vector<std::string>{});
    }
    CommitFile *file = commit_open(target.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(commit_close(file, 0), 0);
}

TEST_F(CommitFileTest, LeftoverCompanionGivesEexistAndStays)
{
    // Carries this process's own id, as a companion would that was left by an ended process whose
    // id has been used again. The open must refuse the name and keep the file's content, because
    // it cannot tell whose data that is.
    std::string leftover = companion_of(getpid());
    orvtest::write_file(leftover, "from an earlier process");
    int descriptors = open_descriptor_count();
    EXPECT_EQ(commit_open(target.c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(orvtest::read_file(leftover), "from an earlier process");
    EXPECT_EQ(orvtest::read_file(target), "old content");
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(commit_file_registry(), nullptr);
    // The lock went with the failed open.
    int fd = open(target.c_str(), O_RDONLY);
    // The fd comes from a separate open, and flock locks conflict between separate opens even
    // within one process. Getting the exclusive lock without waiting thus proves that the failed
    // commit_open kept none.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

// The process that holds a target is refused a second handle just as another process is. Both
// kinds of close must then let the next process in; after a commit that process opens the new file
// that has taken over the name.
TEST_F(CommitFileTest, HeldTargetConflictsInThisAndInOtherProcesses)
{
    for (uint32_t flags : {0u, static_cast<uint32_t>(CF_COMMIT)}) {
        SCOPED_TRACE(flags);
        CommitFile *file = commit_open(target.c_str());
        ASSERT_NE(file, nullptr);
        errno = 0;
        EXPECT_EQ(commit_open(target.c_str()), nullptr);
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_EQ(code_in_child([&] {
                      CommitFile *other = commit_open(target.c_str());
                      // The errno travels as the child's exit code, which has room for eight bits;
                      // EWOULDBLOCK is small enough to arrive unchanged.
                      return other == nullptr ? errno : 0;
                  }),
                  EWOULDBLOCK);
        EXPECT_TRUE(write_fd(file->companion_fd, "first"));
        EXPECT_EQ(commit_close(file, flags), 0);
        EXPECT_EQ(code_in_child([&] {
                      CommitFile *other = commit_open(target.c_str());
                      // Adding 100 keeps a failed open apart from the 99 of a failed close: with
                      // EWOULDBLOCK being 11 on Linux, a target that is still locked would show up
                      // as 111.
                      if (other == nullptr)
                          return 100 + errno;
                      return commit_close(other, 0) == 0 ? 0 : 99;
                  }),
                  0);
    }
}

// The child inherits the record, the descriptors and the registered clean-up, but the file still
// belongs to the parent. Neither kind of close may work in the child, and the clean-up that runs
// at its exit has to recognise that the companion is not its own.
TEST_F(CommitFileTest, ForkedChildCannotCloseAndItsExitLeavesTheParentsCompanion)
{
    CommitFile *file = commit_open(target.c_str());
    ASSERT_NE(file, nullptr);
    std::string companion = file->companion_path;
    EXPECT_EQ(code_in_child([&] {
                  if (commit_close(file, CF_COMMIT) != -1 || errno != EPERM)
                      return 1;
                  if (commit_close(file, 0) != -1 || errno != EPERM)
                      return 2;
                  exit_now(0);
              }),
              0);
    EXPECT_TRUE(orvtest::file_exists(companion));
    EXPECT_EQ(orvtest::read_file(target), "old content");
    // The parent's handle must be fully usable after the child has ended: the write goes into the
    // same companion, and the commit finds it under its name.
    EXPECT_TRUE(write_fd(file->companion_fd, "parent's"));
    EXPECT_EQ(commit_close(file, CF_COMMIT), 0);
    EXPECT_EQ(orvtest::read_file(target), "parent's");
}

// Two files are open at once, so the clean-up has to go through the whole registry and not just
// its newest entry. Both ways out, exit and exit_now, must lead to the same result.
TEST_F(CommitFileTest, EndingWithoutCloseRemovesCompanionsAndKeepsTargets)
{
    std::string second = dir / "second";
    orvtest::write_file(second, "second old");
    for (bool through_exit : {false, true}) {
        SCOPED_TRACE(through_exit ? "exit" : "exit_now");
        EXPECT_EQ(code_in_child([&] {
                      CommitFile *a = commit_open(target.c_str());
                      CommitFile *b = commit_open(second.c_str());
                      if (a == nullptr || b == nullptr)
                          return 1;
                      if (!write_fd(a->companion_fd, "never") ||
                          !write_fd(b->companion_fd, "never"))
                          return 2;
                      if (through_exit)
                          exit(0);
                      exit_now(0);
                  }),
                  0);
        EXPECT_EQ(orvtest::read_file(target), "old content");
        EXPECT_EQ(orvtest::read_file(second), "second old");
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"second", "state"}));
    }
}

TEST_F(CommitFileTest, UnknownHandleGivesEinval)
{
    // A zeroed record that commit_open never returned. The close has to recognise a handle by its
    // address among the registered ones, so neither this nor the exact copy made below is
    // accepted.
    CommitFile fake = {};
    EXPECT_EQ(commit_close(&fake, CF_COMMIT), -1);
    EXPECT_EQ(errno, EINVAL);
    CommitFile *file = commit_open(target.c_str());
    ASSERT_NE(file, nullptr);
    // A copy of the record is not the handle.
    CommitFile copy = *file;
    EXPECT_EQ(commit_close(&copy, CF_COMMIT), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(orvtest::file_exists(file->companion_path));
    EXPECT_EQ(commit_close(file, 0), 0);
    // The first close took the record out of the registry, so the same pointer is now as unknown
    // as the zeroed record, and a double close gives EINVAL.
    EXPECT_EQ(commit_close(file, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(CommitFileTest, CloseAfterCleanupGivesEpermAndTheTargetStaysLocked)
{
    CommitFile *file = commit_open(target.c_str());
    ASSERT_NE(file, nullptr);
    std::string companion = file->companion_path;
    // Runs the exit clean-up while the process goes on. It removes the companion but leaves the
    // record registered with owner -1, which is why the close below is answered with EPERM and not
    // with the EINVAL of an unknown handle.
    commit_cleanup(nullptr);
    EXPECT_FALSE(orvtest::file_exists(companion));
    ASSERT_NE(commit_file_registry(), nullptr);
    EXPECT_EQ(commit_file_registry()->owner, -1);
    EXPECT_EQ(commit_close(file, CF_COMMIT), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(orvtest::read_file(target), "old content");
    // The clean-up does not release the target: another process that opens it afresh still meets
    // the lock.
    EXPECT_EQ(code_in_child([&] {
                  CommitFile *other = commit_open(target.c_str());
                  return other == nullptr ? errno : 0;
              }),
              EWOULDBLOCK);
}

// Run as nobody in a sticky directory, the rename over root's target fails.
TEST_F(CommitFileTest, FailedRenameLeavesTheTargetUnchanged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to prepare a target another user cannot replace";
    std::string sticky = dir / "sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    // The mode is set separately because mkdir's is subject to the umask. In a world-writable
    // directory with the sticky bit, any user may create a companion, but only the owner of the
    // target or of the directory, or root, may rename over the target.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    std::string root_target = sticky + "/state";
    orvtest::write_file(root_target, "old content");
    ASSERT_EQ(chmod(root_target.c_str(), 0644), 0);
    orvtest::ChildResult child = orvtest::run_in_child([&](int report) {
        // The group has to go first: once the user id is no longer root's, setgid to a foreign
        // group would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 98;
        // The directories above may be closed to other users. That says nothing about the library,
        // so it gets a code of its own, which the parent turns into a skip.
        if (access(root_target.c_str(), R_OK) != 0)
            return 99;
        CommitFile *file = commit_open(root_target.c_str());
        if (file == nullptr)
            return 1;
        // The companion's name contains the child's process id, so the child reports the path for
        // the parent to look at after its end.
        if (!write_fd(report, file->companion_path))
            return 2;
        if (!write_fd(file->companion_fd, "new content"))
            return 3;
        // The failed commit still uses up the handle: the first call reports the rename's EPERM,
        // and the second finds the record unregistered and gives EINVAL. The flock that follows
        // shows that the lock was given up too.
        if (commit_close(file, CF_COMMIT) != -1 || errno != EPERM)
            return 4;
        if (commit_close(file, CF_COMMIT) != -1 || errno != EINVAL)
            return 5;
        int fd = open(root_target.c_str(), O_RDONLY);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            return 6;
        exit_now(0);
    });
    std::string companion = child.report;
    if (child.exit_code() == 99)
        GTEST_SKIP() << "nobody cannot reach " << sticky;
    ASSERT_EQ(child.exit_code(), 0);
    EXPECT_EQ(orvtest::read_file(root_target), "old content");
    // Unregistered once the close failed, so the exit left it in place.
    EXPECT_EQ(orvtest::read_file(companion), "new content");
}

// The lock descriptor stays with the library; the companion goes with the caller.
TEST_F(CommitFileTest, ExecutedProgramKeepsTheCompanionButNotTheLock)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        CommitFile *file = commit_open(target.c_str());
        // With the pipe as its standard output, the shell's "ready" reaches the parent. The shell
        // then replaces itself by sleep, so the process id stays the same and its descriptors can
        // be inspected under pid.
        if (file == nullptr || dup2(ready[1], 1) != 1)
            _exit(1);
        execlp("sh", "sh", "-c", "echo ready; exec sleep 60", static_cast<char *>(nullptr));
        _exit(2);
    }
    // Without this the parent would hold a writing end itself, and the read below would wait
    // forever if the child ended without printing.
    close(ready[1]);
    char line[16] = {};
    // The line can only come from the executed shell, so once it is here the exec has happened and
    // the close-on-exec descriptors are gone.
    EXPECT_GT(read(ready[0], line, sizeof line - 1), 0);
    EXPECT_STREQ(line, "ready\n");
    close(ready[0]);

    bool companion_inherited = false;
    // Here target is the name a descriptor leads to and hides the fixture's member; companion_of
    // still builds its path from the member.
    for (const auto &[fd, target] : orvtest::open_fds(pid))
        companion_inherited = companion_inherited || target == companion_of(pid);
    EXPECT_TRUE(companion_inherited);
    // Succeeds while the other program is alive only if the exec closed the lock descriptor. The
    // two companions do not collide, since each name has its own process id.
    CommitFile *file = commit_open(target.c_str());
    EXPECT_NE(file, nullptr);
    // A failed open is only recorded and does not leave the test, so that the sleeping child is
    // killed and reaped below in any case.
    if (file != nullptr) {
        EXPECT_EQ(commit_close(file, 0), 0);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Twenty writers race for one target, three commits each. While they run the
// target is read over and over: it must always be one writer's whole content.
TEST_F(CommitFileTest, RacingWritersCommitOneAtATime)
{
    constexpr int writers = 20;
    constexpr int rounds = 3;
    constexpr size_t size = 128 * 1024;
    const std::string holder = dir / "holder";
    // '@' is the character just before 'A', so a target that no writer ever replaced fails the
    // final check for a letter of at least 'A'.
    orvtest::write_file(target, std::string(size, '@'));
    // A starting gate: the writers block reading this pipe until its last writing end is closed,
    // then all see the end of file at about the same time.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < writers; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A writer that kept its inherited writing end would hold the pipe open itself and
            // never see the end of file.
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0)
                _exit(9);
            // Each writer has a letter of its own, 'A' for 0 up to 'T' for 19. A chunk is 131072 /
            // 8 = 16384 bytes, and the eight pieces below make up one full content.
            std::string chunk(size / 8, static_cast<char>('A' + i));
            for (int round = 0; round < rounds; ++round) {
                CommitFile *file;
                while ((file = commit_open(target.c_str())) == nullptr) {
                    // Only a target held by another writer is worth another try, after a pause of
                    // one millisecond. Every other error ends the writer with a code that the
                    // parent will see.
                    if (errno != EWOULDBLOCK)
                        _exit(10);
                    struct timespec pause = {0, 1000000};
                    nanosleep(&pause, nullptr);
                }
                // A second holder at the same time finds the marker.
                int marker = open(holder.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                if (marker < 0)
                    _exit(11);
                // Writing in pieces and yielding after each gives the other writers and the
                // reading parent a chance to run while the content is incomplete.
                for (int piece = 0; piece < 8; ++piece) {
                    if (!write_fd(file->companion_fd, chunk))
                        _exit(12);
                    sched_yield();
                }
                // The marker must go before the close. Closing lets the next writer in, and that
                // one would find a marker still in place and wrongly report two holders.
                unlink(holder.c_str());
                close(marker);
                if (commit_close(file, CF_COMMIT) != 0)
                    _exit(13);
            }
            // Ends the writer without running the exit functions inherited from the test program
            // or flushing its copied stream buffers.
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    // Closes the last writing end, which starts the race.
    close(go[1]);

    int reads = 0;
    int bad_reads = 0;
    size_t running = pids.size();
    std::vector<int> statuses;
    while (running > 0) {
        std::string content = orvtest::read_file(target);
        ++reads;
        // The size is tested first, so content[0] is not looked at when the file is empty. A
        // mixture of two writers' content has the right size but a second letter, which the search
        // finds.
        if (content.size() != size || content.find_first_not_of(content[0]) != std::string::npos)
            ++bad_reads;
        int status;
        // Does not wait, so the target goes on being read while writers are running. At most one
        // writer is reaped per read.
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            --running;
            statuses.push_back(status);
        }
    }
    EXPECT_EQ(bad_reads, 0) << "of " << reads;
    // A raw wait status of 0 means a normal exit with code 0. A writer that found the marker would
    // give 11 * 256 = 2816.
    for (int status : statuses)
        EXPECT_EQ(status, 0);
    std::string final_content = orvtest::read_file(target);
    ASSERT_EQ(final_content.size(), size);
    EXPECT_GE(final_content[0], 'A');
    EXPECT_LT(final_content[0], 'A' + writers);
    EXPECT_EQ(final_content.find_first_not_of(final_content[0]), std::string::npos);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"state"});
}

// A file opened by a relative path is committed, discarded and cleaned up
// where it was opened, after the process has moved to a directory with
// files of the same names: the target there and a companion of the same
// name (same process id), which none of the three may touch.
TEST_F(CommitFileTest, RelativePathActsWhereItWasOpenedAfterAChdir)
{
    enum End { kCommit, kDiscard, kExit };
    struct Case {
        const char *what;
        End end;
        const char *first_content;  // of first/state afterwards
    };
    const Case cases[] = {
        {"commit", kCommit, "new content"},
        {"discard", kDiscard, "old content"},
        {"exit without close", kExit, "old content"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The enumerator's value goes into the names (first-0, first-1, first-2), so each case has
        // its own pair of directories within the one test.
        std::string first = dir / (std::string("first-") + std::to_string(c.end));
        std::string second = dir / (std::string("second-") + std::to_string(c.end));
        ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
        orvtest::write_file(first + "/state", "old content");
        orvtest::write_file(second + "/state", "second's own");
        // The working directory belongs to the whole process, so the moves are made in a child and
        // the test program stays where it is.
        int code = code_in_child([&] {
            if (chdir(first.c_str()) != 0)
                return 1;
            CommitFile *file = commit_open("state");
            if (file == nullptr)
                return 2;
            // The caller's view stays as it gave the path.
            std::string companion = "state-fta" + std::to_string(getpid());
            if (std::string(file->target_path) != "state" || file->companion_path != companion)
                return 3;
            if (!write_fd(file->companion_fd, "new content") || chdir(second.c_str()) != 0)
                return 4;
            // Written by its relative name after the second chdir, so it lands in the second
            // directory as a decoy. A library that used the stored relative paths at the close
            // would rename or remove this file.
            orvtest::write_file(companion, "second's companion");
            if (c.end == kExit)
                exit(0);
            if (commit_close(file, c.end == kCommit ? CF_COMMIT : 0) != 0)
                return 5;
            // The clean-up at exit runs after a commit or a discard as well, and it must leave the
            // decoy alone then too.
            exit(0);
        });
        ASSERT_EQ(code, 0);
        EXPECT_EQ(list_dir(first), std::vector<std::string>{"state"});
        EXPECT_EQ(orvtest::read_file(first + "/state"), c.first_content);
        std::vector<std::string> names = list_dir(second);
        ASSERT_EQ(names.size(), 2u);
        // The decoy's name carries the child's process id, which is not known here, so it is taken
        // from the listing: "state" sorts before any longer name that begins with it, which leaves
        // the decoy at index 1.
        EXPECT_EQ(orvtest::read_file(second + "/state"), "second's own");
        EXPECT_EQ(orvtest::read_file(second + "/" + names[1]), "second's companion");
    }
}

// Outside a chroot entered after the chdir the working directory has no
// name: a relative target could not be kept, so nothing is opened or made.
TEST_F(CommitFileTest, RelativePathNeedsAWorkingDirectoryWithAName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for chroot";
    std::string jail = dir / "jail";
    ASSERT_EQ(mkdir(jail.c_str(), 0755), 0);
    int code = code_in_child([&] {
        // The order matters: chroot does not move the working directory, so the process stays in a
        // directory that lies outside its new root and has no path from there.
        if (chdir(dir.path().c_str()) != 0 || chroot(jail.c_str()) != 0)
            return -1;
        errno = 0;
        // The file "state" does exist in the working directory, so the ENOENT expected below comes
        // from the directory's missing name and not from a missing target.
        if (commit_open("state") != nullptr)
            return 1;
        return commit_file_registry() == nullptr ? errno : 2;
    });
    EXPECT_EQ(code, ENOENT);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"jail", "state"}));
}

// A relative target is kept joined to the working directory, and the
// commit renames the joined companion, so both must fit in PATH_MAX bytes
// with the terminator. A companion one character short of PATH_MAX is
// made and committed; one of PATH_MAX characters, or a target of PATH_MAX
// characters, fails before the companion is made, though both relative
// names could be opened. The name's length depends on the opener's id, so
// the child forms it, makes the target and removes it again.
TEST_F(CommitFileTest, RelativePathJoinedToPathMaxCharactersIsRefused)
{
    const std::string deep = make_deep_directory(orvtest::real_path(dir.path()), PATH_MAX - 200);
    ASSERT_FALSE(deep.empty()) << strerror(errno);
    const size_t joined_base = deep.size() + 1;  // with the "/"
    struct Case {
        const char *what;
        size_t joined;  // of the companion, or of the target
        bool of_companion;
        int expected;
    } cases[] = {
        {"companion one short", PATH_MAX - 1, true, 0},
        {"companion at PATH_MAX", PATH_MAX, true, ENAMETOOLONG},
        {"target at PATH_MAX", PATH_MAX, false, ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int code = code_in_child([&] {
            char cwd[PATH_MAX];
            if (chdir(deep.c_str()) != 0 || getcwd(cwd, sizeof cwd) == nullptr || deep != cwd)
                return static_cast<int>(orvtest::kCannotSetUp);
            const size_t suffix = ("-fta" + std::to_string(getpid())).size();
            const std::string name(c.joined - joined_base - (c.of_companion ? suffix : 0), 'c');
            orvtest::write_file(name, "old content");
            int result = static_cast<int>(orvtest::kWrong);
            if (c.expected != 0) {
                int failure = orvtest::child_failure_code(
                    [&] { return commit_open(name.c_str()) == nullptr ? -1 : 0; }, name);
                if (commit_file_registry() == nullptr && orvtest::read_file(name) == "old content")
                    result = failure;
            } else {
                CommitFile *file = commit_open(name.c_str());
                if (file == nullptr)
                    return errno;
                bool committed = write_fd(file->companion_fd, "new content") &&
                                 commit_close(file, CF_COMMIT) == 0;
                if (committed && orvtest::read_file(name) == "new content")
                    result = 0;
            }
            return unlink(name.c_str()) == 0 ? result : static_cast<int>(orvtest::kWrong);
        });
        EXPECT_EQ(code, c.expected) << orvtest::describe(code);
        EXPECT_EQ(list_dir(deep), std::vector<std::string>{});
    }
}
