/*
 * Builds and reads the message a second launch sends the running instance. The sender joins its
 * working directory and arguments with '|' into one payload, then puts it behind an 8-byte header
 * holding the tag and the payload length. The receiver hands arriving bytes to a
 * SingleInstanceReader. The reader collects the header, then the payload, and marks the message
 * invalid for a wrong tag, a length over the limit, or a payload that is not UTF-8 free of NUL.
 * Once the message is complete, message() splits the payload back into directory and arguments.
 */
#include "platform/single_instance_message.h"

#include <algorithm>

#include "platform/utf8.h"

namespace quenda {
namespace {

// Least significant byte first: 0x01020304 is written as 04 03 02 01, whatever the host's own byte
// order.
void put_u32_le(unsigned char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t get_u32_le(const unsigned char* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
    return v;
}

// Paths and arguments hold no NUL, so a payload with one is no launch's.
bool valid_payload_text(std::string_view s) { return is_valid_utf8(s) && s.find('\0') == std::string_view::npos; }

}  // namespace

std::string join_single_instance_payload(std::string_view cwd, const std::vector<std::string>& args) {
    std::string out(cwd);
    for (const auto& a : args) {
        out += '|';
        out += a;
    }
    return out;
}

SecondInstanceMessage split_single_instance_payload(std::string_view payload) {
    SecondInstanceMessage m;
    // With no '|' at all, bar is npos, the whole payload becomes cwd and the loop adds no
    // argument. Example: "/h|a||b" gives cwd "/h" and the arguments "a", "" and "b"; a trailing
    // '|' yields a final empty argument.
    std::size_t bar = payload.find('|');
    m.cwd = std::string(payload.substr(0, bar));
    while (bar != std::string_view::npos) {
        std::size_t start = bar + 1;
        bar = payload.find('|', start);
        m.args.emplace_back(
            payload.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    }
    return m;
}

std::string frame_single_instance_message(std::string_view payload) {
    std::string message(8, '\0');
    put_u32_le(reinterpret_cast<unsigned char*>(message.data()), kSingleInstanceTag);
    put_u32_le(reinterpret_cast<unsigned char*>(message.data()) + 4, static_cast<std::uint32_t>(payload.size()));
    message += payload;
    return message;
}

SingleInstanceReader::Status SingleInstanceReader::feed(std::string_view bytes) {
    constexpr std::size_t kHeader = 8;
    while (status_ == Status::incomplete && !bytes.empty()) {
        const bool have_header = bytes_.size() >= kHeader;
        // Takes only what the current stage lacks: first up to the 8 header bytes, then the rest
        // of header plus payload, so bytes after one message stay in `bytes`. Example: with 5
        // bytes held and no header yet, take is min(3, bytes available).
        const std::size_t take = std::min((have_header ? kHeader + size_ : kHeader) - bytes_.size(), bytes.size());
        bytes_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (!have_header && bytes_.size() == kHeader) {
            const auto* header = reinterpret_cast<const unsigned char*>(bytes_.data());
            size_ = get_u32_le(header + 4);
            if (get_u32_le(header) != kSingleInstanceTag || size_ > kSingleInstanceMaxPayload) {
                status_ = Status::invalid;
                break;
            }
        }
        // Also reached right after the header when size_ is 0, so an empty payload completes
        // without another feed.
        if (bytes_.size() == kHeader + size_) {
            status_ = valid_payload_text(std::string_view(bytes_).substr(kHeader)) ? Status::complete : Status::invalid;
        }
    }
    return status_;
}

SecondInstanceMessage SingleInstanceReader::message() const {
    if (status_ != Status::complete) return {};
    return split_single_instance_payload(std::string_view(bytes_).substr(8));
}

}  // namespace quenda
