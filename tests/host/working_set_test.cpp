// Dropping clean file pages: which mappings qualify (smaps text), and on this process's own
// mappings that the changed ones keep their bytes while the clean ones read back the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "host/working_set_linux.h"
#include "support/child.h"

namespace murmel::host {
namespace {

using murmel::testing::TempDir;

// One mapping's smaps entry; fields as the kernel writes them.
std::string Entry(const std::string& header, long anonymous = 0, long swap = 0, long locked = 0) {
  // Rss is 12 kB in each entry, and the spans expected further down carry that number. Only
  // Anonymous, Swap and Locked vary, since these can disqualify a mapping whose header looks
  // right.
  return header +
         "\nSize:                 16 kB\nRss:                  12 kB\nPss:                  6 "
         "kB\n" +
         "Anonymous:            " + std::to_string(anonymous) +
         " kB\nSwap:                 " + std::to_string(swap) +
         " kB\nSwapPss:              0 kB\nLocked:               " + std::to_string(locked) +
         " kB\nVmFlags: rd mr mw me\n";
}

// A mapping qualifies if it is private, not writable, backed by a file that still exists and is
// not a device, and has zero Anonymous, Swap and Locked. Anonymous or swapped pages hold bytes
// that differ from the file, so reading the file again could not bring them back.
TEST(WorkingSet, OnlyUnchangedReadOnlyPrivateFileMappingsQualify) {
  struct Case {
    const char* what;
    std::string entry;
    bool dropped;
  };
  const Case cases[] = {
      {"code", Entry("7f0000000000-7f0000004000 r-xp 00001000 08:01 42 /usr/lib/libwebkit.so"),
       true},
      {"constant data",
       Entry("7f0000004000-7f0000008000 r--p 00005000 08:01 42 /usr/lib/libwebkit.so"), true},
      {"relocated data kept read-only",
       Entry("7f0000008000-7f000000c000 r--p 00009000 08:01 42 /usr/lib/libwebkit.so", 4), false},
      {"relocated data in swap",
       Entry("7f000000c000-7f0000010000 r--p 0000d000 08:01 42 /usr/lib/libwebkit.so", 0, 4),
       false},
      {"locked",
       Entry("7f0000010000-7f0000014000 r-xp 00001000 08:01 43 /usr/lib/libx.so", 0, 0, 16), false},
      {"writable data",
       Entry("7f0000014000-7f0000018000 rw-p 00011000 08:01 42 /usr/lib/libwebkit.so"), false},
      {"shared", Entry("7f0000018000-7f000001c000 r--s 00000000 08:01 44 /usr/share/fonts/a.ttf"),
       false},
      {"heap",
       Entry("55d000000000-55d000004000 rw-p 00000000 00:00 0                          [heap]"),
       false},
      {"anonymous", Entry("7f000001c000-7f0000020000 r--p 00000000 00:00 0 "), false},
      {"device", Entry("7f0000020000-7f0000024000 r--p 00000000 00:05 9 /dev/dri/renderD128"),
       false},
      {"deleted file", Entry("7f0000024000-7f0000028000 r--p 00000000 08:01 45 /tmp/x (deleted)"),
       false},
      {"path with spaces",
       Entry("7f0000028000-7f000002c000 r--p 00000000 08:01 46 /opt/my app/lib.so"), true},
  };
  std::string all;
  for (const Case& c : cases) {
    std::vector<PageSpan> alone = CleanFileMappings(c.entry);
    // On its own, each entry gives one span or none, so a wrong verdict is reported under the name
    // of its case.
    EXPECT_EQ(alone.size(), c.dropped ? 1u : 0u) << c.what;
    all += c.entry;
  }
  // Together: each entry's fields belong to its own header, and the resident size is carried.
  std::vector<PageSpan> got = CleanFileMappings(all);
  // The three cases marked true, in the order of the text: start address, end address and resident
  // kB.
  std::vector<PageSpan> want = {{0x7f0000000000, 0x7f0000004000, 12},
                                {0x7f0000004000, 0x7f0000008000, 12},
                                {0x7f0000028000, 0x7f000002c000, 12}};
  EXPECT_EQ(got, want);
  // A field that cannot be read is not taken for zero.
  EXPECT_TRUE(CleanFileMappings("7f0000000000-7f0000004000 r-xp 00001000 08:01 42 /usr/lib/a.so\n"
                                "Anonymous:            ? kB\n")
                  .empty());
}

// The resident KiB of the mapping that starts at `at`, from this process's smaps.
long ResidentKiB(const void* at) {
  std::ifstream in("/proc/self/smaps");
  char head[32];
  // The hyphen closes the number, so only a mapping that starts at exactly this address matches,
  // not one whose address merely begins with the same digits.
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(at));
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) == 0) {
      inside = true;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      // Skips the 4 characters of "Rss:"; atol then passes over the blanks and stops at " kB".
      return std::atol(line.c_str() + 4);
    }
  }
  // Not found is -1, to keep it apart from a mapping that is there with 0 kB resident.
  return -1;
}

TEST(WorkingSet, DroppedPagesReadBackAndChangedPagesKeepTheirBytes) {
  TempDir dir;
  const long page = sysconf(_SC_PAGESIZE);
  const size_t size = static_cast<size_t>(page) * 64;
  std::string content(size, '\0');
  // The pattern does not line up with the pages: with 4096-byte pages the second one starts at 'o'
  // (4096 % 26 is 14), so a page read back from the wrong offset would show.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
  std::string path = dir / "mapped.bin";
  std::ofstream(path, std::ios::binary) << content;
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto* clean = static_cast<char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  // As the dynamic linker leaves relocated data: written in a private copy, then read-only.
  auto* changed =
      static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  // The mappings keep the file open by themselves, so the descriptor is no longer needed.
  close(fd);
  ASSERT_NE(clean, MAP_FAILED);
  ASSERT_NE(changed, MAP_FAILED);
  volatile char sink = 0;
  // One read per page is enough to bring it into memory; the volatile sink keeps the compiler from
  // removing the loop.
  for (size_t i = 0; i < size; i += static_cast<size_t>(page)) sink = sink + clean[i];
  // One written byte gives the mapping its own copy of the whole page, which the kernel then
  // counts as Anonymous.
  for (size_t i = 0; i < size; i += static_cast<size_t>(page)) changed[i] = '#';
  ASSERT_EQ(mprotect(changed, size, PROT_READ), 0);
  // Without this the 0 expected after the drop would prove nothing, as the pages might never have
  // been resident.
  ASSERT_EQ(ResidentKiB(clean), static_cast<long>(size / 1024));

  // The result is in bytes, and only a lower bound is checked because the process has other
  // mappings, such as its libraries, that may qualify too.
  EXPECT_GE(DropCleanFilePages(), size);

  // This has to come before the comparison, which touches the pages and so brings them back into
  // memory.
  EXPECT_EQ(ResidentKiB(clean), 0) << "the clean pages were dropped";
  EXPECT_EQ(std::memcmp(clean, content.data(), size), 0) << "and read back from the file";
  EXPECT_EQ(ResidentKiB(changed), static_cast<long>(size / 1024)) << "changed pages stay";
  for (size_t i = 0; i < size; ++i) {
    // The first byte of each page is the '#' written above and the others come from the file. Had
    // a changed page been dropped, it would read back with the file's letter in that place.
    char want = i % static_cast<size_t>(page) == 0 ? '#' : content[i];
    ASSERT_EQ(changed[i], want) << "byte " << i << " of the changed mapping";
  }
  munmap(clean, size);
  munmap(changed, size);
}

}  // namespace
}  // namespace murmel::host
