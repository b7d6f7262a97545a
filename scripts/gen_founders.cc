// Makes founder key pairs with the project's own key generation and prints one line per
// founder: the 64-hex private scalar, a blank, the DID. Built and run by gen-founders.
//
// The default network keeps only the DIDs (the private keys are thrown away); the test
// network keeps the whole lines as a test fixture.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brova/base/bn256_suite.h"
#include "utils/bls.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  if (n <= 0) {
    std::fprintf(stderr, "usage: gen_founders [count]\n");
    return 2;
  }
  for (int i = 0; i < n; ++i) {
    const brova::Bn256KeyPair kp = utils::NewBlsKeyPair();
    std::string priv;
    for (uint8_t b : kp.Private->value().ToBytes()) {
      static constexpr char kDigits[] = "0123456789abcdef";
      priv.push_back(kDigits[b >> 4]);
      priv.push_back(kDigits[b & 15]);
    }
    std::printf("%s %s\n", priv.c_str(), utils::DidOf(kp.Public->value()).c_str());
  }
  return 0;
}
