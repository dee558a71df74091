// Linux tells who listens on a port in /proc: the listening sockets with their inodes in
// /proc/net/tcp and /proc/net/tcp6, and each process's descriptors as links named
// "socket:[INODE]" in /proc/PID/fd.

#include "platform/PortHolder.h"

#include "platform/testing/TestHooks.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace platform {

namespace {

std::mutex g_rootLock;
std::string g_root = "/proc";

std::string processTableRoot()
{
    const std::lock_guard lock(g_rootLock);
    return g_root;
}

constexpr int kListen = 0x0A; // TCP_LISTEN in the tables' "st" column

// One hexadecimal word of the table as the kernel printed it: the address's bytes as they lie
// in memory, so the word goes back into memory in this machine's byte order.
bool appendWordBytes(std::string_view hex, std::vector<unsigned char>& bytes)
{
    std::uint32_t word = 0;
    for (char c : hex) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        word = (word << 4) | static_cast<std::uint32_t>(digit);
    }
    std::array<unsigned char, 4> raw {};
    std::memcpy(raw.data(), &word, raw.size());
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return true;
}

// The addresses a server's listen on 127.0.0.1 clashes with, IPv4-mapped ones included.
bool clashesWithLoopback(const std::vector<unsigned char>& address)
{
    static const std::vector<std::vector<unsigned char>> kClashing = {
        { 127, 0, 0, 1 },
        { 0, 0, 0, 0 },
        { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
        { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
        { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1 },
        { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0 },
    };
    for (const auto& clashing : kClashing) {
        if (address == clashing)
            return true;
    }
    return false;
}

struct ListeningSocket {
    std::int64_t port = 0;
    std::uint64_t inode = 0;
    std::int64_t uid = -1;
};

// The listening sockets of one table, on the addresses that clash.
void readTable(const std::string& path, std::vector<ListeningSocket>& sockets)
{
    std::ifstream table(path);
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        std::int64_t uid = -1;
        int timeout = 0;
        std::uint64_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (std::strtol(state.c_str(), nullptr, 16) != kListen)
            continue;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos || (colon != 8 && colon != 32))
            continue;
        std::vector<unsigned char> address;
        bool ok = true;
        for (std::size_t at = 0; ok && at < colon; at += 8)
            ok = appendWordBytes(std::string_view(local).substr(at, 8), address);
        if (!ok || !clashesWithLoopback(address))
            continue;
        sockets.push_back({ std::strtoll(local.c_str() + colon + 1, nullptr, 16), inode, uid });
    }
}

std::vector<ListeningSocket> listeningSockets(const std::string& root)
{
    std::vector<ListeningSocket> sockets;
    readTable(root + "/net/tcp", sockets);
    readTable(root + "/net/tcp6", sockets);
    return sockets;
}

std::string firstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string linkTarget(const std::string& path)
{
    std::array<char, 4096> target {};
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size() - 1);
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : std::string();
}

// The process's name as ps shows it; its program file's name where it has none.
std::string programName(const std::string& processFolder)
{
    if (std::string comm = firstLine(processFolder + "/comm"); !comm.empty())
        return comm;
    const std::string exe = linkTarget(processFolder + "/exe");
    return exe.substr(exe.rfind('/') + 1);
}

bool isNumber(const char* name)
{
    if (*name == '\0')
        return false;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9')
            return false;
    }
    return true;
}

// The first process that holds one of the sockets, by their "socket:[INODE]" links.
PortHolder findHolder(const std::string& root, const std::set<std::uint64_t>& inodes)
{
    PortHolder holder;
    holder.kind = PortHolder::Kind::Unreadable;
    DIR* processes = ::opendir(root.c_str());
    if (!processes)
        return holder;
    while (const dirent* process = ::readdir(processes)) {
        if (!isNumber(process->d_name))
            continue;
        const std::string folder = root + "/" + process->d_name;
        // NB: another user's descriptors are closed to us (EACCES), unless we are root; such a
        // holder stays Unreadable.
        DIR* descriptors = ::opendir((folder + "/fd").c_str());
        if (!descriptors)
            continue;
        bool found = false;
        while (const dirent* descriptor = ::readdir(descriptors)) {
            const std::string target = linkTarget(folder + "/fd/" + descriptor->d_name);
            if (target.rfind("socket:[", 0) != 0 || target.back() != ']')
                continue;
            const std::uint64_t inode = std::strtoull(target.c_str() + 8, nullptr, 10);
            if (inodes.count(inode) != 0) {
                found = true;
                break;
            }
        }
        ::closedir(descriptors);
        if (found) {
            holder.kind = PortHolder::Kind::Process;
            holder.processIdentifier = std::strtoll(process->d_name, nullptr, 10);
            holder.programName = programName(folder);
            break;
        }
    }
    ::closedir(processes);
    return holder;
}

} // namespace

PortHolder PortHolder::find(std::int64_t port)
{
    const std::string root = processTableRoot();
    std::set<std::uint64_t> inodes;
    std::int64_t uid = -1;
    for (const ListeningSocket& socket : listeningSockets(root)) {
        if (socket.port != port)
            continue;
        inodes.insert(socket.inode);
        uid = socket.uid;
    }
    if (inodes.empty())
        return {};
    PortHolder holder = findHolder(root, inodes);
    holder.userIdentifier = uid;
    return holder;
}

std::int64_t PortHolder::nextFreePort(std::int64_t port)
{
    std::set<std::int64_t> taken;
    for (const ListeningSocket& socket : listeningSockets(processTableRoot()))
        taken.insert(socket.port);
    for (std::int64_t next = port + 1; next <= 65535; ++next) {
        if (next >= 1 && taken.count(next) == 0)
            return next;
    }
    return 0;
}

void testhooks::setProcessTableRoot(std::string path)
{
    const std::lock_guard lock(g_rootLock);
    g_root = path.empty() ? std::string("/proc") : std::move(path);
}

} // namespace platform
