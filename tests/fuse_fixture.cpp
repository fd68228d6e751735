// A filesystem held in memory, for tests that need a destination which fails the way network
// and user-space filesystems do. Each file's name sets how it behaves, as comma-separated
// settings:
//   flush=ENOSPC|EIO|EDQUOT  every close of a descriptor to it fails with that error
//   chunk=N                  each write takes at most N bytes
//   blksize=N                stat reports a block size of N bytes
//   fail=N                   the first N writes fail with EIO
// A file whose name sets nothing is a plain file. Usage: hello_fuse_fixture MOUNTPOINT; it
// stays in the foreground until SIGTERM or SIGINT, then unmounts.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fuse.h>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace {

struct File {
    std::string data;
    int flush_error = 0;
    std::size_t chunk = 0; // 0: no limit
    blksize_t blksize = 4096;
    int writes_to_fail = 0;
};

// One thread serves every request (-s), so the files need no lock.
std::map<std::string, File> files;

int error_named(std::string_view name) {
    if (name == "ENOSPC") {
        return ENOSPC;
    }
    if (name == "EIO") {
        return EIO;
    }
    if (name == "EDQUOT") {
        return EDQUOT;
    }
    return 0;
}

File file_named(const std::string& name) {
    File file;
    std::istringstream settings(name);
    for (std::string setting; std::getline(settings, setting, ',');) {
        const auto equals = setting.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = setting.substr(0, equals);
        const std::string value = setting.substr(equals + 1);
        if (key == "flush") {
            file.flush_error = error_named(value);
        } else if (key == "chunk") {
            file.chunk = std::stoul(value);
        } else if (key == "blksize") {
            file.blksize = std::stol(value);
        } else if (key == "fail") {
            file.writes_to_fail = std::stoi(value);
        }
    }
    return file;
}

File* find(const char* path) {
    const auto found = files.find(path + 1); // past the leading slash
    return found == files.end() ? nullptr : &found->second;
}

int get_attributes(const char* path, struct stat* attributes, fuse_file_info* /*fi*/) {
    *attributes = {};
    if (std::strcmp(path, "/") == 0) {
        attributes->st_mode = S_IFDIR | 0755;
        attributes->st_nlink = 2;
        return 0;
    }
    const File* file = find(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    attributes->st_mode = S_IFREG | 0644;
    attributes->st_nlink = 1;
    attributes->st_size = static_cast<off_t>(file->data.size());
    attributes->st_blksize = file->blksize;
    return 0;
}

int read_directory(const char* /*path*/, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                   fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/) {
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const auto& [name, file] : files) {
        fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    }
    return 0;
}

// Every transfer goes to this process as the caller made it, never through the page cache,
// so the sizes written are the caller's and what is read back is what was stored.
int create_file(const char* path, mode_t /*mode*/, fuse_file_info* fi) {
    files.emplace(path + 1, file_named(path + 1));
    fi->direct_io = 1;
    return 0;
}

int open_file(const char* path, fuse_file_info* fi) {
    File* file = find(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    if ((fi->flags & O_TRUNC) != 0) {
        file->data.clear();
    }
    fi->direct_io = 1;
    return 0;
}

int truncate_file(const char* path, off_t size, fuse_file_info* /*fi*/) {
    File* file = find(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    file->data.resize(static_cast<std::size_t>(size));
    return 0;
}

int read_file(const char* path, char* buffer, std::size_t size, off_t offset,
              fuse_file_info* /*fi*/) {
    const File* file = find(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    const auto from = std::min(static_cast<std::size_t>(offset), file->data.size());
    const std::size_t count = std::min(size, file->data.size() - from);
    std::copy_n(file->data.data() + from, count, buffer);
    return static_cast<int>(count);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the library's signature
int write_file(const char* path, const char* buffer, std::size_t size, off_t offset,
               fuse_file_info* /*fi*/) {
    File* file = find(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    if (file->writes_to_fail > 0) {
        --file->writes_to_fail;
        return -EIO;
    }
    const std::size_t count = file->chunk > 0 ? std::min(size, file->chunk) : size;
    const auto at = static_cast<std::size_t>(offset);
    if (file->data.size() < at + count) {
        file->data.resize(at + count);
    }
    file->data.replace(at, count, buffer, count);
    return static_cast<int>(count);
}

// Sent at every close(2) of a descriptor, whichever of several is closed.
int flush_file(const char* path, fuse_file_info* /*fi*/) {
    const File* file = find(path);
    return file == nullptr ? -ENOENT : -file->flush_error;
}

int remove_file(const char* path) {
    return files.erase(path + 1) == 1 ? 0 : -ENOENT;
}

int set_times(const char* path, const timespec* /*times*/, fuse_file_info* /*fi*/) {
    return find(path) == nullptr ? -ENOENT : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        (void)std::fputs("usage: hello_fuse_fixture MOUNTPOINT\n", stderr);
        return 2;
    }
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.create = create_file;
    operations.open = open_file;
    operations.truncate = truncate_file;
    operations.read = read_file;
    operations.write = write_file;
    operations.flush = flush_file;
    operations.unlink = remove_file;
    operations.utimens = set_times;
    // Foreground, one thread.
    std::vector<char*> args{argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), argv[1]};
    return fuse_main(static_cast<int>(args.size()), args.data(), &operations, nullptr);
}
