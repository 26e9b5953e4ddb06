// What of the machine this process may use: its CPUs (its affinity and its
// control group's CPU quota) and its memory (the machine's, or less where
// its control group sets a limit). A process in a container, or pinned to
// a few CPUs, is given its share, not the machine's.
//
// Pure C++ (reads /proc and /sys): safe without the interpreter lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace vantry {

namespace share_detail {

/// The first line of a small file; empty when it cannot be read.
inline std::string first_line(const std::string &path) {
    std::string line;
    if (FILE *f = fopen(path.c_str(), "re")) {
        char buf[256];
        if (fgets(buf, sizeof buf, f))
            line = buf;
        fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

/// The directories under /sys/fs/cgroup of this process's control group
/// and of each group above it, innermost first: the limits of every group
/// up to the root apply. `controller` is empty for the unified (v2)
/// hierarchy, else a v1 controller's name ("cpu", "memory").
inline std::vector<std::string> group_directories(const std::string &controller) {
    std::vector<std::string> dirs;
    FILE *f = fopen("/proc/self/cgroup", "re");
    if (!f)
        return dirs;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
        // "id:controllers:path"; v2's line is "0::path".
        std::string line(buf);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        std::string mount;
        if (controller.empty()) {
            if (!controllers.empty())
                continue;
            // Alone, or beside v1's controllers (a hybrid layout).
            mount = access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0 ? "/sys/fs/cgroup"
                                                                            : "/sys/fs/cgroup/unified";
        } else {
            bool named = false;
            for (size_t start = 0; start <= controllers.size();) {
                size_t end = controllers.find(',', start);
                if (end == std::string::npos)
                    end = controllers.size();
                named = named || controllers.compare(start, end - start, controller) == 0;
                start = end + 1;
            }
            if (!named)
                continue;
            mount = "/sys/fs/cgroup/" + controllers;
            if (access(mount.c_str(), F_OK) != 0)
                mount = "/sys/fs/cgroup/" + controller;
        }
        for (;;) {
            dirs.push_back(mount + (path == "/" ? "" : path));
            if (path.empty() || path == "/")
                break;
            size_t slash = path.rfind('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
        break;
    }
    fclose(f);
    return dirs;
}

/// The tightest CPU quota of the control groups, in CPUs (rounded up); 0
/// when none is set.
inline long cpu_quota() {
    long best = 0;
    auto take = [&](double quota, double period) {
        if (quota > 0 && period > 0) {
            long cpus = (long) ((quota + period - 1) / period);
            cpus = std::max(1L, cpus);
            best = best ? std::min(best, cpus) : cpus;
        }
    };
    for (const auto &dir : group_directories("")) {
        double quota = 0, period = 0;
        std::string line = first_line(dir + "/cpu.max");  // "max 100000" or "50000 100000"
        if (sscanf(line.c_str(), "%lf %lf", &quota, &period) == 2)
            take(quota, period);
    }
    for (const auto &dir : group_directories("cpu")) {
        double quota = atof(first_line(dir + "/cpu.cfs_quota_us").c_str());
        double period = atof(first_line(dir + "/cpu.cfs_period_us").c_str());
        take(quota, period);
    }
    return best;
}

/// The tightest memory limit of the control groups, in bytes; 0 when none.
inline uint64_t memory_limit() {
    uint64_t best = 0;
    auto take = [&](const std::string &text) {
        if (text.empty() || text == "max")
            return;
        unsigned long long bytes = strtoull(text.c_str(), nullptr, 10);
        // v1 writes "no limit" as a huge number near 2^63.
        if (bytes > 0 && bytes < (1ull << 62))
            best = best ? std::min<uint64_t>(best, bytes) : bytes;
    };
    for (const auto &dir : group_directories(""))
        take(first_line(dir + "/memory.max"));
    for (const auto &dir : group_directories("memory"))
        take(first_line(dir + "/memory.limit_in_bytes"));
    return best;
}

}  // namespace share_detail

/// The CPUs this process may run on: its affinity, within its control
/// group's CPU quota (rounded up); at least 1.
inline size_t usable_cpus() {
    long cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
    if (cpus <= 0)
        cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (long quota = share_detail::cpu_quota(); quota > 0)
        cpus = std::min(cpus, quota);
    return cpus > 0 ? (size_t) cpus : 1;
}

/// The memory this process may use: the machine's, or its control group's
/// limit where that is lower.
inline uint64_t usable_memory() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && page > 0 ? (uint64_t) pages * (uint64_t) page : 0;
    if (uint64_t limit = share_detail::memory_limit(); limit && (!memory || limit < memory))
        memory = limit;
    return memory;
}

}  // namespace vantry
