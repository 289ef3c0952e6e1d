// saveWeights never leaves a half-written file: the new bytes go to a temporary file beside the
// target that replaces it only when complete, and any failure keeps the previous file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "test_support.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

using test_support::messageOf;

NeuralNetwork networkOf(std::int32_t in, std::int32_t out) {
    return NeuralNetwork({std::make_shared<Linear>(in, out)});
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReliabilitySave : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaly-save-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Names in the directory: a save that ends, either way, leaves no temporary file behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static mode_t modeOf(const std::string& file) {
        struct stat status;
        EXPECT_EQ(::stat(file.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    fs::path dir;
};

// Writes past `bytes` fail with EFBIG, as on a full disk (the signal is ignored, as Python does).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t previous_handler_;
};

// Runs `body` in a child process that file permissions bind, and returns what it returned. As
// root the child first becomes the user nobody (root may write anywhere), owning `dir`.
std::string runUnprivileged(const fs::path& dir, const std::function<std::string()>& body) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        const passwd* nobody = getpwnam("nobody");
        uid = nobody ? nobody->pw_uid : 65534;
        gid = nobody ? nobody->pw_gid : 65534;
        if (::chown(dir.c_str(), uid, gid) != 0) return "chown failed";
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    std::fflush(nullptr);  // or the child may write the parent's buffered output once more
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string result;
        if (geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                               ::setresuid(uid, uid, uid) != 0 || geteuid() == 0)) {
            result = "could not drop privileges";
        } else {
            try {
                result = body();
            } catch (const std::exception& e) {
                result = std::string("threw: ") + e.what();
            }
        }
        const bool written =
            ::write(pipe_fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
        ::_exit(written ? 0 : 1);  // no destructors or exit handlers: they belong to the parent
    }
    ::close(pipe_fds[1]);
    std::string result;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "no child";
    // A memory checker's report in the child shows as its exit status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child ended with status " + std::to_string(status) + " after: " + result;
    return result;
}

TEST_F(ReliabilitySave, FailedWriteKeepsThePreviousFileAndNoTemporary) {
    networkOf(2, 3).saveWeights(path("w.bin"));
    const std::string previous = readAll(path("w.bin"));
    const NeuralNetwork large = networkOf(40, 40);  // 13 KB, far past the limit
    {
        FileSizeLimit limit(4096);
        EXPECT_EQ(messageOf([&] { large.saveWeights(path("w.bin")); }), "Failed to write file");
        EXPECT_EQ(messageOf([&] { large.saveWeights(path("new.bin")); }), "Failed to write file");
    }
    EXPECT_EQ(readAll(path("w.bin")), previous);
    EXPECT_EQ(entries(), std::vector<std::string>{"w.bin"});

    large.saveWeights(path("w.bin"));  // the same save succeeds once there is room
    EXPECT_EQ(readAll(path("w.bin")).size(), 4u + 8 + 8 * 1600 + 8 + 8 * 40);
    EXPECT_EQ(entries(), std::vector<std::string>{"w.bin"});
}

TEST_F(ReliabilitySave, ReaderOfThePreviousFileKeepsReadingItsBytes) {
    networkOf(1, 1).saveWeights(path("w.bin"));
    const std::string previous = readAll(path("w.bin"));
    std::ifstream open_before(path("w.bin"), std::ios::binary);
    networkOf(3, 3).saveWeights(path("w.bin"));
    const std::string seen(std::istreambuf_iterator<char>(open_before), {});
    EXPECT_EQ(seen, previous);
    EXPECT_EQ(readAll(path("w.bin")).size(), 4u + 8 + 72 + 8 + 24);
}

TEST_F(ReliabilitySave, NewFilesFollowTheUmaskAndReplacedFilesKeepTheirMode) {
    const mode_t saved = umask(027);
    networkOf(1, 1).saveWeights(path("new.bin"));
    umask(077);
    networkOf(1, 1).saveWeights(path("other.bin"));
    umask(saved);
    EXPECT_EQ(modeOf(path("new.bin")), 0640u);
    EXPECT_EQ(modeOf(path("other.bin")), 0600u);

    ASSERT_EQ(chmod(path("new.bin").c_str(), 0604), 0);
    networkOf(2, 2).saveWeights(path("new.bin"));
    EXPECT_EQ(modeOf(path("new.bin")), 0604u);
}

TEST_F(ReliabilitySave, SymbolicLinksAreFollowedAndStayLinks) {
    networkOf(1, 1).saveWeights(path("real.bin"));
    fs::create_symlink("real.bin", dir / "link.bin");
    fs::create_symlink(dir / "link.bin", dir / "link-to-link.bin");
    fs::create_symlink("created.bin", dir / "dangling.bin");

    networkOf(2, 2).saveWeights(path("link-to-link.bin"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    EXPECT_TRUE(fs::is_symlink(dir / "link-to-link.bin"));
    EXPECT_EQ(readAll(path("real.bin")).size(), 4u + 8 + 32 + 8 + 16);

    networkOf(1, 1).saveWeights(path("dangling.bin"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.bin"));
    EXPECT_EQ(readAll(path("created.bin")).size(), 4u + 8 + 8 + 8 + 8);

    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    EXPECT_EQ(messageOf([&] { networkOf(1, 1).saveWeights(path("loop-a")); }),
              "Failed to open file");
    EXPECT_EQ(entries(), (std::vector<std::string>{"created.bin", "dangling.bin",
                                                   "link-to-link.bin", "link.bin", "loop-a",
                                                   "loop-b", "real.bin"}));
}

TEST_F(ReliabilitySave, TargetsThatCannotTakeAFileFailToOpen) {
    networkOf(1, 1).saveWeights(path("w.bin"));
    fs::create_directory(dir / "sub");
    const std::string targets[] = {dir.string(), path("sub"), path("sub/"), path("sub/."),
                                   path("w.bin/x"), path("missing/w.bin"), path("none/"), ""};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(messageOf([&] { networkOf(1, 1).saveWeights(target); }), "Failed to open file");
    }
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
    EXPECT_EQ(entries(), (std::vector<std::string>{"sub", "w.bin"}));
}

// A read-only file, and a new or an existing file in a directory without write permission: each
// refused before anything is written, as an unprivileged user.
TEST_F(ReliabilitySave, TargetsWithoutWritePermissionAreRefused) {
    const std::string locked = path("locked");
    const std::string outcome = runUnprivileged(dir, [&] {
        const std::vector<std::string> existing{path("w.bin"), locked + "/w.bin"};
        fs::create_directory(locked);
        for (const std::string& file : existing) networkOf(1, 1).saveWeights(file);
        const std::vector<std::string> before{readAll(existing[0]), readAll(existing[1])};
        if (::chmod(existing[0].c_str(), 0444) != 0 || ::chmod(locked.c_str(), 0555) != 0)
            return std::string("chmod failed");
        std::string messages;
        for (const std::string& target : {existing[0], existing[1], locked + "/new.bin"})
            messages += messageOf([&] { networkOf(2, 2).saveWeights(target); }) + "; ";
        const std::vector<std::string> after{readAll(existing[0]), readAll(existing[1])};
        return messages + (after == before ? "kept" : "changed");
    });
    std::error_code ignored;
    fs::permissions(locked, fs::perms::owner_all, ignored);  // so that TearDown can remove it
    EXPECT_EQ(outcome, "Failed to open file; Failed to open file; Failed to open file; kept");
    EXPECT_EQ(entries(), (std::vector<std::string>{"locked", "w.bin"}));
    EXPECT_TRUE(fs::exists(locked + "/w.bin"));
    EXPECT_EQ(std::distance(fs::directory_iterator(locked, ignored), fs::directory_iterator()), 1);
}

TEST_F(ReliabilitySave, LongestFileNameStillSaves) {
    const std::string name(255, 'n');
    networkOf(1, 1).saveWeights(path(name));
    EXPECT_EQ(entries(), std::vector<std::string>{name});
}

// A device has no contents to keep; renaming over it would replace the device node itself.
TEST_F(ReliabilitySave, DevicesAreWrittenInPlace) {
    if (!fs::exists("/dev/null")) GTEST_SKIP() << "no /dev/null";
    networkOf(2, 2).saveWeights("/dev/null");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A file without a name, reached through /proc (directly or by a link to it), cannot be renamed
// over: it takes the bytes in place, truncated first.
TEST_F(ReliabilitySave, FilesWithoutANameAreWrittenInPlace) {
    for (const bool throughALink : {false, true}) {
        const std::string file = path("deleted.bin");
        { std::ofstream(file, std::ios::binary) << std::string(1000, 'x'); }
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::unlink(file.c_str());
        std::string target = "/proc/self/fd/" + std::to_string(fd);
        if (throughALink) {
            ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
            target = path("link");
        }
        networkOf(1, 1).saveWeights(target);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        ::close(fd);
        EXPECT_EQ(size, 4 + 8 + 8 + 8 + 8) << throughALink;  // a 1 x 1 layer's shapes and values
        EXPECT_EQ(entries(), throughALink ? std::vector<std::string>{"link"}
                                          : std::vector<std::string>{});
        ::unlink(path("link").c_str());
    }
}

}  // namespace
}  // namespace tessaly
