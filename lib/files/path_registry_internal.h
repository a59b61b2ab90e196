/* The per-process registries of pid files and temporary files: lists of
 * entries that own a path in the same allocation, newest first, never
 * freed. Shared by both facilities; the entry types stay their own. */
#ifndef ORVANE_FILES_PATH_REGISTRY_INTERNAL_H
#define ORVANE_FILES_PATH_REGISTRY_INTERNAL_H

#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

/* An entry that self does not own with room for capacity bytes, else a new
 * free one at the head of the list; null when memory is exhausted. The
 * caller has blocked all signals. */
template <typename Entry>
Entry *path_registry_find_free(Entry *&head, pid_t self, uint64_t capacity)
{
    for (Entry *entry = head; entry != nullptr; entry = entry->next) {
        if (entry->owner != self && entry->capacity >= capacity)
            return entry;
    }
    Entry *entry = static_cast<Entry *>(malloc(sizeof(Entry) + capacity));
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
