/*
 * Turns bucket paths into database names and tells them from the store's own.
 */
#include "kv/names.h"

namespace kv::names {

std::string Escape(ByteView name) {
  std::string out;
  out.reserve(name.size());
  for (uint8_t b : name) {
    if (b <= 0x02) {
      out += '\x01';
      // 0x01 itself becomes 01 02, so a 0x02 right after an escaping 0x01 belongs to the name and
      // is no separator.
      out += static_cast<char>(b + 1);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string Child(std::string_view parent, ByteView name) {
  std::string out(parent);
  if (!parent.empty()) out += kSeparator;
  out += Escape(name);
  return out;
}

bool IsReserved(std::string_view db_name) {
  return db_name.size() >= 2 && db_name[0] == '\x01' && static_cast<uint8_t>(db_name[1]) > 0x03;
}

bool IsPlain(std::string_view db_name) {
  for (char c : db_name) {
    if (static_cast<uint8_t>(c) <= 0x02) return false;
  }
  return !db_name.empty();
}

}  // namespace kv::names
