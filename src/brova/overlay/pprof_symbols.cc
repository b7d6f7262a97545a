/*
 * Answers questions about loaded code from the dynamic loader's tables: which function holds an
 * address, and which address ranges are executable. The two lookups share no state and read the
 * tables anew on each call.
 */
#include "brova/overlay/pprof_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace brova::pprof {

std::optional<FunctionSymbol> FunctionAt(uintptr_t address) {
  Dl_info info{};
  void* entry = nullptr;
  // The extra symbol entry supplies the type and size, which Dl_info lacks.
  if (dladdr1(reinterpret_cast<const void*>(address), &info, &entry, RTLD_DL_SYMENT) == 0) {
    return std::nullopt;
  }
  const auto* sym = static_cast<const ElfW(Sym)*>(entry);
  if (info.dli_sname == nullptr || info.dli_saddr == nullptr || sym == nullptr) return std::nullopt;
  const unsigned type = ELF64_ST_TYPE(sym->st_info);
  if (type != STT_FUNC && type != STT_GNU_IFUNC) return std::nullopt;
  // dladdr names the nearest symbol below; past the function's end lies no function of it.
  const auto start = reinterpret_cast<uintptr_t>(info.dli_saddr);
  // With start 0x1000 and size 0x20, 0x101F matches and 0x1020 does not; a symbol of size 0
  // matches its first byte only. Testing address < start first keeps the subtraction from
  // wrapping.
  if (address < start || address - start >= std::max<uint64_t>(sym->st_size, 1)) return std::nullopt;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  FunctionSymbol out;
  out.system_name = info.dli_sname;
  // Plain C names such as "main" do not demangle and are used as they stand.
  out.name = status == 0 && demangled ? std::string(demangled.get()) : out.system_name;
  out.start = start;
  return out;
}

std::vector<CodeMapping> CodeMappings() {
  std::vector<CodeMapping> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& list = *static_cast<std::vector<CodeMapping>*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          CodeMapping m;
          // Segment addresses are relative to the load address: 0x5000 plus 0x1000 starts the
          // range at 0x6000.
          m.start = info->dlpi_addr + ph.p_vaddr;
          m.limit = m.start + ph.p_memsz;
          m.file_offset = ph.p_offset;
          m.file = info->dlpi_name != nullptr ? info->dlpi_name : "";
          list.push_back(std::move(m));
        }
        // Any other value would end the walk early.
        return 0;
      },
      &out);
  // The loader leaves the main program unnamed: its path is the process's executable.
  if (!out.empty() && out.front().file.empty()) {
    char path[4096];
    // readlink writes no terminating zero, so n gives the length; on failure the name stays empty.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) out.front().file.assign(path, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace brova::pprof
