#include "mount.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hello::test {
namespace {

// Why this machine cannot mount the test filesystem before trying, or "" if it may.
std::string cannot_mount() {
    if (std::strlen(HELLO_FUSE_FIXTURE) == 0) {
        return std::string("no test filesystem in this build: ") + HELLO_FUSE_OFF;
    }
    const Fd device(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (device.get() < 0) {
        return std::string("/dev/fuse: ") + std::strerror(errno);
    }
    return "";
}

dev_t device_of(const std::string& path) {
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// Whether a filesystem is still mounted on dir, which lies in temp_dir().
bool still_mounted(const std::string& dir) {
    return device_of(dir) != device_of(temp_dir());
}

// Unmounts dir by force, as root may, or through fusermount3 otherwise. Returns why neither
// could, or "" once it is unmounted.
std::string unmount(const std::string& dir) {
    if (umount2(dir.c_str(), MNT_DETACH) == 0) {
        return "";
    }
    const std::string refused = std::strerror(errno);
    const Ended helper = run_child([&]() -> int {
        execlp("fusermount3", "fusermount3", "-u", "-z", dir.c_str(), nullptr);
        return 127;
    });
    if (helper.how == "exit 0" && !still_mounted(dir)) {
        return "";
    }
    std::string said = helper.err;
    while (!said.empty() && said.back() == '\n') {
        said.pop_back();
    }
    return "; could not unmount it (umount2: " + refused + "; fusermount3: " + helper.how +
           (said.empty() ? "" : ", " + said) + ")";
}

} // namespace

Mount::Mount() : unavailable_(cannot_mount()) {
    if (!unavailable_.empty()) {
        return;
    }
    dir_ = temp_dir() + "/hello-mount-XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) {
        unavailable_ = "mkdtemp: " + std::string(std::strerror(errno));
        dir_.clear();
        return;
    }
    const Fd err = anonymous_file();
    const pid_t parent = getpid();
    server_ = fork();
    if (server_ < 0) {
        unavailable_ = "fork: " + std::string(std::strerror(errno));
        return;
    }
    if (server_ == 0) {
        // Ends, and so unmounts, if the tests die first.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(1);
        }
        dup2(err.get(), STDERR_FILENO);
        execl(HELLO_FUSE_FIXTURE, "hello_fuse_fixture", dir_.c_str(), nullptr);
        _exit(127);
    }
    const dev_t unmounted = device_of(temp_dir());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (device_of(dir_) == unmounted) {
        int wait_status = 0;
        if (waitpid(server_, &wait_status, WNOHANG) == server_) {
            server_ = -1;
            unavailable_ = "the test filesystem could not be mounted: " + contents(err.get());
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            unavailable_ = "the test filesystem was not mounted within 10 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Mount::~Mount() {
    if (server_ > 0) {
        // The filesystem unmounts itself as it ends, but not always: fusermount3 gives up where
        // it finds no mount table, and leaves the mount behind.
        kill(server_, SIGTERM);
        (void)reap(server_);
    }
    if (dir_.empty()) {
        return;
    }
    if (still_mounted(dir_)) {
        const std::string failure = unmount(dir_);
        ADD_FAILURE() << "the test filesystem at " << dir_ << " was still mounted after it ended"
                      << (failure.empty() ? "; unmounted it now" : failure);
        if (!failure.empty()) {
            return;
        }
    }
    if (rmdir(dir_.c_str()) != 0) {
        ADD_FAILURE() << "could not remove " << dir_ << ": " << std::strerror(errno);
    }
}

} // namespace hello::test
