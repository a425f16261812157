#include "bux/user_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

namespace {

constexpr const char* kTemporaryMark = ".quor-tmp.";
// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;
// Room kept for the mark, the pid and the random part within a file name of 255 bytes.
constexpr size_t kMaxBaseInName = 200;

// Temporary files this process is writing now: a temporary with our own pid that is not listed
// here was left by an earlier process that had the same pid.
std::mutex gActiveLock;
std::set<std::string>& ActiveTemporaries() {
    static std::set<std::string>* active = new std::set<std::string>();
    return *active;
}

void Activate(const std::string& path) {
    std::lock_guard<std::mutex> guard(gActiveLock);
    ActiveTemporaries().insert(path);
}

void Deactivate(const std::string& path) {
    std::lock_guard<std::mutex> guard(gActiveLock);
    ActiveTemporaries().erase(path);
}

bool IsActive(const std::string& path) {
    std::lock_guard<std::mutex> guard(gActiveLock);
    return ActiveTemporaries().count(path) != 0;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name prefix every temporary of a target shares: ".<name>.quor-tmp.".
std::string TemporaryPrefix(const std::string& target) {
    return "." + NameOf(target).substr(0, kMaxBaseInName) + kTemporaryMark;
}

// Follows symbolic links from the path to the file that would be written. The answer says
// whether that file exists (its status in *status); false with the cause in *error when the
// target cannot be written: a folder, another kind of file, a link loop, a missing folder.
bool ResolveTarget(const char* path, std::string* target, struct stat* status, bool* exists, int* error) {
    if (!path || !*path) {
        *error = ENOENT;
        return false;
    }
    std::string current = path;
    for (int links = 0;; links++) {
        if (lstat(current.c_str(), status) != 0) {
            if (errno != ENOENT) {
                *error = errno;
                return false;
            }
            *exists = false;
            break;
        }
        if (S_ISLNK(status->st_mode)) {
            if (links >= kMaxLinks) {
                *error = ELOOP;
                return false;
            }
            char link[4096];
            ssize_t length = readlink(current.c_str(), link, sizeof(link) - 1);
            if (length < 0) {
                *error = errno;
                return false;
            }
            link[length] = '\0';
            current = link[0] == '/' ? std::string(link) : FolderOf(current) + "/" + link;
            continue;
        }
        if (S_ISDIR(status->st_mode)) {
            *error = EISDIR;
            return false;
        }
        if (!S_ISREG(status->st_mode)) {
            *error = kBUXFileNotRegular;
            return false;
        }
        *exists = true;
        break;
    }
    // The folder must be there to hold the temporary file.
    struct stat folder;
    if (stat(FolderOf(current).c_str(), &folder) != 0) {
        *error = errno == ENOENT ? kBUXFileNoFolder : errno;
        return false;
    }
    if (!S_ISDIR(folder.st_mode)) {
        *error = ENOTDIR;
        return false;
    }
    *target = current;
    return true;
}

// Removes temporaries of the target left by processes that no longer run, or by an earlier
// process with our pid.
void RemoveStaleTemporaries(const std::string& target) {
    const std::string folder = FolderOf(target);
    const std::string prefix = TemporaryPrefix(target);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const pid_t self = getpid();
    while (struct dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const char* rest = entry->d_name + prefix.size();
        char* end = nullptr;
        errno = 0;
        long long pid = strtoll(rest, &end, 10);
        if (errno || end == rest || *end != '.' || pid <= 0) continue;
        std::string path = folder + "/" + entry->d_name;
        bool stale = pid == self ? !IsActive(path)
                                 : (pid > INT32_MAX || (kill(pid_t(pid), 0) != 0 && errno == ESRCH));
        struct stat status;
        if (stale && lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) unlink(path.c_str());
    }
    closedir(dir);
}

// A random-looking suffix: the temporary's name must not be guessed ahead of its creation.
std::string RandomSuffix() {
    static std::atomic<uint64_t> counter{0};
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 30) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^
                 (uint64_t(reinterpret_cast<uintptr_t>(&now)) << 7);
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 8; i++) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 29;
        suffix += kDigits[x % 36];
    }
    return suffix;
}

}  // namespace

const char* BUXFFileErrorText(int error) {
    switch (error) {
        case kBUXFileNotRegular:
            return "not a regular file";
        case kBUXFileNoFolder:
            return "no such folder";
        case 0:
            return "unknown error";
        default:
            return strerror(error);
    }
}

int BUXFOpenRegularFile(const char* path, int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    if (!path || !*path) {
        *error = ENOENT;
        return -1;
    }
    // A path that already names something else is refused without opening it (opening a device
    // may have effects of its own); the check on the opened descriptor below is the one that
    // holds, should the path change in between.
    struct stat named;
    if (stat(path, &named) == 0 && !S_ISREG(named.st_mode)) {
        *error = S_ISDIR(named.st_mode) ? EISDIR : kBUXFileNotRegular;
        return -1;
    }
    // O_NONBLOCK: opening a FIFO with no writer returns at once instead of waiting for one.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        *error = errno;
    } else if (S_ISDIR(status.st_mode)) {
        *error = EISDIR;
    } else if (!S_ISREG(status.st_mode)) {
        *error = kBUXFileNotRegular;
    } else {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        *error = 0;
        return fd;
    }
    close(fd);
    return -1;
}

FILE* BUXFOpenRegularStream(const char* path, int* error) {
    int fd = BUXFOpenRegularFile(path, error);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        if (error) *error = errno;
        close(fd);
    }
    return file;
}

bool BUXFCanReplaceFile(const char* path, int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    std::string target;
    struct stat status;
    bool exists = false;
    return ResolveTarget(path, &target, &status, &exists, error);
}

BUXTFileReplacement::~BUXTFileReplacement() { abandon(); }

bool BUXTFileReplacement::fail(int error) {
    iError = error ? error : EIO;
    abandon();
    return false;
}

bool BUXTFileReplacement::begin(const char* path) {
    if (iFile || iSealed) return fail(EBUSY);
    iError = 0;
    if (!ResolveTarget(path, &iTarget, &iExisting, &iExists, &iError)) return false;
    RemoveStaleTemporaries(iTarget);
    const std::string base = FolderOf(iTarget) + "/" + TemporaryPrefix(iTarget) + std::to_string(getpid()) + ".";
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        iTemporary = base + RandomSuffix();
        // Mode 0666 less the umask, as for a file the program creates; a replaced file's own mode
        // is given at commit.
        fd = open(iTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            int cause = errno == ENOENT ? kBUXFileNoFolder : errno;
            iTemporary.clear();
            return fail(cause);
        }
    }
    if (fd < 0) {
        iTemporary.clear();
        return fail(EEXIST);
    }
    Activate(iTemporary);
    iFile = fdopen(fd, "wb");
    if (!iFile) {
        int cause = errno;
        close(fd);
        return fail(cause);
    }
    return true;
}

bool BUXTFileReplacement::seal() {
    if (iSealed) return true;
    if (!iFile) return fail(iError ? iError : EBADF);
    if (fflush(iFile) != 0 || ferror(iFile)) return fail(errno ? errno : EIO);
    const int fd = fileno(iFile);
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return fail(errno);
    if (iExists) {
        // The owner only when running as root (nobody else may give a file away); the group when
        // allowed. Ownership first: changing it may clear set-id bits that the mode then restores.
        uid_t owner = geteuid() == 0 ? iExisting.st_uid : uid_t(-1);
        if (fchown(fd, owner, iExisting.st_gid) != 0 && owner != uid_t(-1)) return fail(errno);
        if (fchmod(fd, iExisting.st_mode & 07777) != 0) return fail(errno);
    }
    FILE* file = iFile;
    iFile = nullptr;
    if (fclose(file) != 0) return fail(errno);
    iSealed = true;
    return true;
}

bool BUXTFileReplacement::commit() {
    if (!seal()) return false;
    // The target may have changed kind since it was checked: check again just before the rename.
    struct stat now;
    if (lstat(iTarget.c_str(), &now) == 0 && !S_ISREG(now.st_mode))
        return fail(S_ISDIR(now.st_mode) ? EISDIR : kBUXFileNotRegular);
    if (rename(iTemporary.c_str(), iTarget.c_str()) != 0) return fail(errno);
    Deactivate(iTemporary);
    iTemporary.clear();
    iSealed = false;
    return true;
}

void BUXTFileReplacement::abandon() {
    iSealed = false;
    if (iFile) {
        fclose(iFile);
        iFile = nullptr;
    }
    if (!iTemporary.empty()) {
        unlink(iTemporary.c_str());
        Deactivate(iTemporary);
        iTemporary.clear();
    }
}
