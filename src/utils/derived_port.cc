#include "utils/derived_port.h"

#include <openssl/evp.h>

namespace utils {

int TLS_Port(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  int v = d[6] * 256 + d[7];
  if (v < 32768) v += 32768;
  return v;
}

}  // namespace utils
