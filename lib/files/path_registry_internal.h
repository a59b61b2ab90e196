/* The per-process registries of pid files and temporary files: lists of
 * entries that own a path in the same allocation, newest first, never
 * freed. Shared by both facilities; the entry types stay their own. */
#ifndef ORVANE_FILES_PATH_REGISTRY_INTERNAL_H
#define ORVANE_FILES_PATH_REGISTRY_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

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
 * large enough, else from the heap; null when memory is exhausted. The
 * caller has blocked all signals. */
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

/* Unlinks every path that self owns, but those for which leave(path) is
 * true, and frees every owned entry for reuse. Async-signal-safe as long
 * as leave is; the caller has blocked all signals. */
template <typename Entry, typename Leave>
void path_registry_unlink_owned_unless(Entry *head, pid_t self, Leave leave)
{
    for (Entry *entry = head; entry != nullptr; entry = entry->next) {
        if (entry->owner == self) {
            if (!leave(entry->path))
                unlink(entry->path); /* nothing left to report to */
            entry->owner = -1;
        }
    }
}

/* Unlinks every path that self owns and frees its entry for reuse.
 * Async-signal-safe; the caller has blocked all signals. */
template <typename Entry>
void path_registry_unlink_owned(Entry *head, pid_t self)
{
    path_registry_unlink_owned_unless(head, self, [](const char *) { return false; });
}

#endif
