// A program for the tests of folder flushes: it makes or flushes the folders its arguments name, so
// that a test can record the flushes of a process of their own through the test shim
// (KAVEL_TEST_SYNC_LOG). Exits 0, printing nothing, when the step succeeds; else prints the error
// on standard error and exits 1.
//   sync [--each] [--skip] [--base <folder>] <folder>...  PendingFolderSyncs: each folder added
//                                                         (reached below the base), then Sync
//   make <path>                                           posix::MakeDirectories with FlushNewEntry
//   make-one <path>                                       posix::MakeDirectoryDurably
//   beneath <root> <relative>                             posix::OpenDirectoryBeneathDurably
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Fs/PendingFolderSyncs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"

namespace {

using kavel::PendingFolderSyncs;
namespace posix = kavel::posix;

void Sync(const std::vector<std::string>& args) {
    auto strategy = PendingFolderSyncs::Strategy::ByCount;
    auto missing = PendingFolderSyncs::Missing::Fail;
    std::optional<std::string> base;
    std::size_t at = 0;
    for (; at < args.size() && args[at].starts_with("--"); ++at) {
        if (args[at] == "--each") {
            strategy = PendingFolderSyncs::Strategy::EachFolder;
        } else if (args[at] == "--skip") {
            missing = PendingFolderSyncs::Missing::Skip;
        } else if (args[at] == "--base" && at + 1 < args.size()) {
            base = args[++at];
        } else {
            throw std::invalid_argument("unknown option " + args[at]);
        }
    }
    PendingFolderSyncs syncs(strategy);
    posix::UniqueFd baseFd;
    if (base) {
        baseFd = posix::OpenDirectory(*base);
        syncs.ReachBelow(*base, baseFd.Get());
    }
    for (; at < args.size(); ++at) syncs.Add(args[at]);
    syncs.Sync(missing);
}

void Run(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument("no step");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "sync") {
        Sync(rest);
    } else if (args[0] == "make" && rest.size() == 1) {
        posix::MakeDirectories(rest[0], 0755, posix::FlushNewEntry);
    } else if (args[0] == "make-one" && rest.size() == 1) {
        posix::MakeDirectoryDurably(rest[0]);
    } else if (args[0] == "beneath" && rest.size() == 2) {
        (void)posix::OpenDirectoryBeneathDurably(rest[0], rest[1]);
    } else {
        throw std::invalid_argument("unknown step " + args[0]);
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        Run(std::vector<std::string>(argv + 1, argv + argc));
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
