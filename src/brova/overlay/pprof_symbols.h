// What the profiling pages know of this process's code: the function that holds a program
// address (from the dynamic symbol tables, so functions of the program itself need its
// symbols exported, as the program's are) and the loaded objects' executable ranges.
//
// Thread-safe: both read the loader's tables, which the loader guards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brova::pprof {

struct FunctionSymbol {
  std::string name;         // demangled where it can be
  std::string system_name;  // as the symbol table has it
  uintptr_t start = 0;
};

// The function whose code holds `address`; none for data, the stack or code without a
// symbol.
std::optional<FunctionSymbol> FunctionAt(uintptr_t address);

// One loaded object's executable segment.
struct CodeMapping {
  uintptr_t start = 0, limit = 0;  // [start, limit)
  uint64_t file_offset = 0;
  std::string file;  // "" for the main program where the loader does not name it
};

// Every executable segment of every loaded object, the main program's first.
std::vector<CodeMapping> CodeMappings();

}  // namespace brova::pprof
