#pragma once

#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tovin {

enum class BrokerErrorCase {
  invalidMessageFormat,  // a received text is not UTF-8
  encodingError,         // an encoded message is not UTF-8 text
};

class BrokerError : public platform::CaseError<BrokerErrorCase> {
 public:
  explicit BrokerError(BrokerErrorCase kind, const std::string& detail = {});
};

}  // namespace tovin
