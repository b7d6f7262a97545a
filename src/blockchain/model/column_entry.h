// Small text helpers of the column and address model.
#pragma once

#include <string>
#include <string_view>

namespace blockchain {

// The DID of a column entry ("DID[@host:port]|height"): the text before the last "|", cut
// again before its first "@"; the whole text when it has neither.
std::string ColEntryID(std::string_view entry);

// The host of a "host:port" address, trimmed of white space; the trimmed text itself when it
// does not split into host and port.
std::string ipOf(std::string_view address);

}  // namespace blockchain
