// Keys in the configuration files: lower-case hex of their binary form in their group.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/base/suite.h"

namespace brova::app {

std::string ToHex(const BinaryMarshaler& value);
Result<Bytes> FromHex(std::string_view text);

// A point or scalar of `suite` from its hex text (either case).
Result<std::shared_ptr<Point>> ReadHexPoint(const Suite& suite, std::string_view text);
Result<std::shared_ptr<Scalar>> ReadHexScalar(const Suite& suite, std::string_view text);

// The key group named `name` ("Ed25519" when empty); an error naming the failed lookup.
Result<std::shared_ptr<const Suite>> FindSuite(std::string_view name);

}  // namespace brova::app
