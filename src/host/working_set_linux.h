// Giving back the file pages a process has read but no longer needs: read-only, private file
// mappings (code, constant data) whose pages are all unchanged copies of the file. Dropping them
// frees nothing that cannot be read again: a later access faults the page back in from the page
// cache. Pages a mapping changed (the dynamic linker's relocations, kept read-only afterwards)
// are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace murmel::host {

struct PageSpan {
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;  // one past the end
  std::size_t resident_kib = 0;
  friend bool operator==(const PageSpan&, const PageSpan&) = default;
};

// The mappings of /proc/<pid>/smaps text that may be dropped: private, not writable, backed by
// a regular file that still exists (not a device), holding no anonymous (changed) page and none
// in swap, not locked.
std::vector<PageSpan> CleanFileMappings(std::string_view smaps);

// Drops the resident pages of this process's clean file mappings (MADV_DONTNEED); the bytes
// dropped as the mappings' resident sizes gave them just before. Best effort: a mapping that
// cannot be dropped is left as it is.
std::size_t DropCleanFilePages();

}  // namespace murmel::host
