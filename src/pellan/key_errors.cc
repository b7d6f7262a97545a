/*
 * Hands out references to function-local statics, so initialization is thread-safe and does not
 * depend on the order of other static objects.
 */
#include "pellan/key_errors.h"

namespace pellan {

const brova::Error& ErrNoMatch() {
  static const brova::Error err =
      brova::Error::New("this private key does not generate the listed public key");
  return err;
}

const brova::Error& ErrWrongPass() {
  static const brova::Error err = brova::Error::New("wrong passphrase");
  return err;
}

}  // namespace pellan
