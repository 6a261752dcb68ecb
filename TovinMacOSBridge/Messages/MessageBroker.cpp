#include "TovinMacOSBridge/Messages/MessageBroker.hpp"

#include "TovinMacOSBridge/EscapedForLog.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

namespace {

// How much of an undecodable frame goes into the log: enough to recognise it, while a 50 MiB
// frame must not add 50 MiB to the log file.
constexpr std::size_t kLoggedFrameBytes = 1024;

// The frame as logged: whole when short, else its first bytes (cut before a character, the
// frame being UTF-8) and its length. The peer wrote it: its control characters are escaped.
std::string loggedFrame(std::string_view text) {
  if (text.size() <= kLoggedFrameBytes) return escapedForLog(text);
  std::size_t cut = kLoggedFrameBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return escapedForLog(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Why the frame was refused, after the frame in the same entry: the parse error, or the
// field that does not fit. Error texts may quote the frame, so they are escaped too.
std::string brokerFailureReason(const std::exception& error) {
  std::string reason = "(";
  return reason.append(escapedForLog(error.what())).append(")");
}

}  // namespace

// The inbound half; texts and deliveries hold it weakly, so those that come after the broker
// is gone are ignored. Main loop only.
struct MessageBroker::Inbox : std::enable_shared_from_this<Inbox> {
  explicit Inbox(platform::MainLoop& loop) : loop(loop) {}

  platform::MainLoop& loop;
  TovinLogger& logger = TovinLogger::shared();
  MessageHandler handler;

  void handleMessage(const std::string& text) {
    try {
      Message message = decodeMessage(text);
      loop.post([weak = weak_from_this(), message = std::move(message)] {
        auto self = weak.lock();
        if (!self || !self->handler) return;
        const MessageHandler current = self->handler;  // the handler may replace itself
        current(message);
      });
    } catch (const MessageCodingError& error) {
      logger.error("Unable to decode message:", loggedFrame(text), brokerFailureReason(error));
    } catch (const std::exception& error) {
      logger.error("Error processing message:", escapedForLog(error.what()), loggedFrame(text));
    }
  }
};

MessageBroker::MessageBroker(std::unique_ptr<MessageTransport> transport, platform::MainLoop& loop)
    : transport_(std::move(transport)), inbox_(std::make_shared<Inbox>(loop)) {}

MessageBroker::~MessageBroker() = default;

void MessageBroker::initialize() {
  transport_->initialize();
  transport_->subscribe([weak = std::weak_ptr<Inbox>(inbox_)](std::string text) {
    if (auto inbox = weak.lock()) inbox->handleMessage(text);
  });
}

void MessageBroker::sendMessage(const Message& message) {
  std::string text;
  try {
    text = encodeMessage(message);
  } catch (const MessageCodingError& error) {
    if (error.kind() == MessageCodingErrorCase::invalidText) throw BrokerError(BrokerErrorCase::encodingError, error.what());
    throw;
  }
  transport_->publish(text);
}

void MessageBroker::setMessageHandler(MessageHandler handler) { inbox_->handler = std::move(handler); }

void MessageBroker::disconnect() { transport_->disconnect(); }

}  // namespace tovin
