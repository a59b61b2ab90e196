// SPDX-License-Identifier: MIT
// Name search along PATH and in directory lists: which element wins, how the
// path is joined, which elements are passed over, and the errors.
#include "files/search.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/run.h"

namespace {

// find_in_path is given no size, so the buffer must hold the longest path a case can produce. The
// surplus stays filled with canaries, which makes a write past the result visible.
constexpr size_t kResultSize = 8192;
constexpr char kCanary = '#';

// Tree used by every case (@ stands for the temporary root, which is also
// the current directory):
//   @/a/both @/a/onlya  @/b/both @/b/onlyb @/b/plain (0644) @/b/sub/
//   @/here   @/afile (a file used as a directory element)
class SearchTest : public ::testing::Test {
protected:
    // The working directory is saved just before chdir. If an earlier assertion ends this
    // function, old_cwd_ is still empty and TearDown has nothing to undo.
    void SetUp() override
    {
        root_ = tmp_.path();
        ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/b").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/b/sub").c_str(), 0755), 0);
        // "both" exists in a and in b, so the order of the elements decides the hit. "onlya" and
        // "onlyb" each exist in one directory, and "here" lies outside both, so it is found solely
        // through the root itself.
        for (const char *name : {"a/both", "a/onlya", "b/both", "b/onlyb", "here", "afile"})
            touch(root_ + "/" + name, 0755);
        touch(root_ + "/b/plain", 0644);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }

    // Runs before tmp_ is destroyed, so the process no longer stands inside the temporary tree by
    // then. It also runs after a failed SetUp.
    void TearDown() override
    {
        if (!old_cwd_.empty()) {
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
    }

    // Returns void because ASSERT_* needs that. A failure here leaves this helper but not its
    // caller.
    static void touch(const std::string &path, mode_t mode)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << path;
        // The umask takes bits from the mode given to open: under 077 a 0755 would become 0700.
        // fchmod sets the exact mode.
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }

    // "@" becomes the root, "%" the root without its leading "/".
    std::string expand(const std::string &text) const
    {
        // With a root of /tmp/x, "@/a:@/b" becomes "/tmp/x/a:/tmp/x/b" and "%/here" becomes
        // "tmp/x/here". Each "@" and "%" is replaced, so a case cannot contain either one
        // literally.
        std::string out;
        for (char c : text) {
            if (c == '@')
                out += root_;
            else if (c == '%')
                out += root_.substr(1);
            else
                out += c;
        }
        return out;
    }

    // Checks the half-open range [from, to), so an empty range counts as untouched.
    static bool untouched(const char *buffer, size_t from, size_t to)
    {
        for (size_t i = from; i < to; ++i)
            if (buffer[i] != kCanary)
                return false;
        return true;
    }

    // Declared first and so destroyed last, after the strings that were derived from it.
    orvtest::TempDir tmp_;
    std::string root_;
    std::string old_cwd_;
};

TEST_F(SearchTest, FindInPathFirstHitAndJoining)
{
    struct Case {
        const char *path;
        const char *name;
        const char *found;  // null: a miss, ENOENT
    };
    // A "/" is put between element and name unless the element already ends in one: "@/b" and
    // "@/b/" give the same result. For "/" with "%/here" the result is the root's own path with a
    // single leading slash.
    const Case cases[] = {
        {"@/a:@/b", "both", "@/a/both"},
        {"@/b:@/a", "both", "@/b/both"},
        {"@/a:@/b", "onlyb", "@/b/onlyb"},
        {"@/b/", "onlyb", "@/b/onlyb"},
        {"@/a/:@/b/", "onlyb", "@/b/onlyb"},
        {"/", "%/here", "@/here"},
        // Empty elements are passed over and never mean the current directory.
        {":@/b", "onlyb", "@/b/onlyb"},
        {"@/b:", "onlyb", "@/b/onlyb"},
        {"@/a::@/b", "onlyb", "@/b/onlyb"},
        {":@/a", "here", nullptr},
        {"@/a:", "here", nullptr},
        {"@/a::@/b", "here", nullptr},
        {":", "here", nullptr},
        {"::", "here", nullptr},
        // Existence only: not executable, or a directory, still counts.
        {"@/b", "plain", "@/b/plain"},
        {"@/b", "sub", "@/b/sub"},
        // Relative elements are joined as they are.
        {"b", "onlyb", "b/onlyb"},
        {"a:b", "onlyb", "b/onlyb"},
        {".", "here", "./here"},
        {"./", "here", "./here"},
        // A name holding "/" is joined like any other.
        {"@", "b/onlyb", "@/b/onlyb"},
        // A miss is ENOENT whatever the single tests said (ENOTDIR here).
        {"@/afile:@/b", "onlyb", "@/b/onlyb"},
        {"@/afile", "both", nullptr},
        {"@/missing:@/a", "onlyb", nullptr},
    };
    for (const Case &c : cases) {
        std::string path = expand(c.path);
        std::string name = expand(c.name);
        SCOPED_TRACE("PATH=" + path + " name=" + name);
        ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
        char result[kResultSize];
        memset(result, kCanary, sizeof result);
        // Cleared for each case, so an ENOENT left by an earlier miss cannot satisfy the check
        // below.
        errno = 0;
        int rc = find_in_path(name.c_str(), result);
        if (c.found != nullptr) {
            std::string found = expand(c.found);
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(result, found.c_str());
            // The check starts behind the terminating NUL: "./here" takes 6 bytes and a NUL, so
            // bytes from index 7 on must still be canaries.
            EXPECT_TRUE(untouched(result, found.size() + 1, sizeof result));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_TRUE(untouched(result, 0, sizeof result));
        }
    }
}

TEST_F(SearchTest, FindInPathErrors)
{
    struct Case {
        const char *path;  // null: PATH unset
        const char *name;
        bool with_result;
        int error;
    };
    // A bad name is EINVAL even with PATH unset, so the argument error takes precedence over the
    // missing PATH. An unset and an empty PATH are both a plain miss.
    const Case cases[] = {
        {nullptr, "both", true, ENOENT},  {"", "both", true, ENOENT},
        {nullptr, "", true, EINVAL},      {"@/a", "", true, EINVAL},
        {nullptr, nullptr, true, EINVAL}, {"@/a", "both", false, EINVAL},
    };
    for (const Case &c : cases) {
        // Nulls are replaced by text because appending a null char pointer to a std::string is
        // undefined.
        SCOPED_TRACE(std::string("PATH=") + (c.path ? c.path : "(unset)") +
                     " name=" + (c.name ? c.name : "(null)"));
        if (c.path == nullptr) {
            ASSERT_EQ(unsetenv("PATH"), 0);
        } else {
            ASSERT_EQ(setenv("PATH", expand(c.path).c_str(), 1), 0);
        }
        char result[kResultSize];
        memset(result, kCanary, sizeof result);
        errno = 0;
        EXPECT_EQ(find_in_path(c.name, c.with_result ? result : nullptr), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_TRUE(untouched(result, 0, sizeof result));
    }
}

TEST_F(SearchTest, FindInDirsPositions)
{
    struct Case {
        std::vector<const char *> dirs;
        const char *name;
        int position;  // -1: ENOENT
    };
    // The position counts passed-over elements too: in {"", "@/a", "@/b"} the empty one is 0 and
    // "@/a" is 1, so "onlyb" is found at 2.
    const std::vector<Case> cases = {
        {{"", "@/a", "@/b"}, "onlyb", 2},
        {{"", "@/a", "@/b"}, "both", 1},
        {{"@/afile", "@/missing", "@/b"}, "both", 2},
        {{"@/b/"}, "sub", 0},
        {{"", "."}, "here", 1},
        {{"", "@/a"}, "here", -1},
        {{"@/afile"}, "both", -1},
        {{}, "both", -1},
    };
    for (const Case &c : cases) {
        std::vector<std::string> expanded;
        for (const char *dir : c.dirs)
            expanded.push_back(expand(dir));
        // Pointers are taken in a second loop, once expanded has stopped growing. A reallocation
        // would move the strings and could leave earlier c_str() pointers dangling.
        std::vector<const char *> dirs;
        for (const std::string &dir : expanded)
            dirs.push_back(dir.c_str());
        // The null pointer ends the list. For the case without directories it is the sole entry,
        // which is a miss and not an invalid argument.
        dirs.push_back(nullptr);
        SCOPED_TRACE(std::string("name=") + c.name + " dirs=" + std::to_string(c.dirs.size()));
        errno = 0;
        int rc = find_in_dirs(c.name, dirs.data());
        EXPECT_EQ(rc, c.position);
        if (c.position == -1) {
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

TEST_F(SearchTest, FindInDirsErrors)
{
    ASSERT_EQ(unsetenv("PATH"), 0);
    std::string b = root_ + "/b";
    const char *dirs[] = {b.c_str(), nullptr};
    struct Case {
        const char *name;
        const char *const *dirs;
    };
    // A null list is EINVAL, unlike a list that holds just its terminator, which gives ENOENT.
    const Case cases[] = {{"", dirs}, {nullptr, dirs}, {"onlyb", nullptr}};
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(find_in_dirs(c.name, c.dirs), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(SearchTest, ExistsInDirTakesDirectoryByLength)
{
    // Exactly the directory bytes, with more characters and no NUL after
    // them, in a block of its own so that a read past the end is caught.
    std::string text = root_ + "/b/ZZZZ";
    char *block = static_cast<char *>(malloc(text.size()));
    ASSERT_NE(block, nullptr);
    memcpy(block, text.data(), text.size());
    // With text "@/b/ZZZZ", root + 2 bytes cover "@/b", root + 3 cover "@/b/", and the full length
    // names a directory that does not exist.
    EXPECT_EQ(exists_in_dir("onlyb", block, root_.size() + 2), 0);
    EXPECT_EQ(exists_in_dir("onlyb", block, root_.size() + 3), 0);  // "@/b/"
    errno = 0;
    EXPECT_EQ(exists_in_dir("onlyb", block, text.size()), -1);
    EXPECT_EQ(errno, ENOENT);
    free(block);
}

TEST_F(SearchTest, ExistsInDirErrors)
{
    std::string a = root_ + "/a";
    std::string afile = root_ + "/afile";
    // A NUL inside the given bytes: tested as given, "@/a" would exist.
    std::string with_nul = a + std::string("\0junk", 5);
    // Far beyond any path; a stack buffer of that size would overflow.
    std::string huge(16u << 20, 'd');
    // len is separate from dir so that length 0 can be paired with a non-empty directory.
    struct Case {
        const char *label;
        const char *name;
        std::string dir;
        uint64_t len;
        int error;
    };
    const Case cases[] = {
        {"length 0", "both", a, 0, EINVAL},
        {"missing name", "nothing", a, a.size(), ENOENT},
        {"file as directory", "both", afile, afile.size(), ENOTDIR},
        {"NUL among the bytes", "both", with_nul, with_nul.size(), EINVAL},
        {"huge directory", "both", huge, huge.size(), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        errno = 0;
        EXPECT_EQ(exists_in_dir(c.name, c.dir.data(), c.len), -1);
        EXPECT_EQ(errno, c.error);
    }
}

TEST_F(SearchTest, ExistsInDirLongestPathStillTested)
{
    // Slashes collapse, so "////...%/here" names @/here at any length; the
    // kernel takes paths up to PATH_MAX - 1 bytes.
    std::string name = root_.substr(1) + "/here";
    for (size_t total : {static_cast<size_t>(PATH_MAX - 1), static_cast<size_t>(PATH_MAX)}) {
        SCOPED_TRACE(total);
        // The directory ends in "/", so no separator is added and the joined length is exactly
        // total. With a PATH_MAX of 4096, 4095 bytes plus the NUL still fit, and 4096 do not.
        std::string dir(total - name.size(), '/');
        errno = 0;
        int rc = exists_in_dir(name.c_str(), dir.data(), dir.size());
        if (total < PATH_MAX) {
            EXPECT_EQ(rc, 0) << strerror(errno);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, ENAMETOOLONG);
        }
    }
}

TEST_F(SearchTest, ElementWithoutSearchPermissionIsPassedOver)
{
    std::string locked = root_ + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    touch(locked + "/both", 0755);
    // Root passes permission checks regardless of mode bits, so it must become another user in the
    // child. Anyone else can lock the directory by mode, which has to wait until the file inside
    // has been created.
    bool as_root = geteuid() == 0;
    if (!as_root) {
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    }

    // The change of user and of PATH happens in a child, so the test process keeps its own.
    // Results come back as eight ints through the report descriptor and are checked in the parent.
    orvtest::ChildResult child = orvtest::run_in_child([&](int report) {
        // Groups and gid are given up before the uid, because after setuid the process would lack
        // the privilege to change them.
        if (as_root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            return 2;
        std::string b = root_ + "/b";
        int out[8];
        // Without the reachable directory the child could not prove anything.
        out[0] = exists_in_dir("both", b.data(), b.size());
        errno = 0;
        out[1] = exists_in_dir("both", locked.data(), locked.size());
        // Saved at once, since the next call may overwrite errno.
        out[2] = errno;
        setenv("PATH", locked.c_str(), 1);
        char result[kResultSize];
        errno = 0;
        out[3] = find_in_path("both", result);
        out[4] = errno;
        setenv("PATH", (locked + ":" + b).c_str(), 1);
        // The locked element comes first, so a hit in b proves that the search went on past it.
        // result is compared only if the call succeeded.
        out[5] = find_in_path("both", result) == 0 && (b + "/both") == result;
        const char *dirs[] = {locked.c_str(), nullptr};
        errno = 0;
        out[6] = find_in_dirs("both", dirs);
        out[7] = errno;
        return write(report, out, sizeof out) == sizeof out ? 0 : 3;
    });
    ASSERT_TRUE(child.exited()) << child.status;
    // Exit code 2 means the switch of user failed, which skips the test. A short write gives 3 and
    // fails the assertion below.
    if (child.exit_code() == 2)
        GTEST_SKIP() << "cannot switch to user nobody";
    ASSERT_EQ(child.exit_code(), 0);
    int in[8];
    ASSERT_EQ(child.report.size(), sizeof in);
    memcpy(in, child.report.data(), sizeof in);
    // If even the open directory b cannot be reached, the other failures would say nothing about
    // the locked one.
    if (in[0] != 0)
        GTEST_SKIP() << "the temporary directory is not reachable as nobody";
    EXPECT_EQ(in[1], -1);
    // The single test reports the real cause, EACCES, while both searches turn the same obstacle
    // into ENOENT.
    EXPECT_EQ(in[2], EACCES);
    EXPECT_EQ(in[3], -1);
    EXPECT_EQ(in[4], ENOENT);
    EXPECT_EQ(in[5], 1);
    EXPECT_EQ(in[6], -1);
    EXPECT_EQ(in[7], ENOENT);
}

}  // namespace
