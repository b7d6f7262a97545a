#include "brova/log/caller.h"

#include <vector>

namespace brova::log {

namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The index just past the bracket that closes the one at `open`, or npos when unbalanced.
// Only brackets of the same kind are counted: the lists compilers print are balanced in
// each kind, while "operator<" or "a > b" inside another kind is not.
size_t SkipGroup(std::string_view s, size_t open) {
  const char o = s[open];
  const char c = o == '(' ? ')' : o == '<' ? '>' : ']';
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == o) {
      ++depth;
    } else if (s[i] == c && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string FunctionText(std::string_view name) {
  // GCC appends the template arguments of a function template: "f(T) [with T = int]".
  if (size_t with = name.find(" [with "); with != std::string_view::npos) {
    name = name.substr(0, with);
  }
  std::vector<std::string> parts;
  std::string cur;
  size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (name.compare(i, 8, "operator") == 0 && (i == 0 || !IsIdentChar(name[i - 1])) &&
        (i + 8 >= name.size() || !IsIdentChar(name[i + 8]))) {
      // The operator's symbol runs up to its parameter list; "operator()" has one more pair.
      size_t end = i + 8;
      if (name.compare(end, 2, "()") == 0) end += 2;
      while (end < name.size() && name[end] != '(') ++end;
      cur.append(name.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(std::move(cur));
      cur.clear();
      i += 2;
      continue;
    }
    if (c == ' ') {
      // A blank outside brackets ends a return type ("unsigned int", "const T*").
      parts.clear();
      cur.clear();
      ++i;
      continue;
    }
    if (c == '<' && cur.empty()) {
      // "<lambda(int)>", the call operator of a lambda.
      size_t end = SkipGroup(name, i);
      cur = "func";
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (c == '<' || c == '[') {
      size_t end = SkipGroup(name, i);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (c == '(') {
      size_t end = SkipGroup(name, i);
      if (end == std::string_view::npos) break;
      i = end;
      // Only a nested scope (a lambda or local class) may follow; qualifiers end the name.
      if (name.compare(i, 2, "::") != 0) break;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  if (!cur.empty()) parts.push_back(std::move(cur));

  std::string out;
  bool first = true;
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string& p = parts[k];
    if (p.empty() || p == "{anonymous}" || p == "(anonymous namespace)") continue;
    if (first && (p == "brova" || p == "vimo") && k + 1 < parts.size()) {
      first = false;
      continue;
    }
    first = false;
    if (!out.empty()) out.push_back('.');
    out.append(p);
  }
  return out;
}

std::string CallerText(const std::source_location& where, bool absolute_path) {
  std::string_view file = where.file_name();
  if (!absolute_path) {
    if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
      file = file.substr(slash + 1);
    }
  }
  std::string out(file);
  out.push_back(':');
  out.append(std::to_string(where.line()));
  out.append(" (");
  out.append(FunctionText(where.function_name()));
  out.push_back(')');
  return out;
}

}  // namespace brova::log
