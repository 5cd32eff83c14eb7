#pragma once
// What a second launch sends the running instance: its working directory and arguments as one
// UTF-8 payload, "cwd|arg0|arg1…", behind a tag and the payload's length.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenda {

inline constexpr std::uint32_t kSingleInstanceTag = 1542;
inline constexpr std::uint32_t kSingleInstanceMaxPayload = 1u << 20;  // 1 MiB

std::string join_single_instance_payload(std::string_view cwd, const std::vector<std::string>& args);
struct SecondInstanceMessage {
    std::vector<std::string> args;
    std::string cwd;
};
// Splits at every "|": the first piece is the working directory, the rest the arguments.
SecondInstanceMessage split_single_instance_payload(std::string_view payload);

// The message on the wire: tag and payload length (32-bit little-endian each), then the payload.
std::string frame_single_instance_message(std::string_view payload);

// Reads one message from bytes as they arrive, in pieces of any size. The tag and the length
// are checked as soon as the header is in; the payload must be UTF-8. Bytes after a complete
// message are ignored.
class SingleInstanceReader {
public:
    enum class Status { incomplete, complete, invalid };
    Status feed(std::string_view bytes);
    Status status() const { return status_; }
    // The message, once complete.
    SecondInstanceMessage message() const;

private:
    Status status_ = Status::incomplete;
    std::string bytes_;  // header, then payload
    std::uint32_t size_ = 0;
};

}  // namespace quenda
