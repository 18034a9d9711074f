// What the memory cgroups of a process leave it: read from a fake cgroup root that each case
// builds (its process cgroup list, its mount table and the mounted hierarchy's files), and from
// this machine's own v1 memory hierarchy where there is one.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "tests/support/MemoryCgroup.h"
#include "tests/support/TestSupport.h"

namespace kavel::posix {
namespace {

using test::TempDir;
using test::WriteFile;

constexpr std::int64_t kMiB = 1024 * 1024;
// What v1 writes where no limit is set.
const std::string kV1NoLimit = "9223372036854771712";

// One fake machine: the two proc files as text, the files of the hierarchy they point to, and the
// figure that must come out.
struct CgroupCase {
    const char* name;
    // Lines of hierarchy number, controllers and path. Version 2 has the number 0 and no
    // controllers, as in "0::/app/job".
    std::string processCgroups;
    // Mount table lines; "@" stands for the fake root folder.
    std::string mountInfo;
    // Files below the fake root folder.
    std::map<std::string, std::string> files;
    // nullopt means that no limit was found, which differs from 0, a limit that is used up.
    std::optional<std::int64_t> expected;
};

// root is the part of the hierarchy that the mount shows, and it has to be taken off the process's
// cgroup path: with root /kubepods/pod1, the cgroup /kubepods/pod1/c1 lies in the folder c1 below
// the mount point.
std::string V2Mount(const std::string& root, const std::string& mountPoint) {
    return "36 27 0:32 " + root + " " + mountPoint + " rw,nosuid,relatime shared:5 - cgroup2 cgroup2 rw,nsdelegate\n";
}
// The controllers stand among the options after the dash, which is how a v1 mount is told to be
// the memory one. Unlike the v2 line it has no "shared" field before the dash, so the columns
// after that point shift by one.
std::string V1Mount(const std::string& mountPoint, const std::string& controllers) {
    return "40 36 0:36 / " + mountPoint + " rw,relatime - cgroup cgroup rw," + controllers + "\n";
}

// The figure is the limit less the usage without inactive page cache, taken at each level that has
// a limit; the smallest counts. In the first case 1000000 - (300000 - 100000) leaves 800000. In
// the second the parent leaves 500000 - (450000 - 50000) = 100000, less than the job's own 800000.
// Usage above the limit gives 0, not a negative number. The table has to stay below kV1NoLimit,
// because globals that need code to run are initialized from top to bottom within a source file.
const CgroupCase kCases[] = {
    {"v2: the limit less what the cgroup uses, its inactive page cache not counted",
     "0::/app/job\n",
     V2Mount("/", "@/fs"),
     {{"fs/app/job/memory.max", "1000000\n"},
      {"fs/app/job/memory.current", "300000\n"},
      {"fs/app/job/memory.stat", "anon 150000\nactive_file 50000\ninactive_file 100000\n"},
      {"fs/app/memory.max", "max\n"},
      {"fs/app/memory.current", "900000000\n"}},
     800000},
    {"v2: an ancestor whose other children use most of its limit leaves less",
     "0::/app/job\n",
     V2Mount("/", "@/fs"),
     {{"fs/app/job/memory.max", "1000000\n"},
      {"fs/app/job/memory.current", "300000\n"},
      {"fs/app/job/memory.stat", "inactive_file 100000\n"},
      {"fs/app/memory.max", "500000\n"},
      {"fs/app/memory.current", "450000\n"},
      {"fs/app/memory.stat", "inactive_file 50000\n"}},
     100000},
    {"v2: no limit anywhere", "0::/app/job\n", V2Mount("/", "@/fs"),
     {{"fs/app/job/memory.max", "max\n"}, {"fs/app/job/memory.current", "300000\n"}, {"fs/app/memory.max", "max\n"}},
     std::nullopt},
    {"v2: a cgroup used up leaves nothing", "0::/job\n", V2Mount("/", "@/fs"),
     {{"fs/job/memory.max", "1000000\n"}, {"fs/job/memory.current", "1200000\n"}, {"fs/job/memory.stat", "inactive_file 10\n"}},
     0},
    {"v2: a container's own cgroup mounted as the root", "0::/kubepods/pod1/c1\n", V2Mount("/kubepods/pod1", "@/fs"),
     {{"fs/c1/memory.max", "4000000\n"},
      {"fs/c1/memory.current", "1000000\n"},
      {"fs/memory.max", "3000000\n"},
      {"fs/memory.current", "2000000\n"},
      {"fs/memory.stat", "inactive_file 500000\n"}},
     1500000},
    {"v2: a mount of another part of the hierarchy is not this process's", "0::/kubepods/pod2/c1\n",
     V2Mount("/kubepods/pod1", "@/fs"), {{"fs/c1/memory.max", "4000000\n"}, {"fs/memory.max", "3000000\n"}},
     std::nullopt},
    {"v2: the mount of /a does not hold /ab", "0::/ab\n", V2Mount("/a", "@/fs"),
     {{"fs/memory.max", "3000000\n"}, {"fs/b/memory.max", "1000\n"}}, std::nullopt},
    {"v2: a mount point with a space in its name", "0::/job\n", V2Mount("/", "@/cgroup\\040fs"),
     {{"cgroup fs/job/memory.max", "1000000\n"}, {"cgroup fs/job/memory.current", "0\n"}}, 1000000},
    {"v1: the hierarchical limit less the usage, the inactive page cache of the subtree not counted",
     "9:name=systemd:/\n4:memory:/a/b\n3:cpuset:/\n",
     V1Mount("@/memory", "memory"),
     {{"memory/a/b/memory.stat", "cache 10\ninactive_file 1\nhierarchical_memory_limit 2000000\ntotal_inactive_file 500000\n"},
      {"memory/a/b/memory.usage_in_bytes", "900000\n"},
      {"memory/a/b/memory.limit_in_bytes", kV1NoLimit + "\n"},
      {"memory/a/memory.stat", "hierarchical_memory_limit " + kV1NoLimit + "\ntotal_inactive_file 0\n"},
      {"memory/a/memory.usage_in_bytes", "5000000000\n"}},
     1600000},
    {"v1: an ancestor with a limit of its own whose other children use most of it",
     "4:memory:/a/b\n",
     V1Mount("@/memory", "memory"),
     {{"memory/a/b/memory.stat", "hierarchical_memory_limit 1000000\ntotal_inactive_file 0\n"},
      {"memory/a/b/memory.usage_in_bytes", "100000\n"},
      {"memory/a/memory.limit_in_bytes", "1000000\n"},
      {"memory/a/memory.stat", "hierarchical_memory_limit 1000000\ntotal_inactive_file 50000\n"},
      {"memory/a/memory.usage_in_bytes", "850000\n"}},
     200000},
    {"v1: no limit anywhere", "4:memory:/a\n", V1Mount("@/memory", "memory"),
     {{"memory/a/memory.stat", "hierarchical_memory_limit " + kV1NoLimit + "\n"}, {"memory/a/memory.usage_in_bytes", "5\n"}},
     std::nullopt},
    {"v1: memory mounted with another controller", "3:cpu,memory:/x\n",
     V1Mount("@/cpu,memory", "cpu,memory"),
     {{"cpu,memory/x/memory.stat", "hierarchical_memory_limit 700000\ntotal_inactive_file 0\n"},
      {"cpu,memory/x/memory.usage_in_bytes", "200000\n"}},
     500000},
    {"v1 and v2 side by side: the unified hierarchy without the memory controller sets no limit",
     "4:memory:/a\n0::/a\n",
     V1Mount("@/memory", "memory") + V2Mount("/", "@/unified"),
     {{"memory/a/memory.stat", "hierarchical_memory_limit 700000\ntotal_inactive_file 100000\n"},
      {"memory/a/memory.usage_in_bytes", "200000\n"},
      {"unified/a/cgroup.procs", ""}},
     600000},
    {"another controller's hierarchy is not read", "4:cpu:/a\n", V1Mount("@/cpu", "cpu"),
     {{"cpu/a/memory.stat", "hierarchical_memory_limit 700000\n"}, {"cpu/a/memory.usage_in_bytes", "0\n"}},
     std::nullopt},
    {"the cgroup's folder is missing", "0::/gone\n", V2Mount("/", "@/fs"), {{"fs/memory.max", "max\n"}}, std::nullopt},
    {"a limit that does not parse counts as none", "0::/job\n", V2Mount("/", "@/fs"),
     {{"fs/job/memory.max", "lots\n"}, {"fs/job/memory.current", "0\n"}}, std::nullopt},
};

// Makes each row of the table a test of its own, so one failing row does not stop the others.
class CgroupMemoryLeftTest : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupMemoryLeftTest, ReadsTheFakeRoot) {
    const CgroupCase& c = GetParam();
    const TempDir root;
    std::string mounts = c.mountInfo;
    // Replaces every "@", since the case with v1 and v2 side by side has one in each of its two
    // mount lines. It works on a copy because the table is const and the folder differs from test
    // to test.
    for (std::size_t at = mounts.find('@'); at != std::string::npos; at = mounts.find('@', at)) {
        mounts.replace(at, 1, root.Path());
    }
    WriteFile(root / "cgroup", c.processCgroups);
    // The ext4 line comes first so that the reader has to choose a mount by its file system type,
    // not by its place in the table.
    WriteFile(root / "mountinfo", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n" + mounts);
    // The mount points now lead into the temporary folder, so these files are what the reader
    // finds there.
    for (const auto& [path, text] : c.files) WriteFile(root / path, text);
    EXPECT_EQ(CgroupMemoryLeftBytes(CgroupSources{root / "cgroup", root / "mountinfo"}), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CgroupMemoryLeftTest, ::testing::ValuesIn(kCases));

// With neither the cgroup list nor the mount table there, the answer is "no limit known" rather
// than an exception or 0, which would read as a cgroup used up.
TEST(CgroupMemoryLeftSourcesTest, UnreadableSourcesLeaveNoFigure) {
    const TempDir root;
    EXPECT_EQ(CgroupMemoryLeftBytes(CgroupSources{root / "none", root / "none"}), std::nullopt);
}

// A real v1 memory cgroup, made for the test: read through this machine's own mount table, and
// then with this process inside it.
TEST(CgroupMemoryLeftSourcesTest, ReadsARealMemoryCgroup) {
    const std::int64_t limit = 768 * kMiB;
    test::MemoryCgroup cgroup(limit);
    // Making a cgroup depends on the machine and on the rights of the user, so a failure skips the
    // test instead of failing it.
    if (!cgroup.Made()) GTEST_SKIP() << cgroup.Reason();
    const TempDir root;
    // The list is written by hand and names the new cgroup although this process is not in it yet;
    // only the mount table is the machine's own. That way the cgroup is measured while it is still
    // empty.
    WriteFile(root / "cgroup", "4:memory:" + cgroup.PathInHierarchy() + "\n");
    const auto left = CgroupMemoryLeftBytes(CgroupSources{root / "cgroup", "/proc/self/mountinfo"});
    ASSERT_TRUE(left.has_value());
    // Nothing runs in it yet: its usage is what the kernel charged while it was made.
    EXPECT_LE(*left, limit);
    // Allows the kernel up to 16 MiB of its own charges, so with a limit of 768 MiB more than 752
    // MiB has to be left.
    EXPECT_GT(*left, limit - 16 * kMiB);

    // AvailableMemoryBytes takes no sources, so the process itself has to be inside the cgroup for
    // the limit to show. From here on the limit applies to the whole test program.
    if (!cgroup.MoveThisProcessIn()) GTEST_SKIP() << "cannot join " << cgroup.Folder();
    const std::int64_t available = AvailableMemoryBytes();
    EXPECT_GT(available, 0);
    // Only an upper bound holds here: the usage of this process now counts against the limit, and
    // the machine itself may have less memory free than the cgroup allows.
    EXPECT_LE(available, limit);
}

} // namespace
} // namespace kavel::posix
