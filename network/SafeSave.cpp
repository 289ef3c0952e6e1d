// A save never leaves a half-written file behind: the bytes go to a fresh file in the target's
// directory, which replaces the target by rename() only once every byte is on disk. A failed
// save removes that file and leaves whatever the target held before. The one exception is a
// file mounted over its own name, which cannot be renamed over (see overwriteMountedFile).
#include "network/SafeSave.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessaly {

namespace {

[[noreturn]] void failToOpen() { throw std::runtime_error("Failed to open file"); }
[[noreturn]] void failToWrite() { throw std::runtime_error("Failed to write file"); }

// Every byte, resuming after signals and short writes.
bool writeFully(int fd, const std::string& bytes) {
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// "dir/name" -> "dir/", "name" -> "".
std::string directoryPrefix(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup

// Where the symbolic link `path` points, or nothing when `path` is not a link.
std::optional<std::string> linkTarget(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::nullopt;
    std::vector<char> link(PATH_MAX + 1);
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) failToOpen();
    const std::string to(link.data(), static_cast<std::size_t>(length));
    return to.front() == '/' ? to : directoryPrefix(path) + to;
}

// The file a save through `path` replaces: symbolic links in the last component are followed,
// as opening the path did, so a link stays in place and the file it names gets the new bytes.
// Links in the directory part need no care: rename() resolves them itself.
std::string finalTarget(std::string path) {
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        auto next = linkTarget(path);
        if (!next) return path;
        path = std::move(*next);
    }
    failToOpen();
}

// Whether `path` reaches its file through a link in /proc, the only way to reach a file without
// a name. A path ending in a directory entry never does: the file it names may show no links
// for a moment while another process renames a file over it (the count drops before the name
// moves), and writing in place then would truncate the file that save is replacing.
bool reachedThroughProc(std::string path) {
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        auto next = linkTarget(path);
        if (!next) return false;
        const std::string directory = directoryPrefix(path);
        struct statfs where;
        if (::statfs(directory.empty() ? "." : directory.c_str(), &where) == 0 &&
            where.f_type == PROC_SUPER_MAGIC)
            return true;
        path = std::move(*next);
    }
    return false;
}

// A file this save created and still owns: unless committed, it is closed and removed when the
// save ends, whichever way.
class TemporaryFile {
public:
    // Created next to `target` (same directory, so rename() never crosses file systems) with
    // O_EXCL, so an existing file or link of that name is never reused or followed. The mode
    // 0666 lets the umask decide, as for any newly created file.
    explicit TemporaryFile(const std::string& target) {
        // Short enough that the name stays valid whatever the length of the target's name.
        const std::string stem =
            directoryPrefix(target) + "." + baseName(target).substr(0, 64) + ".tmp-";
        std::random_device device;
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            const std::uint64_t tag = (std::uint64_t{device()} << 32) ^ device();
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
            path_ = stem + hex;
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) failToOpen();
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Closes the descriptor; a close error is a write error (NFS reports some only here).
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) failToWrite();
    }
    void commit() { committed_ = true; }

private:
    int fd_ = -1;
    std::string path_;
    bool committed_ = false;
};

// Makes the rename itself survive a crash; not every file system can sync a directory, and the
// new file is complete either way, so a failure here is not an error.
void syncDirectoryOf(const std::string& target) {
    const std::string prefix = directoryPrefix(target);
    const char* directory = prefix.empty() ? "." : prefix.c_str();
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A file mounted over its name (a single-file bind mount, as containers use) cannot be renamed
// over. Once the new bytes are safely on disk beside it, they are written through in place:
// over the old ones from the start, and only then is the file cut to its new length.
void overwriteMountedFile(const std::string& target, const std::string& bytes) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) failToOpen();
    const bool written = writeFully(fd, bytes) &&
                         ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 &&
                         ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written) failToWrite();
}

void replaceAtomically(const std::string& target, const std::string& bytes) {
    const std::string name = baseName(target);
    if (name.empty() || name == "." || name == "..") failToOpen();

    // A file that exists is replaced only where it could have been truncated, and the new one
    // keeps its permission bits (not set-id bits: the new file is a new file).
    struct stat existing;
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && ::access(target.c_str(), W_OK) != 0) failToOpen();

    TemporaryFile temp(target);
    if (!writeFully(temp.fd(), bytes)) failToWrite();
    if (exists && ::fchmod(temp.fd(), existing.st_mode & 0777) != 0) failToWrite();
    if (::fsync(temp.fd()) != 0) failToWrite();
    temp.close();
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        if (errno == EISDIR) failToOpen();
        if (errno != EBUSY) failToWrite();
        overwriteMountedFile(target, bytes);  // the temporary file goes with `temp`
        return;
    }
    temp.commit();
    syncDirectoryOf(target);
}

// Devices and pipes have no previous contents to keep, and renaming over one would replace the
// device itself (/dev/null, /dev/stdout to a pipe); a file without a name of its own (deleted,
// or a memfd reached through /proc/self/fd) cannot be renamed over. Each is written through in
// place, reopened through the descriptor that was examined, so that it is that very object.
void writeInPlace(int examined, bool truncate, const std::string& bytes) {
    const std::string same = "/proc/self/fd/" + std::to_string(examined);
    const int fd = ::open(same.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    if (fd < 0) failToOpen();
    const bool written = writeFully(fd, bytes);
    if (::close(fd) != 0 || !written) failToWrite();
}

// Closes a descriptor when the save ends, whichever way.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void saveFileSafely(const std::string& path, const std::string& bytes) {
    // The C library stops a file name at the first NUL; such a path would name another file.
    if (path.empty() || path.find('\0') != std::string::npos) failToOpen();
    // The object the path names now, held while it is examined: what is decided below is about
    // this object, so another process renaming a file over the path in the meantime cannot make
    // a regular file pass for one to write through in place.
    const Descriptor examined(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (examined.get() < 0) {
        if (errno != ENOENT) failToOpen();
        replaceAtomically(finalTarget(path), bytes);  // a new file, perhaps through a dangling link
        return;
    }
    struct stat status;
    if (::fstat(examined.get(), &status) != 0 || S_ISDIR(status.st_mode)) failToOpen();
    const bool regular = S_ISREG(status.st_mode);
    if (regular && !(status.st_nlink == 0 && reachedThroughProc(path))) {
        replaceAtomically(finalTarget(path), bytes);
        return;
    }
    writeInPlace(examined.get(), regular, bytes);
}

}  // namespace tessaly
