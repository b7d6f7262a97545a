/*
 * Builds TOML text piece by piece in one growing string. KeyValue and the header methods append
 * lines whose indentation follows from the path length, and each key passes through Key, which
 * quotes it when needed. Those methods return nothing, so a key that cannot be written is
 * remembered in error_ and surfaces in Take, which must be called last.
 */
#include "brova/app/toml_writer.h"

#include <cstdint>

#include "brova/base/format.h"

namespace brova::app {
namespace {

// The length of the UTF-8 sequence starting at s[i], or 0 when it is malformed (overlong
// forms, surrogates and values above U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end of the text, and keeps the loop below from reading past
  // it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29
    // = 0xE9.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // The smallest code point that needs n bytes, indexed by n. C0 80 decodes to 0, below 0x80, and
  // is refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

}  // namespace

Result<std::string> TomlWriter::Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // Printable ASCII but the quote and the backslash, most of any text, goes as one run.
    size_t run = i;
    while (run < text.size()) {
      const uint8_t u = static_cast<uint8_t>(text[run]);
      if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    // Reached only when the byte at i needs an escape or starts a non-ASCII sequence, since the
    // run above was empty.
    const size_t n = Utf8Length(text, i);
    if (n == 0) return Fail(Errorf("invalid UTF-8 in text %q", text));
    const char c = text[i];
    if (n > 1) {
      out.append(text.substr(i, n));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) {
      out += Sprintf("\\u%04X", static_cast<int>(c));
    } else {
      out += c;
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string TomlWriter::Key(std::string_view key) {
  // An empty key cannot be bare in TOML, so it is written as a pair of quotes.
  bool bare = !key.empty();
  for (char c : key) bare = bare && IsBareKeyChar(c);
  if (bare) return std::string(key);
  Result<std::string> quoted = Quote(key);
  if (quoted) return *quoted;
  // Only the first failure is kept. The empty key returned below lets writing go on, but Take then
  // refuses the whole text.
  if (!error_) error_ = quoted.error();
  return "\"\"";
}

Result<std::string> TomlWriter::Take() {
  if (error_) return Fail(error_);
  // Moves the text out, so a second call does not return it again.
  return std::move(out_);
}

void TomlWriter::Indent(size_t levels) { out_.append(2 * levels, ' '); }

void TomlWriter::BlankLineIfWritten() {
  if (!out_.empty()) out_ += '\n';
}

std::string TomlWriter::Dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) {
    // Key never returns an empty string, so out is empty only before the first part. Quoting part
    // by part keeps a dot inside a name from splitting it: "a" and "b.c" give a."b.c".
    if (!out.empty()) out += '.';
    out += Key(p);
  }
  return out;
}

void TomlWriter::KeyValue(const std::vector<std::string>& path, std::string_view key,
                          std::string_view value) {
  Indent(path.size());
  out_ += Key(key);
  out_ += " = ";
  out_ += value;
  out_ += '\n';
}

void TomlWriter::TableHeader(const std::vector<std::string>& path) {
  if (path.size() == 1) BlankLineIfWritten();
  // The path must not be empty, or the unsigned subtraction wraps. A header sits one level left of
  // its keys: for [a.b] it is indented by two blanks, its keys by four.
  Indent(path.size() - 1);
  out_.append("[").append(Dotted(path)).append("]\n");
}

void TomlWriter::ArrayTableHeader(const std::vector<std::string>& path) {
  BlankLineIfWritten();
  Indent(path.size() - 1);
  out_.append("[[").append(Dotted(path)).append("]]\n");
}

void TomlWriter::Comment(std::string_view line) {
  out_ += line;
  out_ += '\n';
}

}  // namespace brova::app
