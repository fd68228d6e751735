// The test filesystem (fuse_fixture.cpp) mounted for as long as a Mount lives.
#pragma once

#include "child.hpp"

#include <string>
#include <sys/types.h>

namespace hello::test {

class Mount {
  public:
    // Mounts it on a new folder in temp_dir(), or says why it cannot.
    Mount();
    // Unmounts it and removes the folder; the running test fails if either cannot be done.
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    Mount(Mount&&) = delete;
    Mount& operator=(Mount&&) = delete;

    // Why there is no mount; empty once mounted.
    [[nodiscard]] const std::string& unavailable() const { return unavailable_; }
    // The path of a file named name on the mount; the name sets how the file behaves.
    [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
    std::string unavailable_;
    pid_t server_ = -1;
};

} // namespace hello::test
