#include "clients/core/files/trusted_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace trusted_path {
namespace {

bool ownedByRootOrUser(const struct stat &st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

std::string parentOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string resolved(const std::string &path) {
    std::unique_ptr<char, decltype(&free)> real(::realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

// One entry: owner root or user; write bits beyond the owner's only as allowed.
std::string entryProblem(const std::string &path, const struct stat &st, mode_t forbiddenWrite) {
    if (!ownedByRootOrUser(st))
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & forbiddenWrite)
        return path + ((st.st_mode & S_IWOTH) ? " is writable by every user" : " is writable by its group");
    return {};
}

} // namespace

std::string folderChainProblem(const std::string &dir) {
    const std::string real = resolved(dir);
    if (real.empty())
        return dir + " cannot be found (" + std::strerror(errno) + ")";
    for (std::string at = real;; at = parentOf(at)) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0)
            return at + " cannot be read (" + std::strerror(errno) + ")";
        const mode_t forbidden = (st.st_mode & S_ISVTX) ? 0 : (S_IWGRP | S_IWOTH);
        if (std::string problem = entryProblem(at, st, forbidden); !problem.empty())
            return problem;
        if (at == "/")
            return {};
    }
}

std::string programProblem(const std::string &program, const std::string &top, bool allowGroupWrite) {
    const mode_t forbidden = allowGroupWrite ? S_IWOTH : (S_IWGRP | S_IWOTH);
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0)
        return program + " cannot be read (" + std::strerror(errno) + ")";
    if (std::string problem = entryProblem(program, st, forbidden); !problem.empty())
        return problem;
    const std::string realTop = resolved(top);
    for (std::string at = parentOf(program);; at = parentOf(at)) {
        if (::lstat(at.c_str(), &st) != 0)
            return at + " cannot be read (" + std::strerror(errno) + ")";
        if (std::string problem = entryProblem(at, st, forbidden); !problem.empty())
            return problem;
        if (at == top || at == "/" || at == "." || (!realTop.empty() && resolved(at) == realTop))
            return {};
    }
}

std::string userFileProblem(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : path + " cannot be read (" + std::strerror(errno) + ")";
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    if (st.st_uid != ::geteuid())
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (std::string problem = entryProblem(path, st, S_IWGRP | S_IWOTH); !problem.empty())
        return problem;
    const std::string folder = parentOf(path);
    if (::lstat(folder.c_str(), &st) != 0)
        return folder + " cannot be read (" + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return folder + " is not a folder of this user's";
    return entryProblem(folder, st, S_IWGRP | S_IWOTH);
}

} // namespace trusted_path
