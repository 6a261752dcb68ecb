/*
 * Joins a fixed sentence for the error case with an optional detail, then passes case and text to
 * the CaseError base; an empty detail adds no colon.
 */
#include "TovinMacOSBridge/Messages/BrokerError.hpp"

namespace tovin {
namespace {

std::string describe(BrokerErrorCase kind, const std::string& detail) {
  std::string text = kind == BrokerErrorCase::invalidMessageFormat ? "The received message is not valid UTF-8 text"
                                                                    : "The encoded message is not valid UTF-8 text";
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace

BrokerError::BrokerError(BrokerErrorCase kind, const std::string& detail) : CaseError(kind, describe(kind, detail)) {}

}  // namespace tovin
