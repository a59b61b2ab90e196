/* SPDX-License-Identifier: MIT */
/* The per-process registries of pid files, temporary files and
 * commit-on-close files: lists of entries that record the process owning
 * a path, newest first. An entry type has the fields next and owner (-1:
 * free) and names its path through path_registry_path; the entries that
 * path_registry_find_free makes also have capacity and path, the path
 * stored in the same allocation right after the entry, and are never
 * freed. Paths are kept as absolute paths (path_registry_locate), so
 * that the clean-ups find the files a relative path named after the
 * process has changed its working directory. Every operation here runs
 * with all signals blocked by its caller, so that the exit clean-ups,
 * which may run from a signal handler, never meet a list half-updated. */
#ifndef ORVANE_FILES_PATH_REGISTRY_INTERNAL_H
#define ORVANE_FILES_PATH_REGISTRY_INTERNAL_H

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "process/environment.h"

/* The working directory with a "/" after it, as the start of an absolute
 * path, in room; its length in *length. Returns 0, or getcwd's errno when
 * the directory cannot be named (ENOENT outside the process's root too).
 * Not async-signal-safe: the main flow resolves paths, the clean-ups only
 * use what it stored. */
inline int path_registry_working_directory(char (&room)[PATH_MAX], size_t *length)
{
    if (getcwd(room, sizeof room) == nullptr)
        return errno;
    /* Outside the root: no path from there leads to it. */
    if (room[0] != '/')
        return ENOENT;
    size_t at = strlen(room);
    if (room[at - 1] != '/') {
        if (at + 1 >= sizeof room)
            return ENAMETOOLONG;
        room[at++] = '/';
        room[at] = '\0';
    }
    *length = at;
    return 0;
}

/* Where a path leads, fixed when the call that is given it runs: an
 * absolute path as it is, a relative one joined to the working directory
 * of that moment, so that a chdir afterwards moves nothing the registry
 * holds. The empty path stays empty (it names no file). */
struct PathRegistryLocation {
    const char *path; /* the given path itself, or built in room */
    size_t length;
    char room[PATH_MAX];
};

/* Fills *location for path; returns 0, or an errno value as above, or
 * ENAMETOOLONG when the joined path would not fit in PATH_MAX bytes. */
inline int path_registry_locate(const char *path, PathRegistryLocation *location)
{
    size_t length = strlen(path);
    if (path[0] == '/' || length == 0) {
        location->path = path;
        location->length = length;
        return 0;
    }
    size_t at = 0;
    int error = path_registry_working_directory(location->room, &at);
    if (error != 0)
        return error;
    if (at + length >= sizeof location->room)
        return ENAMETOOLONG;
    memcpy(location->room + at, path, length + 1);
    location->path = location->room;
    location->length = at + length;
    return 0;
}

/* The path an entry owns: its path field. An entry type that keeps it
 * elsewhere declares an overload for itself before its first use of the
 * operations below (argument-dependent lookup finds it there). */
template <typename Entry>
const char *path_registry_path(const Entry &entry)
{
    return entry.path;
}

/* Static room for one entry and its path: the first entry of a list that
 * fits comes from here, so that a process registering one path (a
 * launcher and its pid file) never starts the heap. */
template <typename Entry, size_t Room>
struct PathRegistryReserve {
    Entry entry;
    char path[Room];
    bool taken;
};

/* A new free entry with room for capacity bytes at the head of the list,
 * from storage of its own; null when memory is exhausted. */
template <typename Entry>
Entry *path_registry_link_new(Entry *&head, void *storage, uint64_t capacity)
{
    Entry *entry = static_cast<Entry *>(storage);
    if (entry == nullptr)
        return nullptr;
    entry->owner = -1;
    entry->capacity = capacity;
    entry->path = reinterpret_cast<char *>(entry + 1);
    entry->path[0] = '\0';
    entry->next = head;
    head = entry;
    return entry;
}

/* An entry that self does not own with room for capacity bytes, else a new
 * free one at the head of the list, from the reserve while it is free and
 * large enough, else from the heap; null when memory is exhausted. An entry
 * that self owns is never handed out, even for the same path. */
template <typename Entry, size_t Room>
Entry *path_registry_find_free(Entry *&head, pid_t self, uint64_t capacity,
                               PathRegistryReserve<Entry, Room> *reserve)
{
    for (Entry *entry = head; entry != nullptr; entry = entry->next) {
        if (entry->owner != self && entry->capacity >= capacity)
            return entry;
    }
    if (reserve != nullptr && !reserve->taken && capacity <= Room) {
        reserve->taken = true;
        /* The path follows the entry, as in a heap allocation. */
        using Reserve = PathRegistryReserve<Entry, Room>;
        static_assert(offsetof(Reserve, path) == sizeof(Entry));
        return path_registry_link_new(head, &reserve->entry, capacity);
    }
    return path_registry_link_new(head, malloc(sizeof(Entry) + capacity), capacity);
}

/* As above, always from the heap. */
template <typename Entry>
Entry *path_registry_find_free(Entry *&head, pid_t self, uint64_t capacity)
{
    return path_registry_find_free<Entry, 1>(head, self, capacity, nullptr);
}

/* The newest entry that self owns for path, compared byte for byte; null
 * when there is none. */
template <typename Entry>
Entry *path_registry_find_owned(Entry *head, pid_t self, const char *path)
{
    for (Entry *entry = head; entry != nullptr; entry = entry->next) {
        if (entry->owner == self && strcmp(path_registry_path(*entry), path) == 0)
            return entry;
    }
    return nullptr;
}

/* Frees an owned entry for reuse, unlinking its path first when asked to
 * (whatever the file holds by now; a failure is not reported, the entry
 * is released either way). Async-signal-safe. */
template <typename Entry>
void path_registry_release(Entry *entry, bool unlink_path)
{
    if (unlink_path)
        unlink(path_registry_path(*entry));
    entry->owner = -1;
}

/* The exit clean-up of a registry: with every signal blocked, releases
 * every entry this process owns, unlinking its path unless
 * leave(path, self) is true, and gives the caller its errno back, as
 * every clean-up does. Async-signal-safe as long as leave is. */
template <typename Entry, typename Leave>
void path_registry_cleanup(Entry *const &head, Leave leave)
{
    int saved_errno = errno;
    sigset_t saved;
    block_all_signals(&saved);
    pid_t self = getpid();
    for (Entry *entry = head; entry != nullptr; entry = entry->next) {
        if (entry->owner == self)
            path_registry_release(entry, !leave(path_registry_path(*entry), self));
    }
    restore_signal_mask(&saved);
    errno = saved_errno;
}

/* As above, unlinking every path. */
template <typename Entry>
void path_registry_cleanup(Entry *const &head)
{
    path_registry_cleanup(head, [](const char *, pid_t) { return false; });
}

#endif
