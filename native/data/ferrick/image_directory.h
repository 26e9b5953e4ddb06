#pragma once

// Saving image files to, and loading them from, an image directory, with
// the save locks that keep a save's temporary files from another save's
// clearing.

#include "decode_seam.h"

namespace {

// ---------------------------------------------------------------------------
// The image directory

/// Opens `path` for lookups of its entries; -1 when it cannot be.
int open_directory(const std::string &path) {
#ifdef O_PATH
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    int fd;
    do
        fd = open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

/// One image to be written: its name (text and file-system form), bytes,
/// and the mode of the file that it replaces (none: a new file's mode).
struct pending_file {
    nb::object name;
    std::string fs_name;
    std::string data;
    std::string temp_name;
    bool keep_mode = false;
    mode_t mode = 0;
};

/// Temporary names in the directory, unlikely to meet anything of a user's.
/// A save draws a random token and creates, before any image, its lock
/// file "<prefix><token><suffix>", whose lock it holds until every image is
/// in place; each image goes to "<prefix><token>-<index><suffix>" first.
constexpr char temp_prefix[] = ".~vantry-";
constexpr char temp_suffix[] = ".tmp";

/// Whether a directory entry is named as a temporary file of a save.
bool is_temp_name(const std::string &name) {
    size_t prefix = sizeof temp_prefix - 1, suffix = sizeof temp_suffix - 1;
    return name.size() > prefix + suffix && name.compare(0, prefix, temp_prefix) == 0 &&
           name.compare(name.size() - suffix, suffix, temp_suffix) == 0;
}

/// The name of the lock file of the save that a temporary name belongs to
/// (the lock file's own name for a lock file).
std::string lock_name_of(const std::string &temp_name) {
    size_t start = sizeof temp_prefix - 1, end = temp_name.size() - (sizeof temp_suffix - 1);
    size_t dash = temp_name.find('-', start);
    return std::string(temp_prefix) + temp_name.substr(start, std::min(dash, end) - start) +
           temp_suffix;
}

/// Whether `fd` is the file that `name` names in the directory now.
bool names_file(int dirfd, const std::string &name, int fd) {
    struct stat by_name, by_fd;
    return fstatat(dirfd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
           by_name.st_ino == by_fd.st_ino;
}

/// Takes the lock of an open file without waiting; true when taken. The
/// lock belongs to the open file, so the kernel keeps it for a live save
/// whatever its thread, process, PID namespace or (on a network file
/// system) machine, and drops it when the save's process dies.
/// `unsupported` tells a file system that keeps no such locks.
bool try_lock(int fd, bool &unsupported) {
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    unsupported = r != 0 && errno != EWOULDBLOCK;
    return r == 0;
}

int create_exclusive(int dirfd, const std::string &name) {
    int fd;
    do
        fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

/// The lock file of one save: created and locked before the save's first
/// temporary file, removed after its last one is renamed or removed.
struct save_lock {
    std::string token, name;
    int fd = -1;

    std::string temp_name(size_t index) const {
        return std::string(temp_prefix) + token + "-" + std::to_string(index) + temp_suffix;
    }

    /// Creates and locks a lock file of a fresh token; the errno on failure.
    /// Between the creation and the lock a clearing save may lock the new
    /// file first and remove it; the token is then given up for another.
    int acquire(int dirfd) {
        int err = EEXIST;
        for (int attempt = 0; attempt < 16; ++attempt) {
            token = random_token();
            name = std::string(temp_prefix) + token + temp_suffix;
            fd = create_exclusive(dirfd, name);
            if (fd < 0) {
                err = errno;
                if (err == EEXIST)
                    continue;
                break;
            }
            bool unsupported = false;
            // Where the file system keeps no locks the save goes on: clearing
            // saves there leave every temporary alone, none can be judged.
            if ((try_lock(fd, unsupported) || unsupported) && names_file(dirfd, name, fd))
                return 0;
            close(fd);  // a clearing save holds it and removes it
            fd = -1;
            err = EEXIST;
        }
        name.clear();
        return err;
    }

    /// Removes the lock file, then lets its lock go.
    void release(int dirfd) {
        if (fd < 0)
            return;
        unlinkat(dirfd, name.c_str(), 0);
        close(fd);
        fd = -1;
    }

private:
    /// Drawn from the kernel at each call: a generator's state would be
    /// copied into a forked child, which would then draw the parent's names.
    static std::string random_token() {
        unsigned long long random = 0;
        if (getrandom(&random, sizeof random, 0) != (ssize_t) sizeof random) {
            std::random_device device;
            random = ((unsigned long long) device() << 32) ^ device();
        }
        char buf[24];
        snprintf(buf, sizeof buf, "%016llx", random);
        return buf;
    }
};

/// Removes a temporary file that no save can finish any more: one whose
/// save's lock file is gone, or can be locked at once, so that no live
/// save holds it. The lock is held while the name is removed, so a save
/// that created its lock file but has not locked it yet finds the name
/// gone and starts anew. A temporary whose lock file cannot be opened or
/// locked here stays: it cannot be judged.
void remove_if_abandoned(int dirfd, const std::string &name) {
    std::string lock_name = lock_name_of(name);
    int fd;
    do
        fd = openat(dirfd, lock_name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // A save removes its lock file only after its last temporary file.
    if (fd < 0) {
        if (errno == ENOENT)
            unlinkat(dirfd, name.c_str(), 0);
        return;
    }
    descriptor lock(fd);
    struct stat st;
    bool unsupported = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !try_lock(fd, unsupported) ||
        !names_file(dirfd, lock_name, fd))
        return;
    unlinkat(dirfd, name.c_str(), 0);
}

/// Writes one file under its temporary name; the errno on failure.
int write_temp_file(int dirfd, const save_lock &lock, pending_file &file, size_t index) {
    file.temp_name = lock.temp_name(index);
    int fd = create_exclusive(dirfd, file.temp_name);
    if (fd < 0) {
        int err = errno;
        file.temp_name.clear();
        return err;
    }
    const char *p = file.data.data();
    size_t left = file.data.size();
    int err = 0;
    while (left) {
        ssize_t w = write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        p += w;
        left -= (size_t) w;
    }
    // A replaced image keeps its mode, as a file written in place would.
    if (!err && file.keep_mode && fchmod(fd, file.mode) != 0)
        err = errno;
    if (close(fd) != 0 && !err && errno != EINTR)
        err = errno;
    return err;
}

void remove_temp_files(int dirfd, std::vector<pending_file> &files) {
    for (auto &file : files)
        if (!file.temp_name.empty()) {
            unlinkat(dirfd, file.temp_name.c_str(), 0);
            file.temp_name.clear();
        }
}

/// Refuses file bytes that loading could not read back as an image: no
/// known image signature (a data URL's prefix decoded with the image, say),
/// a header that gives no size, or more pixels than the loader's guard
/// allows. Only the header is read.
void check_image_bytes(nb::handle name, const std::string &data) {
    image_guard g = guard_bytes(data.data(), data.size());
    if (g.verdict != image_guard::decodable)
        refuse_image(name, g);
}

/// Refuses a payload whose decode gave no image.
[[noreturn]] void refuse_undecodable(nb::handle name) {
    raise_error(S::get().validation_error,
                format("Image payload of %R holds an image file that the decoder cannot read: "
                       "it is damaged or cut short.",
                       name.ptr()));
}

/// Refuses file bytes that the decoder does not read back as an image of at
/// most the pixel limit, as loading would find them: a photo cut short by
/// the network, say, whose header is whole. Bytes that this library encoded
/// itself are decodable by construction and are not decoded again; the
/// others decode in parallel, each in a decoder process under the limits of
/// its size, and the first refusal in the items' order is raised.
void check_image_decodes(const std::vector<pending_file> &files) {
    auto &s = S::get();
    // A cap that the host put on the decoder itself can refuse what this
    // library encoded: only without one is such a file known to load.
    bool capped = getenv("OPENCV_IO_MAX_IMAGE_PIXELS") != nullptr;
    std::deque<decode_task> tasks;
    std::vector<size_t> index;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string &data = files[i].data;
        nb::object view = checked(PyMemoryView_FromMemory(const_cast<char *>(data.data()),
                                                          (Py_ssize_t) data.size(), PyBUF_READ));
        if (!capped && truthy(invoke(s.encoded_here_before, {view})))
            continue;
        // The files' bytes stay where they are until the save ends.
        tasks.emplace_back(data.data(), data.size(), nb::object(),
                           guard_bytes(data.data(), data.size()), false);
        index.push_back(i);
    }
    decode_all(tasks);
    for (size_t k = 0; k < tasks.size(); ++k) {
        const decode_task &t = tasks[k];
        nb::handle name = files[index[k]].name;
        log_decoder_text(name, t.job);
        if (std::string reason = refusal_reason(t); !reason.empty())
            refuse_decode(name, reason);
        if (t.job.result != decode_job::decoded)
            refuse_undecodable(name);
    }
}

/// Every payload and name of the items that hold an image, decoded and
/// checked before anything on disk changes.
std::vector<pending_file> files_to_write(nb::handle items) {
    auto &s = S::get();
    std::vector<pending_file> files;
    std::unordered_set<std::string> seen;  // by the bytes that name the file
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object payload = mapping_get(item, s.image);
        if (payload.is_none()) {
            // Nothing is written for it, but a name that could leave the
            // directory is refused all the same.
            nb::object name = mapping_get(item, s.name);
            if (!name.is_none())
                file_name_bytes(check_name(name));
            continue;
        }
        nb::object name = check_name(item_name(item));
        std::string fs_name = file_name_bytes(name);
        if (!seen.insert(fs_name).second)
            raise_error(s.vantry_error,
                        format("Image name %R appears more than once; each image of a "
                               "sequence needs a name of its own.",
                               name.ptr()));
        std::string data = payload_bytes(payload);
        check_image_bytes(name, data);
        files.push_back({name, std::move(fs_name), std::move(data), {}});
    }
    check_image_decodes(files);
    return files;
}

/// Refuses, before anything is written, a target that the final rename
/// could not replace (a directory of that name) or a name that the file
/// system does not take; notes the mode of each file that is replaced.
void check_targets(int dirfd, nb::handle directory_path, std::vector<pending_file> &files) {
    for (auto &file : files) {
        struct stat st;
        if (fstatat(dirfd, file.fs_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode))
                raise_os_error(EISDIR, joined_path(directory_path, file.name));
            if (S_ISREG(st.st_mode)) {
                file.keep_mode = true;
                file.mode = st.st_mode & 0777;
            }
        } else if (int err = errno; err == ENAMETOOLONG) {
            refuse_name(file.name, "it is longer than the file system allows for a file name.");
        } else if (err != ENOENT) {
            raise_os_error(err, joined_path(directory_path, file.name));
        }
    }
}

/// The names of the directory's entries, but its own; listed before a
/// clearing save replaces anything, so that a directory that cannot be
/// listed fails the save while every old image is still in place.
std::vector<std::string> list_directory(int dirfd, nb::handle directory_path) {
    int list_fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) {
        int err = errno;
        raise_os_error(err, directory_path);
    }
    DIR *dir = fdopendir(list_fd);
    if (!dir) {
        int err = errno;
        close(list_fd);
        raise_os_error(err, directory_path);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *entry = readdir(dir)) {
        const char *n = entry->d_name;
        if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0)
            names.emplace_back(n);
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    if (err)
        raise_os_error(err, directory_path);
    return names;
}

/// Removes each listed regular file directly in the directory (a link to
/// one included, the link itself) that this save did not just write; a
/// temporary file of a save only when no live save holds it. A file
/// that is gone already counts as removed: another save may have cleared
/// it first.
void clear_other_files(int dirfd, nb::handle directory_path, const std::vector<std::string> &names,
                       const std::unordered_set<std::string> &keep) {
    for (const auto &name : names) {
        if (keep.count(name))
            continue;
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (is_temp_name(name)) {
            remove_if_abandoned(dirfd, name);
            continue;
        }
        if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            int err = errno;
            nb::object text = checked(
                PyUnicode_DecodeFSDefaultAndSize(name.data(), (Py_ssize_t) name.size()));
            raise_os_error(err, joined_path(directory_path, text));
        }
    }
}

/// The file names of every item that names one, loaded or not: a clearing
/// save keeps them all, so an item whose image is not in memory keeps its
/// file. Worked out before anything on disk changes.
std::unordered_set<std::string> named_files(nb::handle items) {
    auto &s = S::get();
    std::unordered_set<std::string> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object name = mapping_get(item, s.name);
        if (!name.is_none())
            names.insert(file_name_bytes(check_name(name)));
    }
    return names;
}

void save_image_sequence_to_hdd(nb::str directory_path, nb::list items, nb::handle clear_files) {
    auto &s = S::get();
    bool clear = truthy(clear_files);
    if (is_blank(directory_path))
        raise_error(s.vantry_error,
                    nb::str("directory_path must not be empty when saving an image sequence to disk."));
    std::vector<pending_file> files = files_to_write(items);
    std::unordered_set<std::string> kept;
    if (clear)
        kept = named_files(items);

    nb::object dir_path = invoke(s.path_type, {directory_path});
    call_method(dir_path, s.mkdir, {Py_True, Py_True}, s.mkdir_kwnames);
    descriptor dir(open_directory(fs_bytes(directory_path)));
    if (!dir.is_open()) {
        int err = errno;
        raise_os_error(err, directory_path);
    }
    std::vector<std::string> listed;
    if (clear)
        listed = list_directory(dir.fd(), directory_path);
    check_targets(dir.fd(), directory_path, files);

    // Every file goes to a temporary name first; a failure removes them all
    // and leaves the directory as it was. The save's lock file marks its
    // temporaries as in flight from before the first is created until the
    // last is renamed, so that no clearing save removes them meanwhile.
    save_lock lock;
    size_t failed = files.size();
    int err = without_gil([&] {
        if (files.empty())
            return 0;
        if (int e = lock.acquire(dir.fd()))
            return e;
        for (size_t i = 0; i < files.size(); ++i)
            if (int e = write_temp_file(dir.fd(), lock, files[i], i)) {
                failed = i;
                return e;
            }
        return 0;
    });
    if (err) {
        remove_temp_files(dir.fd(), files);
        lock.release(dir.fd());
        if (failed == files.size())
            raise_os_error(err, directory_path);
        if (err == ENAMETOOLONG)
            refuse_name(files[failed].name,
                        "it is longer than the file system allows for a file name.");
        raise_os_error(err, joined_path(directory_path, files[failed].name));
    }
    for (auto &file : files) {
        if (renameat(dir.fd(), file.temp_name.c_str(), dir.fd(), file.fs_name.c_str()) != 0) {
            err = errno;
            remove_temp_files(dir.fd(), files);
            lock.release(dir.fd());
            raise_os_error(err, joined_path(directory_path, file.name));
        }
        file.temp_name.clear();
    }
    lock.release(dir.fd());
    if (clear) {
        for (const auto &file : files)
            kept.insert(file.fs_name);
        clear_other_files(dir.fd(), directory_path, listed, kept);
    }
}

nb::list load_image_sequence_from_hdd(nb::str directory_path, nb::list items) {
    auto &s = S::get();
    // Every name is read and checked before any file is; each item keeps
    // its own name object, the file is named by its exact text.
    std::vector<nb::object> names, exact;
    names.reserve((size_t) PyList_GET_SIZE(items.ptr()));
    for_each_in_list(items, [&](nb::handle item) {
        names.push_back(item_name(item));
        exact.push_back(check_name(names.back()));
    });
    // With a blank path, or no item, there is nothing to read, and neither
    // the path nor a name is turned into a file name.
    bool blank = names.empty() || is_blank(directory_path);
    std::vector<std::string> fs_names;
    if (!blank)
        for (const auto &name : exact)
            fs_names.push_back(file_name_bytes(name));

    // A directory that cannot be opened holds no file that could be read.
    descriptor dir(blank ? -1 : open_directory(fs_bytes(directory_path)));
    if (int err = errno; !blank && !dir.is_open() && out_of_descriptors(err))
        raise_os_error(err, directory_path);
    // Every file is read and guarded first, then they all decode at once.
    std::vector<nb::object> payloads;
    if (dir.is_open()) {
        std::vector<read_file> files;
        for (const auto &fs_name : fs_names)
            files.push_back(read_for_loading(dir.fd(), fs_name));
        payloads = load_payloads(files, exact);
    }
    nb::list loaded;
    for (size_t i = 0; i < names.size(); ++i) {
        nb::dict item;
        item[s.name] = names[i];
        if (!payloads.empty() && !payloads[i].is_none())
            item[s.image] = payloads[i];
        loaded.append(item);
    }
    return loaded;
}

}  // namespace
