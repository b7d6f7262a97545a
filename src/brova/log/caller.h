// The caller column of a log line: "file:line (function)".
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace brova::log {

// The function as "package.Type.Method", made from a compiler's function name: the return
// type, template arguments and parameter lists are dropped, as are the outermost project
// namespace ("brova" or "vimo") and anonymous namespaces; the remaining scope parts are joined
// with ".". A lambda appears as "func" under the function that holds it.
//   "void brova::network::Router::handle(int)" -> "network.Router.handle"
std::string FunctionText(std::string_view compiler_name);

// "%s:%d (%s)": the file's base name (its full path when `absolute_path`), the line and
// FunctionText of the function.
std::string CallerText(const std::source_location& where, bool absolute_path);

}  // namespace brova::log
