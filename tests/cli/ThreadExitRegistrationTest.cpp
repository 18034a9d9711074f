// kavel keeps no thread_local object with a destructor: a new thread's first use of one registers
// the destructor with the C library, which ends the process ("failed to register TLS destructor")
// where that registration finds no memory. The compiler calls __cxa_thread_atexit for every such
// object, so the program's imports tell whether one is in the code or in a library linked into it.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// The bytes [offset, offset + size) of file (fewer where it ends before).
std::vector<char> ReadAt(std::ifstream& file, std::uint64_t offset, std::uint64_t size) {
    std::vector<char> bytes(size);
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

// The names of the undefined symbols of a 64-bit ELF file's dynamic symbol table.
std::set<std::string> DynamicImports(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::set<std::string> names;
    Elf64_Ehdr header;
    const auto head = ReadAt(file, 0, sizeof header);
    if (head.size() < sizeof header) return names;
    std::memcpy(&header, head.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return names;
    const auto table = ReadAt(file, header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr));
    auto section = [&](std::size_t index) {
        Elf64_Shdr entry{};
        if ((index + 1) * sizeof entry <= table.size()) std::memcpy(&entry, table.data() + index * sizeof entry, sizeof entry);
        return entry;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr strings = section(symbols.sh_link);
        const auto symbolBytes = ReadAt(file, symbols.sh_offset, symbols.sh_size);
        auto text = ReadAt(file, strings.sh_offset, strings.sh_size);
        text.push_back('\0');
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbolBytes.size(); offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, symbolBytes.data() + offset, sizeof symbol);
            if (symbol.st_shndx == SHN_UNDEF && symbol.st_name != 0 && symbol.st_name < text.size()) {
                names.insert(text.data() + symbol.st_name);
            }
        }
    }
    return names;
}

TEST(ThreadExitRegistrationTest, KavelRegistersNoThreadLocalDestructor) {
    const auto imports = DynamicImports(test::KavelBinary());
    ASSERT_TRUE(imports.count("pthread_create") || imports.count("malloc")) << "no imports read from the program";
    for (const char* name : {"__cxa_thread_atexit", "__cxa_thread_atexit_impl"}) {
        EXPECT_EQ(imports.count(name), 0u) << "kavel imports " << name
                                           << ": a thread_local object with a destructor is in the code";
    }
}

} // namespace
} // namespace kavel
